#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/api/brevanto_api.h"
#include "app/api/websocket_server.h"
#include "app/engine/brevanto.h"
#include "app/engine/component_factory.h"
#include "app/packetpath/appmonitor.h"
#include "app/packetpath/appmonitor_harness.h"
#include "app/packetpath/packet_handler.h"
#include "app/packetpath/port_forward_helper.h"
#include "app/service/server_request.h"
#include "app/usage/brevanto_db.h"
#include "app/usage/disconnect_reason_store.h"
#include "networksharing/share_controller.h"
#include "packetfiltering/application_blocker.h"
#include "proxyproto/proxy_controller.h"
#include "speedtest/speedtest.h"
#include "tests/support/log_capture.h"
#include "tun/tun_manager.h"
#include "webrtc/brevanto_transport_channel.h"
#include "webrtc/usage_limit_database.h"

namespace brevanto {
namespace {

using brevanto_test::IndexOf;
using brevanto_test::LogCapture;

// Live instances per component name.
std::map<std::string, int>& Live() {
  static std::map<std::string, int> live;
  return live;
}

// A real component that counts its live instances under `name`.
template <class Component>
class Counted : public Component {
 public:
  template <class... Args>
  explicit Counted(const char* name, Args&&... args) : Component(std::forward<Args>(args)...), name_(name) {
    ++Live()[name_];
  }
  ~Counted() override { --Live()[name_]; }

 private:
  std::string name_;
};

// Records the order in which the engine asks for its components and hands out counted ones.
class RecordingFactory : public EngineComponentFactory {
 public:
  std::shared_ptr<BrevantoTransportChannel> CreateTransportChannel() override {
    order.push_back("transport channel");
    return std::make_shared<Counted<BrevantoTransportChannel>>("transport channel");
  }
  std::shared_ptr<TunManager> CreateTunManager() override {
    order.push_back("tunnel device manager");
    return std::make_shared<Counted<TunManager>>("tunnel device manager");
  }
  std::shared_ptr<PacketHandler> CreatePacketHandler() override {
    order.push_back("packet handler");
    return std::make_shared<Counted<PacketHandler>>("packet handler");
  }
  std::unique_ptr<ServerRequest> CreateServerRequest() override {
    order.push_back("service client");
    return std::make_unique<Counted<ServerRequest>>("service client");
  }
  std::shared_ptr<Speedtest> CreateSpeedtest() override {
    order.push_back("speed tester");
    return std::make_shared<Counted<Speedtest>>("speed tester");
  }
  void InitUsageDatabase() override {
    order.push_back("usage database");
    EngineComponentFactory::InitUsageDatabase();
  }
  packetfiltering::AppBlocker* CreateAppBlocker() override {
    order.push_back("application blocker");
    return new Counted<packetfiltering::AppBlocker>("application blocker");
  }
  std::unique_ptr<WebsocketServer> CreateApiServer(const std::string& listen_address, uint16_t port,
                                                   const std::string& resource_path) override {
    order.push_back("API server");
    api_server_port = port;
    return EngineComponentFactory::CreateApiServer(listen_address, port, resource_path);
  }
  AppMonitor* CreateAppMonitor() override {
    order.push_back("watchdog");
    return new Counted<AppMonitor>("watchdog");
  }
  std::unique_ptr<BrevantoAPI> CreateApi() override {
    order.push_back("API command table");
    return std::make_unique<Counted<BrevantoAPI>>("API command table");
  }
  std::unique_ptr<networksharing::ShareController> CreateShareController(rtc::Thread* thread,
                                                                         uint16_t sharing_port) override {
    order.push_back("sharing controller");
    sharing_thread = thread;
    return std::make_unique<Counted<networksharing::ShareController>>("sharing controller", thread, sharing_port);
  }

  std::vector<std::string> order;
  rtc::Thread* sharing_thread = nullptr;
  uint16_t api_server_port = 0;
};

class EngineObjectTest : public ::testing::Test {
 protected:
  void TearDown() override { Live().clear(); }

  rtc::AutoThread main_;
  LogCapture log_{rtc::LS_INFO};
};

TEST_F(EngineObjectTest, BuildsItsComponentsInOrderAndLeavesNoneBehind) {
  RecordingFactory factory;
  {
    Brevanto engine("127.0.0.1", 9330, 9440, &factory);
    Brevanto::pInstance_ = &engine;
    EXPECT_EQ(factory.order,
              (std::vector<std::string>{"transport channel", "tunnel device manager", "packet handler",
                                        "service client", "speed tester", "usage database", "application blocker",
                                        "API server", "watchdog", "API command table", "sharing controller"}));
    EXPECT_EQ(factory.api_server_port, 9330);
    EXPECT_EQ(factory.sharing_thread, &main_) << "the sharing controller works on the daemon thread";
    BrevantoDb* db = BrevantoDb::_instance.load();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(UsageLimitDatabase::Instance(), db->usageLimits()) << "the adapter manager's data limits";
    EXPECT_EQ(disconnectReasonStore().get(), db);
    EXPECT_NE(packetfiltering::AppBlocker::Instance, nullptr);
    EXPECT_NE(AppMonitor::pInstance_.load(), nullptr);
    for (const auto& [name, count] : Live()) EXPECT_EQ(count, 1) << name;
    EXPECT_EQ(Live().size(), 9u);
  }
  for (const auto& [name, count] : Live()) EXPECT_EQ(count, 0) << name << " outlived the engine";
  EXPECT_EQ(Brevanto::pInstance_.load(), nullptr);
  EXPECT_EQ(packetfiltering::AppBlocker::Instance, nullptr);
  EXPECT_EQ(AppMonitor::pInstance_.load(), nullptr);
  EXPECT_EQ(BrevantoDb::_instance.load(), nullptr);
  EXPECT_EQ(disconnectReasonStore(), nullptr);
  EXPECT_NE(dynamic_cast<InMemoryUsageDatabase*>(UsageLimitDatabase::Instance()), nullptr) << "the stand-in is back";
}

TEST_F(EngineObjectTest, ReusesAWatchdogThatAlreadyExistsAndDeletesItWithTheEngine) {
  RecordingFactory factory;
  new Counted<AppMonitor>("watchdog");
  {
    Brevanto engine("127.0.0.1", 9330, 9440, &factory);
    EXPECT_EQ(log_.Count("Trying to create AppMonitor instance when one already exists"), 1u);
    EXPECT_EQ(std::count(factory.order.begin(), factory.order.end(), "watchdog"), 0);
  }
  EXPECT_EQ(Live()["watchdog"], 0);
  EXPECT_EQ(AppMonitor::pInstance_.load(), nullptr);
  EXPECT_EQ(log_.Count("Deleting AppMonitor instance"), 1u);
}

TEST_F(EngineObjectTest, ReportsAWatchdogThatVanishedBeforeTheEngine) {
  {
    Brevanto engine("127.0.0.1", 9330, 9440);
    delete AppMonitor::pInstance_.load();
  }
  EXPECT_EQ(log_.Count("Trying to delete AppMonitor instance when it doesn't exist"), 1u);
}

TEST_F(EngineObjectTest, DestructionClosesTheTunnelAndStopsTheSharedHelpersInOrder) {
  {
    Brevanto engine("127.0.0.1", 9330, 9440);
    Brevanto::pInstance_ = &engine;
    engine.GetTunManager()->AttachToTun();
    proxyproto::ProxyController::GetInstance(true);
    PortForwardHelper::openPortsTcp = {8080};
    log_.Clear();
  }
  const std::vector<std::string> lines = log_.Lines();
  const int closing = IndexOf(lines, "Trying to close tun... willReconnect=0 state=2");
  const int blocker = IndexOf(lines, "Stopping AppBlocker");
  const int watchdog = IndexOf(lines, "AppMonitor thread cleaned up");
  const int server = IndexOf(lines, "Deleting the websocket server");
  const int instance = IndexOf(lines, "Setting Brevanto pInstance to NULL");
  EXPECT_GE(closing, 0);
  EXPECT_GT(watchdog, closing);
  EXPECT_GT(server, watchdog);
  EXPECT_GT(blocker, server);
  EXPECT_GT(instance, blocker);
  EXPECT_FALSE(log_.Contains("Tun already closed"));
  EXPECT_EQ(proxyproto::ProxyController::GetInstance(false), nullptr);
  EXPECT_TRUE(PortForwardHelper::openPortsTcp.empty());
}

TEST_F(EngineObjectTest, AClosedTunnelIsLeftAlone) {
  { Brevanto engine("127.0.0.1", 9330, 9440); }
  EXPECT_FALSE(log_.Contains("Trying to close tun"));
}

TEST_F(EngineObjectTest, StartsWithTheDocumentedState) {
  Brevanto engine("127.0.0.1", 9330, 9440);
  EXPECT_FALSE(engine.IsInitialized());
  EXPECT_FALSE(engine.IsSleeping());
  EXPECT_FALSE(engine.IsExiting());
  engine.SetIsSleeping(true);
  EXPECT_TRUE(engine.IsSleeping());
}

}  // namespace
}  // namespace brevanto
