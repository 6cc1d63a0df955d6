#ifndef TESTS_SUPPORT_PUMP_FOR_H_
#define TESTS_SUPPORT_PUMP_FOR_H_

#include <chrono>

#include "rtc_base/thread.h"

namespace brevanto_test {

// Runs `thread`'s due messages and socket events until `done`, for at most `timeout_ms` of
// real time (a loaded machine running the sanitizers may take seconds over a handshake).
template <class Done>
bool PumpFor(rtc::Thread& thread, Done done, int timeout_ms = 30000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
    if (done()) return true;
    thread.ProcessMessages(i < 50 ? 0 : 5);
  }
  return done();
}

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_PUMP_FOR_H_
