// The engine's side of the local flow proxy: its mode and what the tunnel may carry in it,
// the stealth proxy that carries a not yet connected engine's traffic through the engine's
// own IP stack, the hand-over of the local-proxy settings, attaching the tunnel device for
// the proxy-only connect, and the slots of the proxy controller's signals. On "main".

#include <memory>
#include <string>
#include <vector>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/packetpath/packet_handler.h"
#include "base/message_ids.h"
#include "packetfiltering/application_blocker.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "tun/tun_manager.h"
#include "webrtc/brevanto_network.h"

namespace brevanto {

namespace keys = brevantosettings;

namespace {

// The fixed private tunnel addresses of the stealth proxy.
constexpr char kStealthIPv4Address[] = "10.202.0.2";
constexpr char kStealthIPv4Gateway[] = "10.202.0.1";
constexpr char kStealthIPv4Mask[] = "255.255.255.0";
constexpr char kStealthIPv6PrefixSuffix[] = "/126";

// A burst of proxy network changes publishes the network list once.
constexpr int kProxyNetworkChangeDelayMs = 250;

}  // namespace

int Brevanto::getProxyMode() {
  const std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false);
  return proxy ? proxy->getMode() : proxyproto::PROXY_OFF;
}

bool Brevanto::tunnelCanUseV4() {
  const std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false);
  if (!proxy || proxy->getMode() != proxyproto::PROXY_ALL) return true;
  return proxy->canProxyV4();
}

bool Brevanto::tunnelCanUseV6() {
  const std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false);
  const bool proxy_can_v6 = proxy && proxy->canProxyV6();
  if (proxy && proxy->getMode() == proxyproto::PROXY_ALL) return proxy_can_v6;
  // Without a prefix length the stealth address is the placeholder the server allocation
  // keeps when the server gave no IPv6 address: only the proxy could carry IPv6 then.
  if (tunnelIPv6Address.empty() || tunnelIPv6Address == TunManager::kStealthIPv6Address) return proxy_can_v6;
  return true;
}

void Brevanto::enableStealthProxy() {
  const UserState state = GetUserState();
  if (IsTunnelUp(state)) return;
  const std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false);
  if (!proxy || proxy->getMode() == proxyproto::PROXY_ALL) return;

  proxy->setStealthProxy(true);
  setLocalProxySettings();

  tunnelIPv4Address = kStealthIPv4Address;
  tunnelIPv4Gateway = kStealthIPv4Gateway;
  tunnelIPv4Mask = kStealthIPv4Mask;
  tunnelIPv6Address = std::string(TunManager::kStealthIPv6Address) + kStealthIPv6PrefixSuffix;
  if (tunManager) {
    tunManager->SetIPv4Address(tunnelIPv4Address, tunnelIPv4Gateway, tunnelIPv4Mask);
    tunManager->SetIPv6Address(tunnelIPv6Address);
  }

  if (packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance) {
    blocker->Start(false, getProxyMode());
  }
  enableTun();
  if (packetHandler) packetHandler->OnConnectionAvailable(true);
  if (tunManager) tunManager->UpdateTunSettings(true, false);
}

void Brevanto::disableStealthProxy() {
  if (std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false)) {
    proxy->setStealthProxy(false);
  }
  if (tunManager) tunManager->ApplyDNSSettings();
}

void Brevanto::setLocalProxySettings() {
  const std::shared_ptr<proxyproto::ProxyController> proxy = proxyproto::ProxyController::GetInstance(false);
  if (!proxy) return;
  setLocalProxyInterfaceList(*proxy);

  proxyproto::ProxyConfig config;
  config.enabled = settings::Instance()->groupFlag(keys::LOCAL_PROXY_SETTINGS, keys::LOCAL_PROXY_ENABLED);
  configureProxyTunConfig(config, true);

  const bool proxy_in_use = config.enabled || proxy->getMode() == proxyproto::PROXY_ALL;
  const UserState state = GetUserState();
  BrevantoNetworkPtr default_network;
  std::string default_interface;
  if (proxy_in_use) {
    if (BrevantoNetworkManager* networks = transportChannel ? transportChannel->GetNetworkManager() : nullptr) {
      default_network = networks->GetDefaultNetworkPtr();
    }
    if (default_network) default_interface = default_network->name();
    const std::string old_interface = proxy->getCurrentDefaultInterface();
    // The system's DNS servers belong to the network the proxy used so far.
    if (state == CONNECTED && old_interface != default_interface) {
      if (tunManager) tunManager->SetSystemDnsServers(std::vector<std::string>());
      RTC_LOG(LS_INFO) << "Clearing system DNS because default proxy network changed, old = " << old_interface
                       << ", new = " << default_interface;
    }
  }
  proxy->setConfig(config);
  proxy->setDefaultInterface(default_interface);
  if (proxy_in_use && state == CONNECTED) proxy->StartStats();
  updateAppBlockerIPv6Status(*proxy);
  if (default_network && packetHandler) packetHandler->OnConnectionAvailable(true);
}

void Brevanto::enableTun() {
  if (!tunManager || tunManager->GetState() != TunManager::CLOSED) return;
  applyMtu(0);
  tunAttachError = tunManager->AttachToTun();
  if (api) api->ReportSystemError("");
}

void Brevanto::OnProxyManagerStateChange() {
  ReportCPLoginNetwork(std::string());
  if (getProxyMode() == proxyproto::PROXY_ALL && tunManager && tunManager->GetState() == TunManager::ATTACHED) {
    RTC_LOG(LS_INFO) << "Applying DNS from proxy update";
    tunManager->ApplyDNSSettings();
  }
}

void Brevanto::OnProxyNetworkChange() { RepostAfter(MSG_UPDATE_NETWORKS, kProxyNetworkChangeDelayMs); }

void Brevanto::OnNewProxyStatsAvailable() {
  if (getProxyMode() == proxyproto::PROXY_ALL) UpdateConnectionStats(false);
}

}  // namespace brevanto
