// The service client's object: its threads, credentials, directory cache and last server,
// and the ways it posts work and results.

#include "app/service/server_request.h"

#include "app/engine/service_engine.h"
#include "app/service/server_request_records.h"
#include "app/service/service_client_settings.h"
#include "base/timefunc.h"
#include "rtc_base/logging.h"
#include "urlfetcher/ip_bank.h"
#include "webrtc/brevanto_network.h"

namespace brevanto {
namespace {

// A directory flag counts as set only when it is the text "yes".
bool IsYes(const Json::Value& value) { return value.isString() && value.asString() == "yes"; }

std::string TextMember(const Json::Value& object, const char* key) {
  if (!object.isObject()) return std::string();
  const Json::Value& value = object[key];
  return value.isString() ? value.asString() : std::string();
}

// Ranges the fallback-address bank draws from (documentation ranges: nothing draws from the
// bank yet).
const std::vector<std::string>& FallbackRanges() {
  static const std::vector<std::string> ranges = {"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"};
  return ranges;
}

constexpr int32_t kConnectionResetDelayMs = 10000;

}  // namespace

BrevantoNetworkManager* ServerRequest::network_manager_ = nullptr;
std::atomic<RequestNetworkSource*> ServerRequest::request_network_source_{nullptr};
std::atomic<bool> ServerRequest::use_network_manager_{false};

ServerRequest::ServerRequest() : ip_bank_(std::make_unique<IPBank>(FallbackRanges())) {}

ServerRequest::~ServerRequest() {
  if (!stopping_.load()) StopThreads();
  // Results still queued on "main" must not reach a client that is half gone; the threads
  // are stopped, so none comes after this.
  if (ServiceEngine* engine = engine_.load()) engine->ClearFromMainThread(this, rtc::MQID_ANY);
}

bool ServerRequest::GetRequestNetworks(std::vector<RequestHelper::InterfaceEntry>& networks, bool allow_ipv6) {
  RequestNetworkSource* source = request_network_source_.load();
  if (source) {
    source->GetRequestNetworks(networks, allow_ipv6);
    return true;
  }
  // The engine hands in no source of its own: its adapter manager is the source when the
  // host asked for it. Off the manager's thread it answers from its last snapshot, under its
  // own lock.
  if (!network_manager_ || !use_network_manager_.load()) return false;
  network_manager_->GetRequestNetworks(networks, allow_ipv6);
  return true;
}

// ---- Threads.

void ServerRequest::Initialize() {
  if (stopping_.load()) return;
  ServiceClientSettings::Load().Apply();
  CreateRequestThread(request_thread_, "web-req-0");
  CreateRequestThread(secondary_request_thread_, "web-req-1");
  RestoreActivationCodeRequest();
}

void ServerRequest::CreateRequestThread(std::unique_ptr<rtc::Thread>& thread, const std::string& name) {
  if (thread) return;
  thread = rtc::Thread::Create();
  thread->SetName(name, nullptr);
  thread->Start();
  thread->Post(RTC_FROM_HERE, this, SR_THREAD_CREATED);
}

void ServerRequest::ClearConnectionHandles(bool now) {
  if (stopping_.load()) return;
  for (rtc::Thread* thread : {request_thread_.get(), secondary_request_thread_.get()}) {
    if (!thread) continue;
    thread->Clear(this, SR_RESET_CONNECTION_HANDLES);
    PostToThread(thread, SR_RESET_CONNECTION_HANDLES, nullptr, now ? 0 : kConnectionResetDelayMs);
  }
}

void ServerRequest::ClearPendingMessages() {
  if (request_thread_) request_thread_->Clear(this);
  if (secondary_request_thread_) secondary_request_thread_->Clear(this);
}

void ServerRequest::StopThreads() {
  ClearPendingMessages();
  ClearConnectionHandles(true);
  stopping_.store(true);
  {
    rtc::CritScope lock(&active_requests_lock_);
    for (RequestHelper* request : active_requests_) request->cancel();
  }
  // Stop lets the resets queued above run first, so that each thread drops its connections.
  if (request_thread_) request_thread_->Stop();
  if (secondary_request_thread_) secondary_request_thread_->Stop();
  StopCaptivePortalThread();
}

// ---- Posting.

void ServerRequest::PostResult(uint32_t id, std::unique_ptr<rtc::MessageData> data,
                               const webrtc::Location& posted_from) {
  if (stopping_.load()) {
    RTC_LOG(LS_INFO) << "Stopping, dropping service client result " << id;
    return;
  }
  PostToMain(id, std::move(data), 0, posted_from);
}

void ServerRequest::PostToMain(uint32_t id, std::unique_ptr<rtc::MessageData> data, int32_t delay_ms,
                               const webrtc::Location& posted_from) {
  ServiceEngine* engine = engine_.load();
  if (!engine) return;
  engine->PostToMainThread(posted_from, this, id, std::move(data), delay_ms);
}

void ServerRequest::PostToThread(rtc::Thread* thread, uint32_t id, rtc::MessageData* data, int32_t delay_ms,
                                 const webrtc::Location& posted_from) {
  if (!thread) {
    delete data;
    return;
  }
  if (delay_ms > 0) {
    thread->PostDelayed(posted_from, delay_ms, this, id, data);
  } else {
    thread->Post(posted_from, this, id, data);
  }
}

// ---- Credentials.

void ServerRequest::SetRequestUUID(const std::string& uuid) {
  rtc::CritScope lock(&active_requests_lock_);
  request_uuid_ = uuid;
}

std::string ServerRequest::GetRequestUUID() const {
  rtc::CritScope lock(&active_requests_lock_);
  return request_uuid_;
}

void ServerRequest::SetUsername(const std::string& user_name) {
  rtc::CritScope lock(&state_lock_);
  username_ = user_name;
}

std::string ServerRequest::GetStoredUsername() const {
  rtc::CritScope lock(&state_lock_);
  return username_;
}

void ServerRequest::SetPassword(const std::string& password) {
  rtc::CritScope lock(&state_lock_);
  password_ = password;
  oauth_token_.clear();
}

void ServerRequest::SetOauth(const std::string& token) {
  rtc::CritScope lock(&state_lock_);
  password_.clear();
  oauth_token_ = token;
}

bool ServerRequest::IsUsingOauth() const {
  rtc::CritScope lock(&state_lock_);
  return !oauth_token_.empty();
}

void ServerRequest::ClearCredentials() {
  {
    rtc::CritScope lock(&state_lock_);
    RTC_LOG(LS_INFO) << "Clearing Credentials from serverrequest";
    ClearPendingMessages();
    username_.clear();
    password_.clear();
    oauth_token_.clear();
    ClearCachedDirectory();
    last_server_ = Json::Value();
  }
  SignalDirectory();
  EndActivationCodeRequest();
}

// ---- Directory cache.

bool ServerRequest::IsCachedDirectoryEmpty() const {
  rtc::CritScope lock(&state_lock_);
  return !directory_cache_ || directory_cache_->empty();
}

bool ServerRequest::IsDirectoryRequestRunning() const {
  rtc::CritScope lock(&state_lock_);
  return directory_request_running_;
}

void ServerRequest::SignalDirectory() {
  std::shared_ptr<Json::Value> directory;
  {
    rtc::CritScope lock(&state_lock_);
    directory = directory_cache_;
  }
  SignalDirectoryList(directory);
}

void ServerRequest::SetDirectoryCache(std::shared_ptr<Json::Value> directory) {
  rtc::CritScope lock(&state_lock_);
  directory_cache_ = std::move(directory);
}

void ServerRequest::ClearCachedDirectory() {
  RTC_LOG(LS_INFO) << "Clearing cached directory from serverrequest";
  rtc::CritScope lock(&state_lock_);
  directory_cache_.reset();
  directory_index_.store(0);
}

// ---- Last allocated server.

Json::Value ServerRequest::getLastAllocatedServerJsonObj() const {
  rtc::CritScope lock(&state_lock_);
  return last_server_;
}

std::string ServerRequest::getLastAllocatedServerHostname() const {
  return getServerHost(getLastAllocatedServerJsonObj());
}

std::string ServerRequest::getLastAllocatedServerName() const {
  rtc::CritScope lock(&state_lock_);
  return TextMember(last_server_, "longName");
}

std::string ServerRequest::getLastAllocatedServerId() const {
  rtc::CritScope lock(&state_lock_);
  return TextMember(last_server_, "id");
}

bool ServerRequest::getLastAllocatedServerTorrentSupport() const {
  rtc::CritScope lock(&state_lock_);
  return last_server_.isObject() && IsYes(last_server_["torrent"]);
}

bool ServerRequest::getLastAllocatedServerIsPrivate() const {
  rtc::CritScope lock(&state_lock_);
  return last_server_.isObject() && IsYes(last_server_["private"]);
}

void ServerRequest::SetLastServer(const Json::Value& server) {
  rtc::CritScope lock(&state_lock_);
  last_server_ = server;
}

}  // namespace brevanto
