#include "networksharing/share_controller.h"

#include "rtc_base/logging.h"

namespace networksharing {

PeerRequestBehavior PeerRequestBehaviorFromString(const std::string& text) {
  if (text == "accept") return PAIR_REQUEST_ACCEPT;
  if (text == "reject") return PAIR_REQUEST_REJECT;
  return PAIR_REQUEST_ASK;
}

AutoPairBehavior AutoPairBehaviorFromString(const std::string& text) {
  if (text == "auto_user_team") return AUTO_PAIR_USER_TEAM;
  if (text == "auto_user") return AUTO_PAIR_USER;
  return AUTO_PAIR_MANUAL;
}

ShareController::ShareController(rtc::Thread* thread, uint16_t sharing_port)
    : thread_(thread), sharing_port_(sharing_port) {}

ShareController::~ShareController() = default;

void ShareController::discover(bool) {}

void ShareController::setClientEnabled(bool enabled) {
  RTC_LOG(LS_INFO) << "client enabled changed to " << enabled;
  client_enabled_ = enabled;
}

void ShareController::reportSharesAvailable() {}
void ShareController::reportDiscovering() {}
void ShareController::connectTo(const std::string&) {}
void ShareController::reconnectTo(const std::string&) {}
void ShareController::setPeerReconnect(const std::string&, bool) {}
void ShareController::setPeerAllowAsHost(const std::string&, bool) {}
void ShareController::unpairPeer(const std::string&) {}
void ShareController::requestPeerPair(const std::string&) {}
void ShareController::allowPeerPair(const std::string&, bool) {}

std::string ShareController::getDefaultDisplayName() const { return std::string(); }

std::string ShareController::getDisplayName() const {
  return user_data_.displayName.empty() ? getDefaultDisplayName() : user_data_.displayName;
}

std::string ShareController::getPeerDisplayName(const std::string&) const { return std::string(); }

void ShareController::pauseTunnel(const std::string&) {}
void ShareController::resumeTunnel(const std::string&) {}
void ShareController::GetTotalStats(Json::Value&) const {}
void ShareController::ResetTotalStats() {}

}  // namespace networksharing
