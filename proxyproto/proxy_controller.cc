#include "proxyproto/proxy_controller.h"

#include <vector>

#include "base/ws_api_sender.h"
#include "proxyproto/icmp_proxy.h"
#include "proxyproto/proxy_manager.h"
#include "proxyproto/proxy_stats.h"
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

void ProxyController::Destroy() {
  std::shared_ptr<ProxyController> doomed;
  {
    std::lock_guard<std::mutex> lock(InstanceMutex);
    doomed = Instance;
  }
  if (doomed) {
    std::unique_ptr<ProxyManager> manager;
    {
      std::lock_guard<std::mutex> lock(doomed->lock_);
      manager.swap(doomed->manager);
    }
    // Its destructor closes every flow.
    manager.reset();
  }
  std::lock_guard<std::mutex> lock(InstanceMutex);
  Instance.reset();
}

ProxyController::ProxyController() : manager(std::make_unique<ProxyManager>()), stats_(std::make_unique<ProxyStats>()) {
  manager->SignalPacketToWrite.connect(this, &ProxyController::fwdSignalPacketToWrite);
  manager->SignalReadyToSend.connect(this, &ProxyController::onReadyToSend);
  manager->SignalFlowClosed.connect(this, &ProxyController::onFlowClosed);
  manager->SignalStateChange.connect(this, &ProxyController::fwdSignalStateChange);
  stats_->SignalNewStatsAvailable.connect(this, &ProxyController::fwdSignalNewStatsAvailable);
}

ProxyController::~ProxyController() {
  manager.reset();
  stats_.reset();
}

void ProxyController::Initialize(brevanto::BrevantoNetworkManager* network_manager) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    network_manager_ = network_manager;
  }
  stats_->Initialize(network_manager);
}

void ProxyController::StartStats() { stats_->StartStatsUpdating(); }

void ProxyController::ResetStats() { stats_->Reset(); }

void ProxyController::setSessionStats(std::weak_ptr<brevanto::SessionStats> session) {
  stats_->setSessionStats(std::move(session));
}

void ProxyController::GetTotalTunnelStats(Json::Value& report) { stats_->GetTotalTunnelStats(report); }

void ProxyController::getConnectionStats(Json::Value& connections) { stats_->getConnectionStats(connections); }

void ProxyController::ReportOutgoingBytes(const std::string& guid, uint32_t bytes) {
  stats_->AddOutgoingBytesUsed(guid, bytes);
}

void ProxyController::ReportIncomingBytes(const std::string& guid, uint32_t bytes) {
  stats_->AddIncomingBytesUsed(guid, bytes);
}

void ProxyController::ReportTCPProxyConnectAttempt(const std::string& guid) { stats_->AddTCPProxyConnectAttempt(guid); }

void ProxyController::ReportTCPProxyConnectSuccess(const std::string& guid) { stats_->AddTCPProxyConnectSuccess(guid); }

void ProxyController::ReportDNSAttempt(const std::string& guid) { stats_->AddDNSAttempt(guid); }

void ProxyController::ReportDNSSuccess(const std::string& guid) { stats_->AddDNSSuccess(guid); }

void ProxyController::ReportPingAttempt(const std::string& guid) { stats_->AddPingAttempt(guid); }

void ProxyController::ReportPingSuccess(const std::string& guid) { stats_->AddPingSuccess(guid); }

void ProxyController::setBaseApi(brevanto::IWsApiSender* api) {
  std::lock_guard<std::mutex> lock(lock_);
  api_ = api;
}

// The three readers other threads use look at the manager under lock_, which Destroy takes to
// remove it; the other operations run on "main", as Destroy does.
ProxyMode ProxyController::getMode() const {
  std::lock_guard<std::mutex> lock(lock_);
  return manager ? manager->getMode() : PROXY_OFF;
}

bool ProxyController::isStealthProxy() const {
  std::lock_guard<std::mutex> lock(lock_);
  return manager && manager->isStealthProxy();
}

ProxyConfig ProxyController::getActiveConfig() const {
  std::lock_guard<std::mutex> lock(lock_);
  return manager ? manager->getActiveConfig() : ProxyConfig();
}

void ProxyController::setFullProxy(bool on) {
  if (manager) manager->setFullProxy(on);
}

void ProxyController::setStealthProxy(bool on) {
  if (manager) manager->setStealthProxy(on);
}

void ProxyController::cleanup() {
  if (manager) manager->cleanup();
}

void ProxyController::setConfig(const ProxyConfig& config) {
  if (manager) manager->setConfig(config);
}

int ProxyController::deliverPacket(brevanto::Packet* packet) {
  return manager ? manager->deliverPacket(packet) : DELIVER_REFUSED;
}

void ProxyController::SetFlowReadsEnabled(uint64_t flowId, bool enabled) {
  if (manager) manager->SetFlowReadsEnabled(flowId, enabled);
}

void ProxyController::FlowClosed(uint64_t flowId) {
  if (manager) manager->FlowClosed(flowId);
}

bool ProxyController::canProxyV4() const { return manager && manager->canProxyV4(); }

bool ProxyController::canProxyV6() const { return manager && manager->canProxyV6(); }

void ProxyController::setDefaultInterface(const std::string& interface_name) {
  if (manager) manager->setDefaultInterface(interface_name);
}

std::string ProxyController::getCurrentDefaultInterface() const { return net::GetDefaultNetwork(); }

void ProxyController::setCaptiveInterface(const std::string& guid) {
  if (manager) manager->setCaptiveInterface(guid);
}

std::string ProxyController::getCurrentCaptiveInterface() const { return net::GetCaptiveNetwork(); }

void ProxyController::setMonitoringPingDestination(const std::string& destination) {
  IcmpProxy::setMonitoringPingDestination(destination);
}

void ProxyController::setNetworkList(const brevanto::NetworkDataList& networks) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    networks_ = networks;
  }
  std::vector<std::string> gone;
  if (manager) manager->setNetworkList(networks, gone);
  stats_->UpdateInterfaces(networks, gone);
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
    stats_->AddFailover();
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
