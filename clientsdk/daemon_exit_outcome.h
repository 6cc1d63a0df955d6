#ifndef CLIENTSDK_DAEMON_EXIT_OUTCOME_H_
#define CLIENTSDK_DAEMON_EXIT_OUTCOME_H_

#include <cstdint>
#include <string>

namespace brevanto {

// How the engine's exit went: whether its daemon was seen stopped within the wait, which
// way the exit step ended, and how long it took.
struct DaemonExitOutcome {
  static constexpr char kConfirmed[] = "confirmed";
  static constexpr char kSentNoConfirmation[] = "sent_no_confirmation";
  static constexpr char kNotSentEncodeFailed[] = "not_sent_encode_failed";
  static constexpr char kNotSentSerializeFailed[] = "not_sent_serialize_failed";

  bool confirmed = false;
  std::string outcome;
  int64_t elapsedMs = 0;

  // "<1s" below 1000 ms, "1-5s" below 5000, "5-10s" below 10000, else ">10s".
  std::string durationBucket() const {
    if (elapsedMs < 1000) return "<1s";
    if (elapsedMs < 5000) return "1-5s";
    if (elapsedMs < 10000) return "5-10s";
    return ">10s";
  }
};

}  // namespace brevanto

#endif  // CLIENTSDK_DAEMON_EXIT_OUTCOME_H_
