#ifndef BASE_TEST_ENV_H_
#define BASE_TEST_ENV_H_

#include <atomic>

// Test switches read from the process environment. The daemon reads them once at the start
// of its thread, before other engine threads start; they are only read afterwards.
class TestEnv {
 public:
  static TestEnv& Instance();

  // Sets the switches from the environment ("DOH_DEBUG").
  static void InitializeTestVariables();
  // True when `name` is set to a decimal number other than 0.
  static bool isEnvironmentTrue(const char* name);
  // The DNS-over-HTTPS test switch: while set, the service client does not pin the
  // directory host to its known addresses.
  static bool isDoHVariableSet() { return Instance().dohDebug; }

  std::atomic<bool> dohDebug{false};

 private:
  TestEnv() = default;
};

#endif  // BASE_TEST_ENV_H_
