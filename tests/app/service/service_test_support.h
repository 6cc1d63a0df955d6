#ifndef TESTS_APP_SERVICE_SERVICE_TEST_SUPPORT_H_
#define TESTS_APP_SERVICE_SERVICE_TEST_SUPPORT_H_

// Test stand-ins for the service client's neighbours, shared by every service-client test:
// a recording engine with a real "main" thread, a fixed list of request networks, a recorder
// of the client's signals, and a fixture that puts the fake service, its DNS-over-HTTPS
// resolver, the test CA and a settings store in place.

#include <gtest/gtest.h>
#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/engine/service_engine.h"
#include "app/service/remote_config.h"
#include "app/service/server_request.h"
#include "base/secure_storage_provider.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "tests/fake_service/fake_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace brevanto_test {

// Polls `done` every few milliseconds until it holds or `timeout_ms` (real time) passed.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 10000);

// The engine as the service client sees it. It runs a real "main" thread: messages posted
// for the client are delivered to it there, messages for the engine are recorded with their
// records (kept until the engine is destroyed). Secure storage is a map; writes and token
// updates are recorded. Values the client reads are set by the test. Safe from any thread.
class RecordingServiceEngine : public brevanto::ServiceEngine,
                               public brevanto::ISecureStorageProvider,
                               public rtc::MessageHandler {
 public:
  // One message posted through the engine.
  struct Post {
    // True when it was posted for the engine itself, false for another handler.
    bool to_engine = false;
    uint32_t id = 0;
    int32_t delay_ms = 0;
  };
  // One engine message as it arrived on "main".
  struct EngineMessage {
    uint32_t id = 0;
    std::shared_ptr<rtc::MessageData> record;
  };
  struct StorageWrite {
    std::string name;
    std::string value;
  };
  struct TokenUpdate {
    std::string token;
    std::string refresh_token;
  };

  RecordingServiceEngine();
  // Stops "main"; messages still pending are released.
  ~RecordingServiceEngine() override;

  rtc::Thread* main() { return main_.get(); }
  // Runs `f` on "main" and waits for it.
  template <class F>
  auto OnMain(F&& f) {
    return main_->BlockingCall(std::forward<F>(f));
  }
  // Lets every message that is due on "main" run.
  void Flush() {
    main_->BlockingCall([] {});
  }
  // The client whose SetOauth a token update calls, as the engine does.
  void SetClient(brevanto::ServerRequest* client) { client_ = client; }

  // ---- What the client reads.
  void SetGatewayUri(const std::string& uri);
  void SetOverrideUrl(const std::string& url);
  void SetUuid(const std::string& uuid);
  void SetForwardPorts(const Json::Value& ports);
  void SetDownstreamSubnets(const Json::Value& subnets);
  void SetResidentialProxy(bool use, const std::string& ports);
  void SetUpdateTokenResult(bool result);
  void SetEnricher(brevanto::RequestDataEnricher* enricher) { enricher_ = enricher; }
  // The statistics not reported yet and the reporting key.
  void SetUnreportedStats(const Json::Value& network, const Json::Value& tunnel);
  void SetReportingKey(const std::string& key);
  void SetReferrer(const Json::Value& referrer);
  brevanto::RemoteConfig& remote() { return remote_config_; }

  // ---- What the client did.
  std::vector<Post> Posts() const;
  std::vector<EngineMessage> EngineMessages() const;
  std::vector<StorageWrite> StorageWrites() const;
  std::vector<TokenUpdate> TokenUpdates() const;
  // The record of the first engine message `id`, waiting up to `timeout_ms`; null when none
  // came.
  std::shared_ptr<rtc::MessageData> WaitForEngineMessage(uint32_t id, int timeout_ms = 10000) const;

  // ---- brevanto::ServiceEngine
  void PostToMainThread(const webrtc::Location& posted_from, rtc::MessageHandler* handler, uint32_t id,
                        std::unique_ptr<rtc::MessageData> data, int32_t delay_ms) override;
  void ClearFromMainThread(rtc::MessageHandler* handler, uint32_t id) override;
  brevanto::ISecureStorageProvider* secureStorage() override { return this; }
  brevanto::RequestDataEnricher* requestDataEnricher() override { return enricher_; }
  brevanto::RemoteConfig* remote_config() override { return &remote_config_; }
  std::string GetDirectoryGatewayUri() override;
  std::string GetDirectoryOverrideUrl() override;
  std::string getUuid() override;
  std::string GetOauthRefreshTokenKey() override;
  bool updateOauthToken(const std::string& token, const std::string& refresh_token) override;
  Json::Value getRequestedForwardPorts() override;
  Json::Value getRequestedDownstreamSubnets() override;
  bool getUseResidentialProxies() override;
  std::string getRequestedResidentialProxyPorts() override;
  brevanto::UnreportedStatistics getUlpUnreportedStats() override;
  std::string getReportingKey() override;
  Json::Value getReferrerJson() override;

  // ---- brevanto::ISecureStorageProvider
  std::string getSecureStorage(const std::string& name) override;
  void setSecureStorage(const std::string& name, const std::string& value) override;
  Json::Value getSecureStorageObject(const std::string& name) override;
  void setSecureStorageObject(const std::string& name, const Json::Value& value) override;

  void OnMessage(rtc::Message* msg) override;

 private:
  std::unique_ptr<rtc::Thread> main_;
  brevanto::RemoteConfig remote_config_;
  brevanto::RequestDataEnricher* enricher_ = nullptr;
  std::atomic<brevanto::ServerRequest*> client_{nullptr};

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  std::string gateway_uri_;
  std::string override_url_;
  std::string uuid_;
  Json::Value forward_ports_{Json::arrayValue};
  Json::Value downstream_subnets_{Json::arrayValue};
  bool residential_ = false;
  std::string residential_ports_;
  bool update_token_result_ = true;
  Json::Value network_stats_;
  Json::Value tunnel_stats_;
  std::string reporting_key_;
  Json::Value referrer_;
  std::map<std::string, std::string> storage_;
  std::map<std::string, Json::Value> storage_objects_;
  std::vector<Post> posts_;
  std::vector<EngineMessage> engine_messages_;
  std::vector<StorageWrite> storage_writes_;
  std::vector<TokenUpdate> token_updates_;
};

// A fixed list of request networks.
class FakeRequestNetworks : public brevanto::RequestNetworkSource {
 public:
  void Set(std::vector<brevanto::RequestHelper::InterfaceEntry> networks);
  void GetRequestNetworks(std::vector<brevanto::RequestHelper::InterfaceEntry>& networks, bool allow_ipv6) override;

 private:
  std::mutex mutex_;
  std::vector<brevanto::RequestHelper::InterfaceEntry> networks_;
};

// Records every signal of a service client, with its arguments as JSON and whether it was
// raised on the thread given as "main".
class ServiceSignalRecorder : public sigslot::has_slots<> {
 public:
  struct Event {
    std::string name;
    Json::Value args;
    bool on_main = false;
  };

  ServiceSignalRecorder(brevanto::ServerRequest* client, rtc::Thread* main);

  std::vector<Event> Events() const;
  // Events of that signal.
  std::vector<Event> Named(const std::string& name) const;
  size_t Count(const std::string& name) const { return Named(name).size(); }
  // The first event of that signal, waiting up to `timeout_ms`; an event named "" when none
  // came.
  Event WaitFor(const std::string& name, int timeout_ms = 10000) const;
  // The names in order.
  std::vector<std::string> Names() const;
  void Clear();

  // Arguments of the records the signals carry, as JSON.
  static Json::Value FlagsJson(const brevanto::ReqestErrorBehaviorFlags& flags);
  static Json::Value ConnectDataJson(const brevanto::ServerConnectData* data);

 private:
  void Record(const std::string& name, Json::Value args);

  // One slot per signal (sigslot connects member functions only).
  void OnDirectoryList(std::shared_ptr<Json::Value> list);
  void OnUserObjectData(std::string text, bool flag);
  void OnBrevantoObjectData(std::string text, bool flag);
  void OnServerAllocating();
  void OnUserSuppressedMessageResult(Json::Value result);
  void OnServerAllocated(brevanto::ServerConnectData* data);
  void OnServerAllocationError(brevanto::ServerAllocationError error);
  void OnLoginError(brevanto::LoginErrorType code, std::string message, std::string user,
                    brevanto::ReqestErrorBehaviorFlags flags);
  void OnLoginSuccess();
  void OnAccountDeleteResult(bool deleted, std::string message);
  void OnAccountCheckResult(brevanto::LoginErrorType code, std::string message, std::string type);
  void OnAccountCreateResult(brevanto::LoginErrorType code, std::string message, std::string type);
  void OnDirectoryLocation(Json::Value location);
  void OnUlpNetStatSuccess(brevanto::StatisticsMarks reported);
  void OnServerRequestActive();
  void OnSuccessfulDirectoryURL(std::string url);
  void OnGeoipComplete(Json::Value result);
  void OnDynamicConnectionDataComplete(Json::Value data);
  void OnCaptivityResults(Json::Value results);
  void OnForcedNag(std::string text);
  void OnActivationCodeResult(brevanto::ActivationCodeMsgData* data);
  void OnFeatureFlagsResult(Json::Value flags);
  void OnTeamSettings(Json::Value& settings);
  void OnVendorRemoteSettings(Json::Value& settings);
  void OnRemoteBypassList(Json::Value list);
  void OnLogReportResult(brevanto::LoginErrorType code, std::string message, std::string ticket);

  rtc::Thread* main_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

// A service client against the fake service on loopback, with the recording engine and one
// request network ("lo", 127.0.0.1). The fake answers HTTPS on 127.0.0.1 for "localhost" and
// plays the DNS-over-HTTPS resolver "doh.fake.test" (configured through the "service_client"
// settings object); "localhost" is in its name table. The directory host is the fake, named
// by the engine's override ("localhost:PORT"). Time runs on a fake clock whose wall clock
// starts at the real time; the client is initialised.
class ServiceClientFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // "localhost:PORT" of the service listener.
  std::string ServiceHost() const;
  // A directory entry of the fake as the server to allocate.
  Json::Value FakeServerEntry() const;
  // Puts a one-entry directory into the client's cache.
  void CacheDirectory();
  // Signs in with a password or a token (on "main").
  void UsePassword(const std::string& user, const std::string& password);
  void UseToken(const std::string& token);
  // A three-part token whose "exp" lies `seconds` from the fake wall clock, its middle part
  // in the URL-safe alphabet.
  std::string TokenExpiringIn(int64_t seconds) const;
  // Runs an entry point on "main".
  void RequestDirectory(bool force = false);
  void Allocate(const Json::Value& server);
  // Advances the fake clock and lets "main" run what became due.
  void Advance(int64_t ms);
  // Requests the fake recorded to `path` (pattern as the fake's script takes it).
  size_t RequestsTo(const std::string& path) const { return fake_->RequestsTo(path).size(); }

  TempDir dir_;
  std::unique_ptr<rtc::ScopedFakeClock> clock_;
  std::unique_ptr<FakeService> fake_;
  uint16_t port_ = 0;
  uint16_t doh_port_ = 0;
  FakeRequestNetworks networks_;
  std::unique_ptr<RecordingServiceEngine> engine_;
  std::unique_ptr<brevanto::ServerRequest> client_;
  std::unique_ptr<ServiceSignalRecorder> signals_;
  std::unique_ptr<LogCapture> log_;
};

}  // namespace brevanto_test

#endif  // TESTS_APP_SERVICE_SERVICE_TEST_SUPPORT_H_
