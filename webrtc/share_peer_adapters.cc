#include "webrtc/share_peer_adapters.h"

#include <utility>

namespace networksharing {
namespace {

std::set<std::string>& ProxyOnlyHostAdapters() {
  static std::set<std::string> guids;
  return guids;
}

}  // namespace

bool isPeerAsHostUnboundProxyOnlyAdapterGuid(const std::string& guid) {
  return ProxyOnlyHostAdapters().count(guid) > 0;
}

void SetProxyOnlyHostAdaptersForTesting(std::set<std::string> guids) { ProxyOnlyHostAdapters() = std::move(guids); }

}  // namespace networksharing
