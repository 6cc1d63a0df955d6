#include "proxyproto/proxy_controller.h"

#include <atomic>

#include "rtc_base/logging.h"

namespace proxyproto {
namespace {

std::atomic<net::RoutingMode> g_routing_mode{net::ROUTING_SINGLE};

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
  std::lock_guard<std::mutex> lock(lock_);
  default_interface_ = interface_name;
}

std::string ProxyController::getCurrentDefaultInterface() const {
  std::lock_guard<std::mutex> lock(lock_);
  return default_interface_;
}

void ProxyController::setCaptiveInterface(const std::string& guid) {
  std::lock_guard<std::mutex> lock(lock_);
  captive_interface_ = guid;
}

std::string ProxyController::getCurrentCaptiveInterface() const {
  std::lock_guard<std::mutex> lock(lock_);
  return captive_interface_;
}

void ProxyController::setMonitoringPingDestination(const std::string& destination) {
  std::lock_guard<std::mutex> lock(lock_);
  monitoring_destination_ = destination;
}

void ProxyController::setNetworkList(const brevanto::NetworkDataList& networks) {
  std::lock_guard<std::mutex> lock(lock_);
  networks_ = networks;
}

brevanto::NetworkDataList ProxyController::getNetworkList() const {
  std::lock_guard<std::mutex> lock(lock_);
  return networks_;
}

namespace net {

RoutingMode GetRoutingMode() { return g_routing_mode.load(std::memory_order_relaxed); }

void SetRoutingMode(RoutingMode mode) { g_routing_mode.store(mode, std::memory_order_relaxed); }

namespace {
constexpr char kRoutingSingle[] = "single";
constexpr char kRoutingFailover[] = "failover";
constexpr char kRoutingRoundRobin[] = "round_robin";
}  // namespace

RoutingMode RoutingModeFromString(const std::string& text) {
  if (text == kRoutingFailover) return ROUTING_FAILOVER;
  if (text == kRoutingRoundRobin) return ROUTING_ROUND_ROBIN;
  return ROUTING_SINGLE;
}

std::string RoutingModeToString(RoutingMode mode) {
  switch (mode) {
    case ROUTING_FAILOVER:
      return kRoutingFailover;
    case ROUTING_ROUND_ROBIN:
      return kRoutingRoundRobin;
    case ROUTING_SINGLE:
      break;
  }
  return kRoutingSingle;
}

}  // namespace net
}  // namespace proxyproto
