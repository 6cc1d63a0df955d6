#include "app/engine/component_factory.h"

#include "app/api/brevanto_api.h"
#include "app/api/websocket_server.h"
#include "app/connect/auto_connect.h"
#include "app/packetpath/appmonitor.h"
#include "app/packetpath/packet_handler.h"
#include "app/service/server_request.h"
#include "app/usage/brevanto_db.h"
#include "networksharing/share_controller.h"
#include "packetfiltering/application_blocker.h"
#include "speedtest/speedtest.h"
#include "tun/tun_manager.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {

std::shared_ptr<BrevantoTransportChannel> EngineComponentFactory::CreateTransportChannel() {
  return std::make_shared<BrevantoTransportChannel>();
}

std::shared_ptr<TunManager> EngineComponentFactory::CreateTunManager() { return std::make_shared<TunManager>(); }

std::shared_ptr<PacketHandler> EngineComponentFactory::CreatePacketHandler() {
  return std::make_shared<PacketHandler>();
}

std::unique_ptr<ServerRequest> EngineComponentFactory::CreateServerRequest() {
  return std::make_unique<ServerRequest>();
}

std::shared_ptr<AutoConnect> EngineComponentFactory::CreateAutoConnect(ServiceEngine* engine) {
  return std::make_shared<AutoConnect>(engine);
}

std::shared_ptr<Speedtest> EngineComponentFactory::CreateSpeedtest() { return std::make_shared<Speedtest>(); }

void EngineComponentFactory::InitUsageDatabase() { BrevantoDb::Init(rtc::Pathname(), rtc::Pathname()); }

packetfiltering::AppBlocker* EngineComponentFactory::CreateAppBlocker() { return new packetfiltering::AppBlocker(); }

std::unique_ptr<WebsocketServer> EngineComponentFactory::CreateApiServer(const std::string& listen_address,
                                                                         uint16_t port,
                                                                         const std::string& resource_path) {
  // The engine's server tells the watchdog when its thread ends, so that the exit begins.
  return std::make_unique<WebsocketServer>(listen_address, port, resource_path, std::string(),
                                           /*notify_watchdog=*/true);
}

AppMonitor* EngineComponentFactory::CreateAppMonitor() { return new AppMonitor(); }

std::unique_ptr<BrevantoAPI> EngineComponentFactory::CreateApi() { return std::make_unique<BrevantoAPI>(); }

std::unique_ptr<networksharing::ShareController> EngineComponentFactory::CreateShareController(
    rtc::Thread* thread, uint16_t sharing_port) {
  return std::make_unique<networksharing::ShareController>(thread, sharing_port);
}

}  // namespace brevanto
