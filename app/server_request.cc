/*
 * Keeps the sign-in data, the cached directory and the last server records of the API client, and
 * owns its two request threads. One mutex covers the stored values, which setters replace and
 * getters return by value. The threads stand outside that mutex: Initialize creates them, and the
 * destructor ends them through StopThreads. SignalDirectory passes the cached directory on to
 * listeners once the mutex is released.
 */
#include "app/server_request.h"

#include "rtc_base/logging.h"
#include "rtc_base/thread.h"

namespace brevanto {
namespace {

// A directory flag counts as set only when it is the text "yes".
bool IsYes(const Json::Value& value) { return value.isString() && value.asString() == "yes"; }

// Names the thread before starting it, because rtc::Thread takes a name only while it is not
// running. The caller owns the running thread.
std::unique_ptr<rtc::Thread> StartRequestThread(const char* name) {
  std::unique_ptr<rtc::Thread> thread = rtc::Thread::Create();
  thread->SetName(name, nullptr);
  thread->Start();
  return thread;
}

}  // namespace

BrevantoNetworkManager* ServerRequest::network_manager_ = nullptr;

ServerRequest::ServerRequest() = default;

ServerRequest::~ServerRequest() { StopThreads(); }

void ServerRequest::Initialize() {
  // The first thread stands for both: once it exists, a repeated call starts nothing and leaves
  // the stop flag alone.
  if (request_thread_0_) return;
  threads_stopped_.store(false);
  request_thread_0_ = StartRequestThread("web-req-0");
  request_thread_1_ = StartRequestThread("web-req-1");
}

void ServerRequest::StopThreads() {
  // The flag goes up before the first Stop, which waits for its thread; the second thread is asked
  // to stop only when the first has ended.
  threads_stopped_.store(true);
  if (request_thread_0_) request_thread_0_->Stop();
  if (request_thread_1_) request_thread_1_->Stop();
}

void ServerRequest::SetRequestUUID(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(lock_);
  request_uuid_ = uuid;
}

std::string ServerRequest::GetRequestUUID() const {
  std::lock_guard<std::mutex> lock(lock_);
  return request_uuid_;
}

void ServerRequest::SetUsername(const std::string& user_name) {
  std::lock_guard<std::mutex> lock(lock_);
  user_name_ = user_name;
}

void ServerRequest::SetPassword(const std::string& password) {
  std::lock_guard<std::mutex> lock(lock_);
  password_ = password;
  // The token stays stored; this flag alone records which credential is in use.
  using_oauth_ = false;
}

void ServerRequest::SetOauth(const std::string& token) {
  std::lock_guard<std::mutex> lock(lock_);
  oauth_token_ = token;
  using_oauth_ = true;
}

bool ServerRequest::IsUsingOauth() const {
  std::lock_guard<std::mutex> lock(lock_);
  return using_oauth_;
}

void ServerRequest::ClearCredentials() {
  std::lock_guard<std::mutex> lock(lock_);
  user_name_.clear();
  password_.clear();
  oauth_token_.clear();
  using_oauth_ = false;
  // The directory goes with the credentials, so IsCachedDirectoryEmpty is true afterwards.
  directory_cache_.reset();
}

std::string ServerRequest::GetStoredUsername() const {
  std::lock_guard<std::mutex> lock(lock_);
  return user_name_;
}

void ServerRequest::ClearConnectionHandles(bool) {}
void ServerRequest::completeUserReports(bool) {}
void ServerRequest::SendDisconnectEventReports() {}
void ServerRequest::NotifyNetStats() {}
void ServerRequest::RequestDirectoryList(bool) {}

bool ServerRequest::IsCachedDirectoryEmpty() const {
  std::lock_guard<std::mutex> lock(lock_);
  // The pointer is tested first; a cached null, empty object or empty array also counts as empty.
  return !directory_cache_ || directory_cache_->empty();
}

void ServerRequest::SignalDirectory() {
  std::shared_ptr<Json::Value> directory;
  {
    std::lock_guard<std::mutex> lock(lock_);
    directory = directory_cache_;
  }
  // Raised after the lock is released: std::mutex is not recursive, and a listener that calls back
  // into this object, for example SetDirectoryCache, would otherwise block on it. The local
  // pointer keeps the document alive if the cache is cleared meanwhile.
  SignalDirectoryList(directory);
}

void ServerRequest::SetDirectoryCache(std::shared_ptr<Json::Value> directory) {
  std::lock_guard<std::mutex> lock(lock_);
  directory_cache_ = std::move(directory);
}

void ServerRequest::ClearCachedDirectory() {
  RTC_LOG(LS_INFO) << "Clearing cached directory";
  std::lock_guard<std::mutex> lock(lock_);
  directory_cache_.reset();
}

void ServerRequest::RequestFeatureFlags() {}
void ServerRequest::AccountCheck(const std::string&, bool) {}
void ServerRequest::AccountCreate(const std::string&, const std::string&, bool) {}
void ServerRequest::AccountLink(const std::string&, const std::string&, bool) {}
void ServerRequest::AccountDelete() {}
void ServerRequest::RequestActivationCode(const std::string&) {}

void ServerRequest::RequestActivationCodeCheck(const std::string&, const std::string& code) {
  RTC_LOG(LS_INFO) << "Received activation code check request for code " << code
                   << " but no such code is currently being monitored";
}

void ServerRequest::EndActivationCodeRequest() {}
void ServerRequest::SendUserMessageHandled(const Json::Value&) {}
void ServerRequest::SendShareFacebookLike() {}
void ServerRequest::ReportAcceptedPolicy(const std::string&) {}
void ServerRequest::AllocateServer(const Json::Value&) {}

Json::Value ServerRequest::getLastAllocatedServerJsonObj() const {
  std::lock_guard<std::mutex> lock(lock_);
  return last_allocated_server_;
}

std::string ServerRequest::getLastAllocatedServerId() const {
  std::lock_guard<std::mutex> lock(lock_);
  // On a null record, or one without an id, the const lookup yields a null value and adds no
  // member, so the answer is an empty string. A numeric id such as 7 gives an empty string too.
  const Json::Value& id = last_allocated_server_["id"];
  return id.isString() ? id.asString() : std::string();
}

bool ServerRequest::getLastAllocatedServerTorrentSupport() const {
  std::lock_guard<std::mutex> lock(lock_);
  // The text "yes" gives true; "no", a JSON true or a missing member gives false.
  return IsYes(last_allocated_server_["torrent"]);
}

bool ServerRequest::getLastAllocatedServerIsPrivate() const {
  std::lock_guard<std::mutex> lock(lock_);
  return IsYes(last_allocated_server_["private"]);
}

void ServerRequest::SetLastServer(const Json::Value& server) {
  std::lock_guard<std::mutex> lock(lock_);
  last_server_ = server;
}

void ServerRequest::RunAutoConnect(std::shared_ptr<AutoConnect>, ServerTestData* test) { delete test; }

void ServerRequest::RequestGeoipLocation(const Json::Value&) {}
void ServerRequest::CheckForCaptivePortal(BrevantoTransportChannel*, const std::string&) {}
void ServerRequest::SendLogReport(const std::string&, const std::string&, const std::string&, const std::string&,
                                  const std::string&) {}

std::string ServerRequest::GetBypassRemoteUrl(const std::string& base) { return base + "/api/v3/applications"; }

void ServerRequest::DownloadBypassRemoteList(const std::string&) {}

}  // namespace brevanto
