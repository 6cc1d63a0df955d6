#include "base/test_env.h"

#include <cstdlib>

TestEnv& TestEnv::Instance() {
  static TestEnv instance;
  return instance;
}

void TestEnv::InitializeTestVariables() { Instance().dohDebug = isEnvironmentTrue("DOH_DEBUG"); }

bool TestEnv::isEnvironmentTrue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strtol(value, nullptr, 10) != 0;
}
