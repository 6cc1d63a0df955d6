#include "app/auto_connect.h"

namespace brevanto {

void AutoConnect::run(const std::string&, bool, bool, const std::string&) {}

void AutoConnect::shortCircuit() {}

bool AutoConnect::cancel(bool) { return false; }

void AutoConnect::UpdateDirectoryList(const std::shared_ptr<Json::Value>& directory) {
  std::lock_guard<std::mutex> lock(lock_);
  directory_ = directory;
}

void AutoConnect::locationUpdated() {}

void AutoConnect::OnMessage(rtc::Message*) {}

}  // namespace brevanto
