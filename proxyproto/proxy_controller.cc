#include "proxyproto/proxy_controller.h"

#include <vector>

#include "app/api/ws_api_sender.h"
#include "rtc_base/logging.h"

namespace proxyproto {
namespace {

constexpr char kKestoranReportStats[] = "kestoran_report_stats";

}  // namespace

std::mutex ProxyController::InstanceMutex;
std::shared_ptr<ProxyController> ProxyController::Instance;

std::shared_ptr<ProxyController> ProxyController::GetInstance(bool create) {
  std::lock_guard<std::mutex> lock(InstanceMutex);
  if (!Instance && create) Instance = std::make_shared<ProxyController>();
  return Instance;
}

void ProxyController::SetInstanceForTesting(std::shared_ptr<ProxyController> controller) {
  std::lock_guard<std::mutex> lock(InstanceMutex);
  Instance = std::move(controller);
}

int ProxyController::deliverPacket(brevanto::Packet*) { return DELIVER_REFUSED; }

void ProxyController::Destroy() {
  std::shared_ptr<ProxyController> doomed;
  {
    std::lock_guard<std::mutex> lock(InstanceMutex);
    doomed.swap(Instance);
  }
}

void ProxyController::Initialize(brevanto::BrevantoNetworkManager* network_manager) {
  std::lock_guard<std::mutex> lock(lock_);
  network_manager_ = network_manager;
}

void ProxyController::setBaseApi(brevanto::IWsApiSender* api) {
  std::lock_guard<std::mutex> lock(lock_);
  api_ = api;
}

ProxyMode ProxyController::getMode() const {
  std::lock_guard<std::mutex> lock(lock_);
  if (full_proxy_ || stealth_proxy_) return PROXY_ALL;
  if (!captive_interface_.empty()) return PROXY_CAPTIVE;
  if (config_.enabled) return PROXY_SELECTED;
  return PROXY_OFF;
}

void ProxyController::setFullProxy(bool on) {
  std::lock_guard<std::mutex> lock(lock_);
  full_proxy_ = on;
}

void ProxyController::setStealthProxy(bool on) {
  RTC_LOG(LS_INFO) << "STEALTH: setStealthProxy enabled=" << on;
  std::lock_guard<std::mutex> lock(lock_);
  stealth_proxy_ = on;
}

bool ProxyController::isStealthProxy() const {
  std::lock_guard<std::mutex> lock(lock_);
  return stealth_proxy_;
}

void ProxyController::cleanup() {}

void ProxyController::setConfig(const ProxyConfig& config) {
  std::lock_guard<std::mutex> lock(lock_);
  config_ = config;
}

ProxyConfig ProxyController::getActiveConfig() const {
  std::lock_guard<std::mutex> lock(lock_);
  return config_;
}

void ProxyController::setDefaultInterface(const std::string& interface_name) {
  net::SetDefaultNetwork(interface_name);
}

std::string ProxyController::getCurrentDefaultInterface() const { return net::GetDefaultNetwork(); }

void ProxyController::setCaptiveInterface(const std::string& guid) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    captive_interface_ = guid;
  }
  net::SetCaptiveNetwork(guid);
}

std::string ProxyController::getCurrentCaptiveInterface() const { return net::GetCaptiveNetwork(); }

void ProxyController::setMonitoringPingDestination(const std::string& destination) {
  std::lock_guard<std::mutex> lock(lock_);
  monitoring_destination_ = destination;
}

void ProxyController::setNetworkList(const brevanto::NetworkDataList& networks) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    networks_ = networks;
  }
  std::vector<std::string> gone;
  net::SetNetworkList(networks, gone);
}

brevanto::NetworkDataList ProxyController::getNetworkList() const {
  std::lock_guard<std::mutex> lock(lock_);
  return networks_;
}

void ProxyController::OnBestNetworkChanged(net::RoutingMode, const brevanto::NetworkData& previous,
                                           const brevanto::NetworkData&, net::ChangeReason reason,
                                           const net::InterfaceInfo& previousInfo,
                                           const net::InterfaceInfo& bestInfo) {
  SignalNetworkChange();
  reportKestoranStats();
  if (reason == net::ChangeReason::QualityChanged && !previous.guid.empty() &&
      previousInfo.quality != net::Quality::Initial && previousInfo.quality != bestInfo.quality) {
    ++failovers_;
  }
}

void ProxyController::OnNetworkQualityChanged(net::RoutingMode, const std::string&, net::Quality) {
  reportKestoranStats();
  SignalNetworkChange();
}

void ProxyController::reportKestoranStats() {
  brevanto::IWsApiSender* api;
  {
    std::lock_guard<std::mutex> lock(lock_);
    api = api_;
  }
  if (!api) return;
  Json::Value networks(Json::arrayValue);
  net::ForEachNetwork([&networks](const brevanto::NetworkData& network, const net::InterfaceInfo& info) {
    Json::Value entry(Json::objectValue);
    entry["guid"] = network.guid;
    entry["quality"] = net::QualityToString(info.quality);
    networks.append(std::move(entry));
  });
  Json::Value payload(Json::objectValue);
  payload["networks"] = std::move(networks);
  payload["best_guid"] =
      net::GetRoutingMode() == net::ROUTING_ROUND_ROBIN ? Json::Value() : Json::Value(net::GetBestNetwork(false).guid);
  api->send(api->buildApiString(kKestoranReportStats, payload));
}

}  // namespace proxyproto
