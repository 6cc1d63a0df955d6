// A client facade on a private loop, with a command handler of the application, a socket
// whose client objects the fixture chooses, private defaults and notifications, and a
// journal into which recording delegates, the facade's notifications and its log lines go.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/jsonutil.h"
#include "clientsdk/analytics/ulp_data.h"
#include "clientsdk/client_loop_fixture.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/facade/brevanto.h"
#include "clientsdk/facade/power_helpers.h"
#include "clientsdk/records/raw_value.h"
#include "foundation/worker_pool.h"

namespace brevanto_test {

using namespace brevanto::client;  // NOLINT: the facade's many record and delegate types

// Every call it gets becomes one journal line "<name>.<operation> <what decides>".
class FacadeRecorder : public BrevantoSDKDelegate,
                       public BrevantoVendorUserDataDelegate,
                       public BrevantoSettingsErrorDelegate,
                       public BrevantoVendorLocalSettingsDelegate,
                       public BrevantoVendorRemoteSettingsDelegate,
                       public BrevantoStreamingStatsDelegate,
                       public BrevantoTunnelDelegate,
                       public BrevantoLocalProxySettingsDelegate,
                       public BrevantoDirectoryDomainDelegate,
                       public BrevantoConnectedServerDelegate,
                       public BrevantoLogSettingsDelegate,
                       public BrevantoStreamingSettingsDelegate,
                       public BrevantoSpeedTestResultsDelegate,
                       public BrevantoServerSettingsDelegate,
                       public BrevantoTrafficRulesDelegate,
                       public BrevantoIspActionsDelegate,
                       public BrevantoDisconnectEventDelegate,
                       public BrevantoCaptivePortalDelegate,
                       public BrevantoLoginErrorDelegate,
                       public BrevantoLoggerDelegate,
                       public BrevantoPasDelegate,
                       public SafeBrowsingInternalMessageDelegate {
 public:
  FacadeRecorder(std::string name, std::vector<std::string>* journal) : name_(std::move(name)), journal_(journal) {}

  // The combined delegate's own and included requirements.
  void networkOverLimitUpdated(const std::string& adapter, const AdapterUsageData& usage) override {
    Add("networkOverLimitUpdated", adapter + " " + std::to_string(usage.usageMonthly));
  }
  void torrentInUse(bool willDisconnect) override { Add("torrentInUse", willDisconnect ? "true" : "false"); }
  void accountingDataDidUpdate(const AccountingData& data) override { Add("accountingDataDidUpdate", data.email); }
  void adapterDataDidUpdate(const std::vector<AdapterData>& adapters) override {
    std::string ids;
    for (const AdapterData& adapter : adapters) ids += adapter.adapterID + ";";
    Add("adapterDataDidUpdate", ids);
  }
  void connectionStatsDidUpdate(const std::vector<ConnectionStats>& stats) override {
    Add("connectionStatsDidUpdate", std::to_string(stats.size()));
  }
  void domainWatchListDelegate(const std::string& title) override { Add("domainWatchListDelegate", title); }
  void firewallSettingsDidUpdate(const FirewallSettings&) override { Add("firewallSettingsDidUpdate"); }
  void disconnectEventDidUpdate(DisconnectReason reason) override {
    Add("disconnectEventDidUpdate", std::string(brevanto::disconnectReasonText(reason)));
  }
  void privacySettingsDidUpdate(const PrivacySettings& privacy) override {
    Add("privacySettingsDidUpdate", privacy.killswitch ? "killswitch" : "-");
  }
  void sessionStatsPeriodDidUpdate(const SessionStatPeriod& period) override {
    std::string periods;
    for (const SessionStats& stats : period.periods) periods += std::to_string(static_cast<int>(stats.period)) + ";";
    Add("sessionStatsPeriodDidUpdate", periods);
  }
  void settingsDidUpdate(const Settings& settings) override {
    Add("settingsDidUpdate", settings.startUpConnect ? "startUp" : "-");
  }
  void stateDidUpdate(State state) override { Add("stateDidUpdate", std::to_string(rawValue(state))); }

  // The slots' own interfaces.
  void vendorUserDataDidUpdate(const std::string& data) override { Add("vendorUserDataDidUpdate", data); }
  void settingError(const std::string& action, BrevantoErrorType type, const std::string& message) override {
    Add("settingError", action + "|" + std::to_string(rawValue(type)) + "|" + message);
  }
  void localSettingsDidUpdate(const Json::Value& settings) override {
    Add("localSettingsDidUpdate", brevanto::CompactJsonText(settings));
  }
  void remoteSettingsDidUpdate(const Json::Value& settings) override {
    Add("remoteSettingsDidUpdate", brevanto::CompactJsonText(settings));
  }
  void streamingStatsDidUpdate(const StreamingStats& stats) override {
    Add("streamingStatsDidUpdate", std::to_string(stats.streams.size()));
  }
  void profileDidFail(const std::optional<PlatformError>& error) override {
    Add("profileDidFail", error ? error->localizedDescription() : "nil");
  }
  void localProxySettingsDelegateDidUpdate(const LocalProxySettings&) override {
    Add("localProxySettingsDelegateDidUpdate");
  }
  void directoryDomainDidUpdate(const DirectorySettings& directory) override {
    Add("directoryDomainDidUpdate", directory.domain);
  }
  void serverInformationDidUpdate(const ServerInformation& server) override {
    Add("serverInformationDidUpdate", server.city);
  }
  void logSettingsDidUpdate(const DaemonLogSettings&) override { Add("logSettingsDidUpdate"); }
  void streamingSettingsDidUpdate(const StreamingSettings&) override { Add("streamingSettingsDidUpdate"); }
  void performanceTestDidStart() override { Add("performanceTestDidStart"); }
  void performanceTestDidCancel() override { Add("performanceTestDidCancel"); }
  void resultsDidUpdate(const std::vector<SpeedTestResultsData>& results) override {
    Add("resultsDidUpdate", std::to_string(results.size()));
  }
  void serverSettingsDidUpdate(const ServerSettings&) override { Add("serverSettingsDidUpdate"); }
  void trafficRulesDidUpdate(const std::vector<Json::Value>& rules) override {
    Add("trafficRulesDidUpdate", std::to_string(rules.size()));
  }
  void ispActionsDidUpdate(const std::string& adapterID, const std::vector<IspAction>& actions) override {
    Add("ispActionsDidUpdate", adapterID + " " + std::to_string(actions.size()));
  }
  void eventDidUpdate(const DisconnectEvent& event) override {
    Add("eventDidUpdate", std::string(brevanto::disconnectReasonText(event.reason)));
  }
  void cpNetworksDidUpdate(const std::vector<std::string>& networks) override {
    std::string names;
    for (const std::string& network : networks) names += network + ";";
    Add("cpNetworksDidUpdate", names);
  }
  void loginErrorDidUpdate(const ErrorType& error) override { Add("loginErrorDidUpdate", error.message.value_or("-")); }
  void resultReported(const ErrorType& error) override { Add("resultReported", error.message.value_or("-")); }

  // Network sharing.
  void networkShareSettingsUpdated(const NetworkSharing::Settings&) override { Add("networkShareSettingsUpdated"); }
  void networkShareDiscoveryUpdated(const NetworkSharing::PeerDiscoveryInformation&) override {
    Add("networkShareDiscoveryUpdated");
  }
  void networkShareAvailable(const std::vector<NetworkSharing::Peer>& shares) override {
    Add("networkShareAvailable", std::to_string(shares.size()));
  }
  void networkSharePeerStatusChange(NetworkSharing::PeerRole role, const NetworkSharing::PeerUuid& uuid,
                                    NetworkSharing::PeerStatus peerStatus, NetworkSharing::TunnelStatus tunnelStatus,
                                    int64_t errorType, const std::string& errorMessage) override {
    Add("networkSharePeerStatusChange",
        std::string(role == NetworkSharing::PeerRole::host ? "host" : "client") + "|" + uuid.uuid + "|" +
            std::to_string(static_cast<int64_t>(peerStatus)) + "|" + std::to_string(static_cast<int64_t>(tunnelStatus)) +
            "|" + std::to_string(errorType) + "|" + errorMessage);
  }
  void networkSharePairRequest(const NetworkSharing::PeerUuid& uuid, const std::string& displayName) override {
    Add("networkSharePairRequest", uuid.uuid + "|" + displayName);
  }
  void networkShareNewPeerAvailable(const NetworkSharing::PeerUuid& uuid, const std::string& displayName) override {
    Add("networkShareNewPeerAvailable", uuid.uuid + "|" + displayName);
  }

  // Safe browsing.
  void requestedSafeBrowsingTokenRefresh() override { Add("requestedSafeBrowsingTokenRefresh"); }
  void safeBrowsingSettingsDidUpdate(const Json::Value& v) override { Add("safeBrowsingSettingsDidUpdate", Text(v)); }
  void safeBrowsingSettingsStatsDidUpdate(const Json::Value& v) override {
    Add("safeBrowsingSettingsStatsDidUpdate", Text(v));
  }
  void safeBrowsingLookupErrorReported(const Json::Value& v) override { Add("safeBrowsingLookupErrorReported", Text(v)); }
  void safeBrowsingConnectErrorReported(const Json::Value& v) override {
    Add("safeBrowsingConnectErrorReported", Text(v));
  }
  void safeBrowsingBlockReported(const Json::Value& v) override { Add("safeBrowsingBlockReported", Text(v)); }
  void safeBrowsingMessageReported(const Json::Value& v) override { Add("safeBrowsingMessageReported", Text(v)); }

 private:
  static std::string Text(const Json::Value& value) { return brevanto::CompactJsonText(value); }
  void Add(const std::string& op, const std::string& arg = std::string()) {
    journal_->push_back(name_ + "." + op + (arg.empty() ? "" : " " + arg));
  }
  const std::string name_;
  std::vector<std::string>* const journal_;
};

// Sets every slot of `facade` to `recorder`.
inline void SetEverySlot(Brevanto& facade, const std::shared_ptr<FacadeRecorder>& recorder) {
  facade.stateDelegate = recorder;
  facade.vendorUserDataDelegate = recorder;
  facade.adapterDelegate = recorder;
  facade.accountingDelegate = recorder;
  facade.sessionStatsPeriodDelegate = recorder;
  facade.connectionStatsDelegate = recorder;
  facade.settingsDelegate = recorder;
  facade.settingsErrorDelegate = recorder;
  facade.vendorLocalSettingsDelegate = recorder;
  facade.vendorRemoteSettingsDelegate = recorder;
  facade.firewallSettingsDelegate = recorder;
  facade.localDomainWatchListDelegate = recorder;
  facade.streamingStatsDelegate = recorder;
  facade.tunnelDelegate = recorder;
  facade.localProxySettingsDelegate = recorder;
  facade.directoryDomainDelegate = recorder;
  facade.connectedServerDelegate = recorder;
  facade.disconnectEventDelegate = recorder;
  facade.logSettingsDelegate = recorder;
  facade.streamingSettingsDelegate = recorder;
  facade.speedTestResultsDelegate = recorder;
  facade.serverSettingsDelegate = recorder;
  facade.trafficRulesDelegate = recorder;
  facade.ispActionsDelegate = recorder;
  facade.lastDisconnectEventDelegate = recorder;
  facade.cpDelegate = recorder;
  facade.loginErrorDelegate = recorder;
  facade.setPasDelegate(recorder);
  facade.privacySettingDelegate = recorder;
  facade.loggerDelegate = recorder;
}

// Real client objects whose writes are kept.
class WriteLog {
 public:
  brevanto::client::WebSocketClient::Factory Factory() {
    return [this](int port, foundation::MainLoop& loop, brevanto::client::WebSocketClient::EventReceiver receiver) {
      return std::make_unique<Logged>(this, brevanto::client::makeLocalApiWebSocket(port, loop, std::move(receiver)),
                                      port);
    };
  }
  // Client objects that never connect; the test feeds their events through the socket.
  brevanto::client::WebSocketClient::Factory Unconnected() {
    return [this](int port, foundation::MainLoop&, brevanto::client::WebSocketClient::EventReceiver) {
      return std::make_unique<Logged>(this, nullptr, port);
    };
  }
  std::vector<std::string> Since(size_t start) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<std::string>(texts_.begin() + std::min(start, texts_.size()), texts_.end());
  }
  // The port of each connect, in order.
  std::vector<int> Connects() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connects_;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_.size();
  }

 private:
  class Logged : public brevanto::client::WebSocketClient {
   public:
    Logged(WriteLog* log, std::unique_ptr<brevanto::client::WebSocketClient> inner, int port)
        : log_(log), inner_(std::move(inner)), port_(port) {}
    void connect() override {
      {
        std::lock_guard<std::mutex> lock(log_->mutex_);
        log_->connects_.push_back(port_);
      }
      if (inner_) inner_->connect();
    }
    void write(const std::string& text) override {
      {
        std::lock_guard<std::mutex> lock(log_->mutex_);
        log_->texts_.push_back(text);
      }
      if (inner_) inner_->write(text);
    }
    void disconnect(uint16_t code) override {
      if (inner_) inner_->disconnect(code);
    }

   private:
    WriteLog* log_;
    std::unique_ptr<brevanto::client::WebSocketClient> inner_;
    const int port_;
  };
  std::mutex mutex_;
  std::vector<std::string> texts_;  // guarded by mutex_
  std::vector<int> connects_;       // guarded by mutex_
};

// The read end of a pipe in place of the udev monitor; it owns the descriptor.
class PipePowerMonitor : public PowerSupplyMonitor {
 public:
  explicit PipePowerMonitor(int fd) : fd_(fd) {}
  ~PipePowerMonitor() override { close(fd_); }
  int fd() const override { return fd_; }
  void drain() override {
    char buffer[64];
    while (read(fd_, buffer, sizeof(buffer)) > 0) {
    }
  }

 private:
  const int fd_;
};

class FacadeFixture : public ClientLoopFixture {
 protected:
  static constexpr const char* kObservedNames[] = {Brevanto::kStateDidUpdate, Brevanto::kRawStateDidUpdate,
                                                   Brevanto::kExtensionStateUpdated, Brevanto::kReadyDaemon};

  void SetUp() override {
    ClientLoopFixture::SetUp();
    for (const char* name : kObservedNames) {
      tokens_.push_back(center_.AddObserver(name, [this](const std::string& posted, const std::string& object) {
        journal_.push_back("post " + posted + (object.empty() ? "" : " " + object));
      }));
    }
  }
  void TearDown() override {
    for (uint64_t token : tokens_) center_.RemoveObserver(token);
    if (handler_) {
      handler_->setDelegate(nullptr);
      handler_->setSbDelegate(nullptr);
    }
    // Everything that belongs to the loop ends there, while it still runs.
    std::weak_ptr<BrevantoHandler> handler = handler_;
    OnLoop([this] {
      facade_.reset();
      power_.reset();
      handler_.reset();
      DropOnLoop();
      return 0;
    });
    EXPECT_TRUE(WaitUntil([&] { return handler.expired(); }));
    // The analytics record's work on the worker pool posts back to the loop.
    EXPECT_TRUE(foundation::WorkerPool::shared().waitUntilIdle(10000));
    Flush();
    ClientLoopFixture::TearDown();
  }
  // What a test adds that must end on the loop.
  virtual void DropOnLoop() {}

  // The handler of the application on `socket_`.
  void MakeHandler(std::shared_ptr<TunnelHelper> helper = nullptr) {
    handler_ = MakeApplicationHandler(helper ? std::function<std::shared_ptr<TunnelHelper>()>([helper] { return helper; })
                                             : nullptr);
  }

  Brevanto::Environment FacadeEnv(std::shared_ptr<TunnelHelper> helper) {
    PowerHelpers::Environment power;
    power.loop = &loop_;
    power.sysfsRoot = power_dir_.path();
    power.openMonitor = [] { return nullptr; };
    power.signal = [](bool) {};
    power_ = PowerHelpers::create(std::move(power));
    Brevanto::Environment env;
    env.loop = &loop_;
    env.handler = handler_;
    env.socket = socket_;
    env.tunnelHelper = std::move(helper);
    env.standardDefaults = defaults_;
    env.securityDefaults = group_;
    env.center = &center_;
    env.powerHelper = power_;
    env.resourceFolder = resources_.path();
    env.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_.push_back(line);
    };
    return env;
  }
  void MakeFacade(std::shared_ptr<TunnelHelper> helper = nullptr) {
    Brevanto::Environment env = FacadeEnv(std::move(helper));
    facade_ = OnLoop([&] { return Brevanto::create(std::move(env)); });
  }

  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
  }
  size_t LogCount(const std::string& line) {
    size_t count = 0;
    for (const std::string& logged : Logs()) count += logged == line ? 1 : 0;
    return count;
  }
  void ClearLogs() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    log_.clear();
  }

  TempDir group_dir_;
  TempDir power_dir_;
  TempDir resources_;
  std::shared_ptr<foundation::DefaultsStore> group_ = std::make_shared<foundation::DefaultsStore>(group_dir_.path(), "defaults");
  std::shared_ptr<BrevantoHandler> handler_;
  std::shared_ptr<PowerHelpers> power_;
  std::shared_ptr<Brevanto> facade_;
  std::vector<std::string> journal_;  // main loop only
  std::vector<uint64_t> tokens_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;  // guarded by log_mutex_
};

}  // namespace brevanto_test
