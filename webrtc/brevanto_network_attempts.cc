// Connection-attempt failures and pauses: a network whose tunnel connections keep failing is
// paused for a while that grows with each pause, then tried again.

#include <algorithm>
#include <memory>

#include "base/value_message_data.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_network_store.h"

namespace brevanto {
namespace {

constexpr uint32_t kPauseStepMs = 60000;
constexpr uint32_t kLongestPauseMs = 300000;
// Pauses that have run out before the pause stops growing.
constexpr uint32_t kGrowingPauses = 5;
// A record that ends a pause goes back to the last failure before the next pause.
constexpr uint32_t kStepAfterPause = BrevantoNetworkManager::kFailuresBeforePause - 1;

// "connection_settings"."maximum_transport_retry" in milliseconds; 0 when not set.
uint64_t PauseCapMs() {
  const Json::Value section = netstore::ReadSetting(brevantosettings::CONNECTION_SETTINGS.c_str());
  const Json::Value* cap = netstore::Find(section, brevantosettings::MAXIMUM_TRANSPORT_RETRY.c_str());
  uint32_t seconds = 0;
  if (!cap || !netstore::ReadUint32(*cap, &seconds)) return 0;
  return uint64_t{seconds} * 1000;
}

}  // namespace

uint32_t BrevantoNetworkManager::GetNetworkPauseTime(uint32_t repeated_pauses) {
  if (repeated_pauses < kGrowingPauses) return kPauseStepMs * (repeated_pauses + 1);
  return kLongestPauseMs;
}

void BrevantoNetworkManager::OnNetworkAttemptFail(const std::string& guid) {
  NetworkAttempt& attempt = network_attempts_[guid];
  ++attempt.step;
  RTC_LOG(LS_INFO) << "OnNetworkAttemptFail " << guid << ", step = " << attempt.step;
  if (attempt.step < kFailuresBeforePause) return;

  uint64_t pause_ms = GetNetworkPauseTime(attempt.repeated_pauses);
  const uint64_t cap_ms = PauseCapMs();
  if (cap_ms != 0) pause_ms = std::min(pause_ms, cap_ms);
  if (owner_thread_) {
    owner_thread_->PostDelayed(RTC_FROM_HERE, static_cast<int>(pause_ms), this, MSG_NETWORK_PAUSE_EXPIRED,
                               new StringMessageData(guid));
  }
  RTC_LOG(LS_INFO) << "Pausing attempts on " << guid << " for " << pause_ms
                   << "ms, repeated pauses = " << attempt.repeated_pauses;
}

void BrevantoNetworkManager::OnNetworkAttemptSuccess(const std::string& guid, bool signal_change) {
  NetworkAttempt& attempt = network_attempts_[guid];
  if (attempt.step != 0) {
    RTC_LOG(LS_INFO) << "OnNetworkAttemptSuccess " << guid << ", step was " << attempt.step
                     << ", repeated pauses was " << attempt.repeated_pauses;
  }
  attempt = NetworkAttempt();
  if (signal_change) scheduleNetworkChangeSignal(false);
}

uint32_t BrevantoNetworkManager::GetNetworkAttemptState(const std::string& guid) {
  const uint32_t step = network_attempts_[guid].step;
  if (step == 0) return ATTEMPT_NONE;
  return step < kFailuresBeforePause ? ATTEMPT_RETRYING : ATTEMPT_PAUSED;
}

void BrevantoNetworkManager::OnNetworkPauseExpired(const std::string& guid) {
  if (auto attempt = network_attempts_.find(guid); attempt != network_attempts_.end()) {
    attempt->second.step = kStepAfterPause;
    ++attempt->second.repeated_pauses;
  }
  RTC_LOG(LS_INFO) << "Network pause expired for " << guid;
  scheduleNetworkChangeSignal(false);
}

}  // namespace brevanto
