#include "tests/app/recording_network_manager.h"

#include <utility>

namespace brevanto_test {

std::vector<RecordingNetworkManager::Call> RecordingNetworkManager::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingNetworkManager::CallNames() const {
  std::vector<std::string> names;
  for (const Call& call : Calls()) names.push_back(call.name);
  return names;
}

void RecordingNetworkManager::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

void RecordingNetworkManager::Record(const std::string& name, Json::Value args) const {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({name, std::move(args)});
}

void RecordingNetworkManager::RaiseOnMain(std::function<void(brevanto::BrevantoNetworkManager&)> raise) {
  if (!main_thread_) return;
  main_thread_->PostTask([this, raise = std::move(raise)] { raise(*this); });
}

void RecordingNetworkManager::ScriptAvailability(int available, int overlimit, int never) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = Availability{available, overlimit, never};
}

void RecordingNetworkManager::ClearAvailabilityScript() {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.reset();
}

int RecordingNetworkManager::NumberAvailableNetworks() const {
  Record("NumberAvailableNetworks");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (script_) return script_->available;
  }
  return BrevantoNetworkManager::NumberAvailableNetworks();
}

int RecordingNetworkManager::NumberAvailableOverlimitNetworks() const {
  Record("NumberAvailableOverlimitNetworks");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (script_) return script_->overlimit;
  }
  return BrevantoNetworkManager::NumberAvailableOverlimitNetworks();
}

int RecordingNetworkManager::NumberAvailableNeverNetworks() const {
  Record("NumberAvailableNeverNetworks");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (script_) return script_->never;
  }
  return BrevantoNetworkManager::NumberAvailableNeverNetworks();
}

void RecordingNetworkManager::CreateShareNetwork(const std::string& guid, rtc::AdapterType type,
                                                 const brevanto::NetworkData& peer,
                                                 const std::string& peer_network_name) {
  Json::Value args(Json::arrayValue);
  args.append(guid);
  args.append(static_cast<int>(type));
  args.append(peer_network_name);
  Record("CreateShareNetwork", std::move(args));
  BrevantoNetworkManager::CreateShareNetwork(guid, type, peer, peer_network_name);
}

}  // namespace brevanto_test
