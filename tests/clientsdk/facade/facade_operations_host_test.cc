// The facade's operations against the real tunnel host, which a test launcher starts with
// private folders: the answers of its engine and of its provider channel, and the support
// bundle that the host hands to its engine through its own facade.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "PacketTunnel/utilities.h"
#include "PacketTunnel/zip_archive.h"
#include "base/build_version.h"
#include "clientsdk/facade/facade_operations_fixture.h"
#include "clientsdk/tunnel_helper_fakes.h"
#include "clientsdk/vpn/tunnel_session.h"
#include "clientsdk/spawning_host_launcher.h"
#include "daemon/host_process.h"
#include "support/wait_until.h"

namespace brevanto_test {
namespace {

using brevanto::client::Brevanto;
using brevanto::client::NEVPNStatus;
using brevanto::client::TunnelHelper;

class RecordingRules : public brevanto::client::BrevantoTrafficRulesDelegate {
 public:
  void trafficRulesDidUpdate(const std::vector<Json::Value>& rules) override { reports.push_back(rules); }
  std::vector<std::vector<Json::Value>> reports;  // loop only
};

// The facade's completions, waited for from the test thread.
template <class T>
class FacadeAnswer {
 public:
  auto Sink() {
    return [promise = promise_](const T& value) {
      try {
        promise->set_value(value);
      } catch (const std::future_error&) {
        // A second answer: the test looks at the first.
      }
    };
  }
  std::optional<T> Wait(std::chrono::milliseconds timeout) {
    if (future_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }

 private:
  std::shared_ptr<std::promise<T>> promise_ = std::make_shared<std::promise<T>>();
  std::future<T> future_ = promise_->get_future();
};

bool FacadeFolderEmpty(const std::string& folder) {
  std::error_code error;
  return std::filesystem::is_empty(folder, error) && !error;
}

std::string FacadeFolderListing(const std::string& folder) {
  std::string names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names += entry.path().filename().string() + " ";
  }
  return names;
}

class FacadeOperationsHostTest : public FacadeOperationsFixture {
 protected:
  void SetUp() override {
    FacadeOperationsFixture::SetUp();
    auto launcher = std::make_unique<SpawningHostLauncher>(std::vector<std::string>{
        "--api-port", std::to_string(port_), "--data-dir", data_.path(), "--log-dir", logs_.path(),
        "--resource-dir", resources_.path(), "--group-dir", group_.path(), "--provider-socket", socketPath_,
        "--no-startup-connect"});
    launcher_ = launcher.get();
    session_ = brevanto::client::TunnelSession::create(loop_, {socketPath_, group_.path()}, std::move(launcher));
    preferences_ = std::make_shared<FakeVpnPreferences>(loop_);
    preferences_->Add("p1", std::string("Brevanto"));
    defaults_->setString(TunnelHelper::kProfileDescriptionKey, "Brevanto");
    socket_ = MakeSocket(probe_.Real());
    std::weak_ptr<TunnelHelper>* helperSlot = &weakHelper_;
    std::shared_ptr<brevanto::client::BrevantoHandler> handler =
        MakeApplicationHandler([helperSlot] { return helperSlot->lock(); });
    TunnelHelper::Environment env;
    env.loop = &loop_;
    env.preferences = preferences_;
    env.connection = session_;
    env.defaults = defaults_;
    env.center = &center_;
    env.log = [](const std::string&) {};
    // Provider-channel replies are event texts for the command handler.
    env.parseEvents = [weak = std::weak_ptr<brevanto::client::BrevantoHandler>(handler)](std::string text) {
      if (auto alive = weak.lock()) alive->parseMessageData(std::move(text));
    };
    env.deliverEvent = [](const char*) { return -1; };
    helper_ = TunnelHelper::create(std::move(env));
    weakHelper_ = helper_;
    MakeFacade(helper_, handler);
  }
  void TearDown() override {
    EndFacade();
    OnLoop([this] {
      helper_.reset();
      session_.reset();
      return 0;
    });
    FacadeOperationsFixture::TearDown();
  }

  NEVPNStatus Status() {
    return OnLoop([this] {
      return helper_->targetConnection() ? helper_->targetConnection()->status() : NEVPNStatus::invalid;
    });
  }
  // Sets the profile up, starts the host and connects the facade's socket to its local API.
  void StartHost() {
    FacadeAnswer<bool> setup;
    OnLoop([&] {
      facade_->initializeVPNPermission("Brevanto", std::nullopt, true, false,
                                       [sink = setup.Sink()](bool ok, const auto&) { sink(ok); });
      return 0;
    });
    ASSERT_EQ(setup.Wait(kStartTimeout), std::optional<bool>(true));
    ASSERT_TRUE(WaitUntil([&] { return !launcher_->Hosts().empty(); }, kStartTimeout));
    host_ = launcher_->Hosts().front();
    ASSERT_TRUE(host_->WaitForLine("daemonReady", kStartTimeout)) << host_->Stderr();
    ASSERT_TRUE(WaitUntil([&] { return Status() == NEVPNStatus::connected; }, kStartTimeout)) << host_->Stderr();
    socket_->startSocket(port_);
    ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return socket_->isConnected(); }); }, kStartTimeout))
        << host_->Stderr();
  }
  // The application's support bundle as the provider message that carries it: one log file
  // zipped and Base64-encoded.
  std::string SupportBundle() {
    const std::string appLog = app_.File("Container_1.txt_0");
    std::ofstream(appLog) << "app log\n";
    std::string why;
    EXPECT_TRUE(brevanto::WriteZipArchive(app_.File("app.zip"), {{appLog, "Container_1.txt_0"}}, &why)) << why;
    std::ifstream in(app_.File("app.zip"), std::ios::binary);
    const std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json::Value bundle(Json::objectValue);
    bundle["commandMessage"] = "containerGeneratedLogs";
    bundle["email"] = "user@example.com";
    bundle["message"] = "it broke";
    bundle["base64String"] = brevanto::Base64Encode(zip);
    return bundle.toStyledString();
  }
  void StopHost() {
    OnLoop([&] { return helper_->targetConnection()->stopVPNTunnel(), 0; });
    EXPECT_EQ(host_->WaitExit(kStopTimeout), 0) << host_->Stderr();
  }

  TempDir group_;
  TempDir data_;
  TempDir logs_;
  TempDir resources_;
  TempDir run_;
  TempDir app_;
  const std::string socketPath_ = run_.File("provider.sock");
  const int port_ = FreeLoopbackPort();
  SpawningHostLauncher* launcher_ = nullptr;
  std::shared_ptr<HostProcess> host_;
  std::shared_ptr<FakeVpnPreferences> preferences_;
  std::shared_ptr<brevanto::client::TunnelSession> session_;
  std::shared_ptr<TunnelHelper> helper_;
  std::weak_ptr<TunnelHelper> weakHelper_;
};

// A bundle asked for as the host starts, before its own facade's local-API socket has
// connected, waits for that socket instead of being dropped by it.
TEST_F(FacadeOperationsHostTest, ABundleAskedForAtTheHostsStartReachesTheEngine) {
  StartHost();
  helper_->sendMessageToExtension(SupportBundle());
  EXPECT_TRUE(WaitUntil([&] {
    return host_->Stderr().find("No log submission URL set, not sending log report") != std::string::npos;
  }, kStartTimeout)) << host_->Stderr();
  StopHost();
}

TEST_F(FacadeOperationsHostTest, TheHostAnswersTheFacadesQueriesRulesLogsBundleAndWipe) {
  StartHost();

  // The engine's version: its release version and build number.
  FacadeAnswer<brevanto::client::Version> version;
  OnLoop([&] { return facade_->getVersion(version.Sink()), 0; });
  const std::optional<brevanto::client::Version> got = version.Wait(kStartTimeout);
  ASSERT_TRUE(got.has_value()) << host_->Stderr();
  brevanto::client::Version wanted;
  char dot = 0;
  std::istringstream(brevanto::BUILD_VERSION) >> wanted.maj >> dot >> wanted.min >> dot >> wanted.bug;
  wanted.build = std::atoll(brevanto::BUILD_NUMBER);
  EXPECT_EQ(*got, wanted);

  // The host's build version, over the provider channel.
  FacadeAnswer<std::string> extension;
  OnLoop([&] { return facade_->getExtensionVerison(extension.Sink()), 0; });
  EXPECT_EQ(extension.Wait(kStartTimeout), std::optional<std::string>(brevanto::BUILD_VERSION)) << host_->Stderr();

  FacadeAnswer<bool> logs;
  OnLoop([&] { return facade_->generateLogs(logs.Sink()), 0; });
  EXPECT_EQ(logs.Wait(kStartTimeout), std::optional<bool>(true)) << host_->Stderr();

  // The residential-proxy rule is one the engine keeps.
  auto rules = std::make_shared<RecordingRules>();
  OnLoop([&] {
    facade_->trafficRulesDelegate = rules;
    const brevanto::client::ProtocolPortPair https{brevanto::client::PortProtocol::tcp, 443, 443};
    facade_->setResidentialProxyPorts({https}, brevanto::client::TrafficRuleChangeMethod::replace);
    facade_->refreshTrafficRules();
    return 0;
  });
  // A report the engine sent before it took the change in may come first.
  auto residential_rule = [&]() -> const Json::Value* {
    if (rules->reports.empty()) return nullptr;
    for (const Json::Value& candidate : rules->reports.back()) {
      if (candidate["id"] == "residential_proxy_ports") return &candidate;
    }
    return nullptr;
  };
  ASSERT_TRUE(WaitUntil([&] { return OnLoop([&] { return residential_rule() != nullptr; }); }, kStartTimeout))
      << host_->Stderr();
  OnLoop([&] {
    const Json::Value* rule = residential_rule();
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ((*rule)["actions"][0]["type"], "residential_proxy") << rule->toStyledString();
    EXPECT_EQ((*rule)["conditions"][0]["type"], "ports") << rule->toStyledString();
    EXPECT_EQ((*rule)["conditions"][0]["value"][0]["port"].asInt(), 443) << rule->toStyledString();
    facade_->trafficRulesDelegate.reset();
  });

  // The application's support bundle: the host packs it and its facade has the engine send
  // it (no submission address is set, so the engine says so and stops there).
  helper_->sendMessageToExtension(SupportBundle());
  EXPECT_TRUE(WaitUntil([&] {
    return host_->Stderr().find("No log submission URL set, not sending log report") != std::string::npos;
  }, kStartTimeout)) << host_->Stderr();
  EXPECT_EQ(host_->Stderr().find("Refusing send_log_report"), std::string::npos);

  // The wipe: completed with true, and the host's data folder is empty.
  ASSERT_FALSE(FacadeFolderEmpty(data_.path()));
  FacadeAnswer<bool> cleared;
  OnLoop([&] { return facade_->clearSettings(cleared.Sink()), 0; });
  EXPECT_EQ(cleared.Wait(kStopTimeout), std::optional<bool>(true)) << host_->Stderr();
  EXPECT_TRUE(FacadeFolderEmpty(data_.path())) << FacadeFolderListing(data_.path());
  EXPECT_FALSE(handler_->shouldPoll());

  StopHost();
}

}  // namespace
}  // namespace brevanto_test
