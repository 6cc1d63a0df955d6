#ifndef TESTS_SUPPORT_WAIT_UNTIL_H_
#define TESTS_SUPPORT_WAIT_UNTIL_H_

#include <chrono>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace brevanto_test {

// Polls `done` every `poll` until it holds or `timeout` of real time passes, for work that
// happens on another thread or in another process; true when it held.
template <class Done>
bool WaitUntil(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// Polls the file at `path` (every 50 ms, at most `timeout`) until it holds `wanted`; true
// when it did.
inline bool WaitForFileText(const std::string& path, const std::string& wanted, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return ReadFileText(path).find(wanted) != std::string::npos; }, timeout,
                   std::chrono::milliseconds(50));
}

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_WAIT_UNTIL_H_
