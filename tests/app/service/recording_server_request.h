#ifndef TESTS_APP_SERVICE_RECORDING_SERVER_REQUEST_H_
#define TESTS_APP_SERVICE_RECORDING_SERVER_REQUEST_H_

// A stand-in for the service client in engine tests. The engine gets it through
// EngineComponentFactory::CreateServerRequest (RecordingServiceFactory). It sends nothing: it
// records every entry-point call with its arguments, keeps what the state setters set (so
// that its getters answer as the client would), and lets a test raise any of its signals on
// the engine thread "main".

#include <json/value.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/engine/engine_test_support.h"
#include "app/service/server_request.h"
#include "rtc_base/thread.h"
#include "tests/app/connect/recording_auto_connect.h"

namespace brevanto_test {

class RecordingServerRequest : public brevanto::ServerRequest {
 public:
  struct Call {
    std::string name;
    // The arguments in order; records and pointers as what the test can compare.
    Json::Value args;
  };

  std::vector<Call> Calls() const;
  std::vector<Call> CallsTo(const std::string& name) const;
  std::vector<std::string> CallNames() const;
  void ClearCalls();

  // The thread Initialize ran on, which the engine calls "main"; null before.
  rtc::Thread* main_thread() const { return main_thread_.load(); }
  // Posts `raise` to "main", where it runs with this client, for example
  // [](brevanto::ServerRequest& s) { s.SignalLoginSuccess(); }. The test lets "main" run it.
  void RaiseOnMain(std::function<void(brevanto::ServerRequest&)> raise);

  void Initialize() override;
  void StopThreads() override;
  void ClearConnectionHandles(bool now) override;
  void ClearPendingMessages() override;
  void SetRequestUUID(const std::string& uuid) override;
  void SetUsername(const std::string& user_name) override;
  void SetPassword(const std::string& password) override;
  void SetOauth(const std::string& token) override;
  void ClearCredentials() override;
  void SetULPDebugLoggingEnabled(bool enabled) override;
  void RequestDirectoryList(bool force) override;
  // Scripted: whether a directory request is on its way (none unless set).
  std::atomic<bool> script_directory_request_running{false};
  bool IsDirectoryRequestRunning() const override { return script_directory_request_running.load(); }
  void SignalDirectory() override;
  void SetDirectoryCache(std::shared_ptr<Json::Value> directory) override;
  void ClearCachedDirectory() override;
  void AllocateServer(const Json::Value& server) override;
  void SetLastServer(const Json::Value& server) override;
  void completeUserReports(bool with_sign_out_report) override;
  void SendDisconnectEventReports() override;
  void NotifyNetStats() override;
  void RequestFeatureFlags() override;
  void AccountCheck(const std::string& user_name, bool automatic) override;
  void AccountCreate(const std::string& user_name, const std::string& password, bool automatic) override;
  void AccountLink(const std::string& user_name, const std::string& password, bool create) override;
  void AccountDelete() override;
  void RequestActivationCode(const std::string& device_id) override;
  void RequestActivationCodeCheck(const std::string& device_id, const std::string& code) override;
  void EndActivationCodeRequest() override;
  void SendUserMessageHandled(const Json::Value& message_ids) override;
  void SendShareFacebookLike() override;
  void ReportAcceptedPolicy(const std::string& date) override;
  // Records whether a selector came and how many servers the record held, then releases it.
  void RunAutoConnect(std::shared_ptr<brevanto::AutoConnect> handler, brevanto::ServerTestData* test) override;
  void RequestGeoipLocation(const Json::Value& connections) override;
  void CheckForCaptivePortal(brevanto::BrevantoTransportChannel* channel, const std::string& guid) override;
  void ReportNoCaptiveNetworksResult() override;
  void SendLogReport(const std::string& url, const std::string& email, const std::string& message,
                     const std::string& filename, const std::string& display_filename) override;
  void DownloadBypassRemoteList(const std::string& base) override;
  // Records the report's JSON.
  void SendUlpClientConnectsRequest(brevanto::ulp::Message&& message) override;

 private:
  void Record(const std::string& name, Json::Value args = Json::Value(Json::arrayValue));

  std::atomic<rtc::Thread*> main_thread_{nullptr};
  mutable std::mutex mutex_;  // guards calls_
  std::vector<Call> calls_;
};

// The engine's real components without API server and watchdog, and the recording service
// client in place of the real one.
class RecordingServiceFactory : public QuietEngineFactory {
 public:
  std::unique_ptr<brevanto::ServerRequest> CreateServerRequest() override;
  std::shared_ptr<brevanto::AutoConnect> CreateAutoConnect(brevanto::ServiceEngine* engine) override;
  RecordingServerRequest* service = nullptr;
  std::shared_ptr<RecordingAutoConnect> selector;
};

}  // namespace brevanto_test

#endif  // TESTS_APP_SERVICE_RECORDING_SERVER_REQUEST_H_
