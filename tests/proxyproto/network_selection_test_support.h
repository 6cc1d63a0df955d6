#ifndef TESTS_PROXYPROTO_NETWORK_SELECTION_TEST_SUPPORT_H_
#define TESTS_PROXYPROTO_NETWORK_SELECTION_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "net/networkdata.h"
#include "proxyproto/net/network_manager.h"
#include "proxyproto/proxy_controller.h"

namespace proxyproto_test {

// An adapter "guid" at "ip/prefix" with a working priority (0 ALWAYS, 1 SECONDARY, 2 BACKUP,
// 100 NEVER); an empty ip leaves it without address.
inline brevanto::NetworkData Adapter(const std::string& guid, const std::string& ip, uint32_t prefix = 24,
                                     uint32_t priority = 0, const std::string& isp = "") {
  brevanto::NetworkData network;
  network.guid = guid;
  network.description = "if-" + guid;
  if (!ip.empty()) rtc::IPFromString(ip, &network.ip);
  network.prefixLength = prefix;
  network.priority = priority;
  network.isp = isp.empty() ? "isp-" + guid : isp;
  return network;
}

inline rtc::SocketAddress Destination(const std::string& ip, int port = 443) {
  rtc::IPAddress address;
  rtc::IPFromString(ip, &address);
  return rtc::SocketAddress(address, port);
}

inline rtc::IPAddress Ip(const std::string& text) {
  rtc::IPAddress address;
  rtc::IPFromString(text, &address);
  return address;
}

// A controller that records the network selection's calls into it.
class RecordingController : public proxyproto::ProxyController {
 public:
  struct BestChange {
    proxyproto::net::RoutingMode mode;
    std::string previous;
    std::string best;
    proxyproto::net::ChangeReason reason;
    proxyproto::net::Quality previousQuality;
    proxyproto::net::Quality bestQuality;
  };
  void OnBestNetworkChanged(proxyproto::net::RoutingMode mode, const brevanto::NetworkData& previous,
                            const brevanto::NetworkData& best, proxyproto::net::ChangeReason reason,
                            const proxyproto::net::InterfaceInfo& previousInfo,
                            const proxyproto::net::InterfaceInfo& bestInfo) override {
    changes.push_back({mode, previous.guid, best.guid, reason, previousInfo.quality, bestInfo.quality});
    ProxyController::OnBestNetworkChanged(mode, previous, best, reason, previousInfo, bestInfo);
  }
  void OnNetworkQualityChanged(proxyproto::net::RoutingMode mode, const std::string& guid,
                               proxyproto::net::Quality quality) override {
    qualityChanges.emplace_back(guid, quality);
    ProxyController::OnNetworkQualityChanged(mode, guid, quality);
  }
  std::vector<BestChange> changes;
  std::vector<std::pair<std::string, proxyproto::net::Quality>> qualityChanges;
};

// Each test starts from the selection's state at program start, with a recording controller
// as the process's controller and a closer that records the guids whose connections close.
class NetworkSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxyproto::net::ResetForTesting();
    proxyproto::ProxyController::SetInstanceForTesting(controller_);
    proxyproto::net::AddSocketCloser([this](const std::string& guid) { closed_.push_back(guid); });
  }
  void TearDown() override {
    proxyproto::ProxyController::SetInstanceForTesting(nullptr);
    proxyproto::net::ResetForTesting();
  }

  static std::vector<std::string> SetList(const std::vector<brevanto::NetworkData>& adapters) {
    std::vector<std::string> gone;
    proxyproto::net::SetNetworkList(brevanto::NetworkDataList(adapters.begin(), adapters.end()), gone);
    return gone;
  }

  std::shared_ptr<RecordingController> controller_ = std::make_shared<RecordingController>();
  std::vector<std::string> closed_;
};

}  // namespace proxyproto_test

#endif  // TESTS_PROXYPROTO_NETWORK_SELECTION_TEST_SUPPORT_H_
