#include "tests/app/service/recording_server_request.h"

#include "app/engine/message_data.h"
#include "ulp/ulp_cvt.h"

namespace brevanto_test {
namespace {

Json::Value Args(std::initializer_list<Json::Value> values) {
  Json::Value args(Json::arrayValue);
  for (const Json::Value& value : values) args.append(value);
  return args;
}

}  // namespace

std::vector<RecordingServerRequest::Call> RecordingServerRequest::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<RecordingServerRequest::Call> RecordingServerRequest::CallsTo(const std::string& name) const {
  std::vector<Call> matching;
  for (const Call& call : Calls()) {
    if (call.name == name) matching.push_back(call);
  }
  return matching;
}

std::vector<std::string> RecordingServerRequest::CallNames() const {
  std::vector<std::string> names;
  for (const Call& call : Calls()) names.push_back(call.name);
  return names;
}

void RecordingServerRequest::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

void RecordingServerRequest::Record(const std::string& name, Json::Value args) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({name, std::move(args)});
}

void RecordingServerRequest::RaiseOnMain(std::function<void(brevanto::ServerRequest&)> raise) {
  rtc::Thread* main = main_thread_.load();
  if (!main) return;
  main->PostTask([this, raise = std::move(raise)] { raise(*this); });
}

void RecordingServerRequest::Initialize() {
  main_thread_.store(rtc::Thread::Current());
  Record("Initialize");
}

void RecordingServerRequest::StopThreads() { Record("StopThreads"); }
void RecordingServerRequest::ClearConnectionHandles(bool now) { Record("ClearConnectionHandles", Args({now})); }
void RecordingServerRequest::ClearPendingMessages() { Record("ClearPendingMessages"); }

void RecordingServerRequest::SetRequestUUID(const std::string& uuid) {
  Record("SetRequestUUID", Args({uuid}));
  ServerRequest::SetRequestUUID(uuid);
}

void RecordingServerRequest::SetUsername(const std::string& user_name) {
  Record("SetUsername", Args({user_name}));
  ServerRequest::SetUsername(user_name);
}

void RecordingServerRequest::SetPassword(const std::string& password) {
  Record("SetPassword", Args({password}));
  ServerRequest::SetPassword(password);
}

void RecordingServerRequest::SetOauth(const std::string& token) {
  Record("SetOauth", Args({token}));
  ServerRequest::SetOauth(token);
}

// Keeps the base's effect (credentials, directory and last server forgotten, the empty
// directory announced) but drops no work: there is none.
void RecordingServerRequest::ClearCredentials() {
  Record("ClearCredentials");
  ServerRequest::ClearCredentials();
}

void RecordingServerRequest::SetULPDebugLoggingEnabled(bool enabled) {
  Record("SetULPDebugLoggingEnabled", Args({enabled}));
  ServerRequest::SetULPDebugLoggingEnabled(enabled);
}

void RecordingServerRequest::RequestDirectoryList(bool force) { Record("RequestDirectoryList", Args({force})); }

void RecordingServerRequest::SignalDirectory() {
  Record("SignalDirectory");
  ServerRequest::SignalDirectory();
}

void RecordingServerRequest::SetDirectoryCache(std::shared_ptr<Json::Value> directory) {
  Record("SetDirectoryCache", Args({directory ? *directory : Json::Value()}));
  ServerRequest::SetDirectoryCache(std::move(directory));
}

void RecordingServerRequest::ClearCachedDirectory() {
  Record("ClearCachedDirectory");
  ServerRequest::ClearCachedDirectory();
}

void RecordingServerRequest::AllocateServer(const Json::Value& server) { Record("AllocateServer", Args({server})); }

void RecordingServerRequest::SetLastServer(const Json::Value& server) {
  Record("SetLastServer", Args({server}));
  ServerRequest::SetLastServer(server);
}

void RecordingServerRequest::completeUserReports(bool with_sign_out_report) {
  Record("completeUserReports", Args({with_sign_out_report}));
}

void RecordingServerRequest::SendDisconnectEventReports() { Record("SendDisconnectEventReports"); }
void RecordingServerRequest::NotifyNetStats() { Record("NotifyNetStats"); }
void RecordingServerRequest::RequestFeatureFlags() { Record("RequestFeatureFlags"); }

void RecordingServerRequest::AccountCheck(const std::string& user_name, bool automatic) {
  Record("AccountCheck", Args({user_name, automatic}));
}

void RecordingServerRequest::AccountCreate(const std::string& user_name, const std::string& password, bool automatic) {
  Record("AccountCreate", Args({user_name, password, automatic}));
}

void RecordingServerRequest::AccountLink(const std::string& user_name, const std::string& password, bool create) {
  Record("AccountLink", Args({user_name, password, create}));
}

void RecordingServerRequest::AccountDelete() { Record("AccountDelete"); }

void RecordingServerRequest::RequestActivationCode(const std::string& device_id) {
  Record("RequestActivationCode", Args({device_id}));
}

void RecordingServerRequest::RequestActivationCodeCheck(const std::string& device_id, const std::string& code) {
  Record("RequestActivationCodeCheck", Args({device_id, code}));
}

void RecordingServerRequest::EndActivationCodeRequest() { Record("EndActivationCodeRequest"); }

void RecordingServerRequest::SendUserMessageHandled(const Json::Value& message_ids) {
  Record("SendUserMessageHandled", Args({message_ids}));
}

void RecordingServerRequest::SendShareFacebookLike() { Record("SendShareFacebookLike"); }

void RecordingServerRequest::ReportAcceptedPolicy(const std::string& date) {
  Record("ReportAcceptedPolicy", Args({date}));
}

void RecordingServerRequest::RunAutoConnect(std::shared_ptr<brevanto::AutoConnect> handler,
                                            brevanto::ServerTestData* test) {
  const Json::UInt servers = test && test->servers ? static_cast<Json::UInt>(test->servers->size()) : 0;
  Record("RunAutoConnect", Args({handler != nullptr, test != nullptr, servers}));
  delete test;
}

void RecordingServerRequest::RequestGeoipLocation(const Json::Value& connections) {
  Record("RequestGeoipLocation", Args({connections}));
}

void RecordingServerRequest::CheckForCaptivePortal(brevanto::BrevantoTransportChannel* channel,
                                                   const std::string& guid) {
  Record("CheckForCaptivePortal", Args({channel != nullptr, guid}));
}

void RecordingServerRequest::ReportNoCaptiveNetworksResult() { Record("ReportNoCaptiveNetworksResult"); }

void RecordingServerRequest::SendLogReport(const std::string& url, const std::string& email, const std::string& message,
                                           const std::string& filename, const std::string& display_filename) {
  Record("SendLogReport", Args({url, email, message, filename, display_filename}));
}

void RecordingServerRequest::DownloadBypassRemoteList(const std::string& base) {
  Record("DownloadBypassRemoteList", Args({base}));
}

void RecordingServerRequest::SendUlpClientConnectsRequest(brevanto::ulp::Message&& message) {
  Record("SendUlpClientConnectsRequest", Args({brevanto::ulp::ToJson(message)}));
}

std::unique_ptr<brevanto::ServerRequest> RecordingServiceFactory::CreateServerRequest() {
  auto created = std::make_unique<RecordingServerRequest>();
  service = created.get();
  return created;
}

std::shared_ptr<brevanto::AutoConnect> RecordingServiceFactory::CreateAutoConnect(brevanto::ServiceEngine*) {
  selector = std::make_shared<RecordingAutoConnect>();
  return selector;
}

}  // namespace brevanto_test
