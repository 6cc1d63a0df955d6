#ifndef APP_ENGINE_COMPONENT_FACTORY_H_
#define APP_ENGINE_COMPONENT_FACTORY_H_

#include <cstdint>
#include <memory>
#include <string>

namespace rtc {
class Thread;
}

namespace networksharing {
class ShareController;
}

namespace brevanto {

class AppMonitor;
class AutoConnect;
class BrevantoAPI;
class BrevantoTransportChannel;
class PacketHandler;
class ServerRequest;
class ServiceEngine;
class Speedtest;
class TunManager;
class WebsocketServer;
namespace packetfiltering {
class AppBlocker;
}

// Creates the components the engine owns, one call each, in the engine's construction
// order. The default creates the real components; tests derive from it to record the order
// or hand in fakes.
class EngineComponentFactory {
 public:
  virtual ~EngineComponentFactory() = default;

  virtual std::shared_ptr<BrevantoTransportChannel> CreateTransportChannel();
  virtual std::shared_ptr<TunManager> CreateTunManager();
  virtual std::shared_ptr<PacketHandler> CreatePacketHandler();
  virtual std::unique_ptr<ServerRequest> CreateServerRequest();
  // The automatic server selection, posting its results through `engine`.
  virtual std::shared_ptr<AutoConnect> CreateAutoConnect(ServiceEngine* engine);
  virtual std::shared_ptr<Speedtest> CreateSpeedtest();
  // Opens the process-wide usage database (BrevantoDb).
  virtual void InitUsageDatabase();
  // The engine stores the blocker in AppBlocker::Instance and deletes it when it is done.
  virtual packetfiltering::AppBlocker* CreateAppBlocker();
  // The local API server, not started.
  virtual std::unique_ptr<WebsocketServer> CreateApiServer(const std::string& listen_address, uint16_t port,
                                                           const std::string& resource_path);
  // The engine keeps the watchdog in AppMonitor::pInstance_ and deletes it when it is done.
  virtual AppMonitor* CreateAppMonitor();
  virtual std::unique_ptr<BrevantoAPI> CreateApi();
  virtual std::unique_ptr<networksharing::ShareController> CreateShareController(rtc::Thread* thread,
                                                                                 uint16_t sharing_port);
};

}  // namespace brevanto

#endif  // APP_ENGINE_COMPONENT_FACTORY_H_
