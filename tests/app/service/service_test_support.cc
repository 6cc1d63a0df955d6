#include "tests/app/service/service_test_support.h"

#include <openssl/evp.h>

#include "app/service/service_client_settings.h"
#include "base/process_paths.h"
#include "base/secret_encryption.h"
#include "base/timefunc.h"
#include "rtc_base/ip_address.h"
#include "settings/settings.h"
#include "support/wait_until.h"
#include "urlfetcher/shareable_curl_multi.h"
#include "urlfetcher/url_fetcher.h"

namespace brevanto_test {

using brevanto::RequestHelper;
using brevanto::ServerRequest;

bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  return WaitUntil(done, std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(2));
}

// ---- RecordingServiceEngine

RecordingServiceEngine::RecordingServiceEngine() : main_(rtc::Thread::Create()) {
  main_->SetName("main", nullptr);
  main_->Start();
}

RecordingServiceEngine::~RecordingServiceEngine() { main_->Stop(); }

void RecordingServiceEngine::SetGatewayUri(const std::string& uri) {
  std::lock_guard<std::mutex> lock(mutex_);
  gateway_uri_ = uri;
}

void RecordingServiceEngine::SetOverrideUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  override_url_ = url;
}

void RecordingServiceEngine::SetUuid(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  uuid_ = uuid;
}

void RecordingServiceEngine::SetForwardPorts(const Json::Value& ports) {
  std::lock_guard<std::mutex> lock(mutex_);
  forward_ports_ = ports;
}

void RecordingServiceEngine::SetDownstreamSubnets(const Json::Value& subnets) {
  std::lock_guard<std::mutex> lock(mutex_);
  downstream_subnets_ = subnets;
}

void RecordingServiceEngine::SetUnreportedStats(const Json::Value& network, const Json::Value& tunnel) {
  std::lock_guard<std::mutex> lock(mutex_);
  network_stats_ = network;
  tunnel_stats_ = tunnel;
}

void RecordingServiceEngine::SetReportingKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  reporting_key_ = key;
}

brevanto::UnreportedStatistics RecordingServiceEngine::getUlpUnreportedStats() {
  std::lock_guard<std::mutex> lock(mutex_);
  brevanto::UnreportedStatistics unreported;
  unreported.network = network_stats_;
  unreported.tunnel = tunnel_stats_;
  unreported.marks = {network_stats_.size(), tunnel_stats_.size()};
  return unreported;
}

std::string RecordingServiceEngine::getReportingKey() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reporting_key_;
}

void RecordingServiceEngine::SetReferrer(const Json::Value& referrer) {
  std::lock_guard<std::mutex> lock(mutex_);
  referrer_ = referrer;
}

Json::Value RecordingServiceEngine::getReferrerJson() {
  std::lock_guard<std::mutex> lock(mutex_);
  return referrer_;
}

void RecordingServiceEngine::SetResidentialProxy(bool use, const std::string& ports) {
  std::lock_guard<std::mutex> lock(mutex_);
  residential_ = use;
  residential_ports_ = ports;
}

void RecordingServiceEngine::SetUpdateTokenResult(bool result) {
  std::lock_guard<std::mutex> lock(mutex_);
  update_token_result_ = result;
}

std::vector<RecordingServiceEngine::Post> RecordingServiceEngine::Posts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return posts_;
}

std::vector<RecordingServiceEngine::EngineMessage> RecordingServiceEngine::EngineMessages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return engine_messages_;
}

std::vector<RecordingServiceEngine::StorageWrite> RecordingServiceEngine::StorageWrites() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return storage_writes_;
}

std::vector<RecordingServiceEngine::TokenUpdate> RecordingServiceEngine::TokenUpdates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return token_updates_;
}

std::shared_ptr<rtc::MessageData> RecordingServiceEngine::WaitForEngineMessage(uint32_t id, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  std::shared_ptr<rtc::MessageData> found;
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const EngineMessage& message : engine_messages_) {
      if (message.id != id) continue;
      found = message.record;
      return true;
    }
    return false;
  });
  return found;
}

void RecordingServiceEngine::PostToMainThread(const webrtc::Location& posted_from, rtc::MessageHandler* handler,
                                              uint32_t id, std::unique_ptr<rtc::MessageData> data, int32_t delay_ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posts_.push_back({handler == nullptr, id, delay_ms});
  }
  rtc::MessageHandler* target = handler ? handler : this;
  if (delay_ms > 0) {
    main_->PostDelayed(posted_from, delay_ms, target, id, data.release());
  } else {
    main_->Post(posted_from, target, id, data.release());
  }
}

void RecordingServiceEngine::ClearFromMainThread(rtc::MessageHandler* handler, uint32_t id) {
  main_->Clear(handler ? handler : this, id);
}

std::string RecordingServiceEngine::GetDirectoryGatewayUri() {
  std::lock_guard<std::mutex> lock(mutex_);
  return gateway_uri_;
}

std::string RecordingServiceEngine::GetDirectoryOverrideUrl() {
  std::lock_guard<std::mutex> lock(mutex_);
  return override_url_;
}

std::string RecordingServiceEngine::getUuid() {
  std::lock_guard<std::mutex> lock(mutex_);
  return uuid_;
}

std::string RecordingServiceEngine::GetOauthRefreshTokenKey() { return "test_oauth_refresh_token"; }

bool RecordingServiceEngine::updateOauthToken(const std::string& token, const std::string& refresh_token) {
  bool result = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    token_updates_.push_back({token, refresh_token});
    result = update_token_result_;
    if (result) storage_[GetOauthRefreshTokenKey()] = refresh_token;
  }
  changed_.notify_all();
  if (result) {
    if (ServerRequest* client = client_.load()) client->SetOauth(token);
  }
  return result;
}

Json::Value RecordingServiceEngine::getRequestedForwardPorts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return forward_ports_;
}

Json::Value RecordingServiceEngine::getRequestedDownstreamSubnets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return downstream_subnets_;
}

bool RecordingServiceEngine::getUseResidentialProxies() {
  std::lock_guard<std::mutex> lock(mutex_);
  return residential_;
}

std::string RecordingServiceEngine::getRequestedResidentialProxyPorts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return residential_ports_;
}

std::string RecordingServiceEngine::getSecureStorage(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = storage_.find(name);
  return found == storage_.end() ? std::string() : found->second;
}

void RecordingServiceEngine::setSecureStorage(const std::string& name, const std::string& value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    storage_writes_.push_back({name, value});
    if (value.empty()) {
      storage_.erase(name);
    } else {
      storage_[name] = value;
    }
  }
  changed_.notify_all();
}

Json::Value RecordingServiceEngine::getSecureStorageObject(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = storage_objects_.find(name);
  return found == storage_objects_.end() ? Json::Value() : found->second;
}

void RecordingServiceEngine::setSecureStorageObject(const std::string& name, const Json::Value& value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    storage_writes_.push_back({name, value.toStyledString()});
    storage_objects_[name] = value;
  }
  changed_.notify_all();
}

void RecordingServiceEngine::OnMessage(rtc::Message* msg) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_messages_.push_back({msg->message_id, std::shared_ptr<rtc::MessageData>(msg->pdata)});
  }
  msg->pdata = nullptr;
  changed_.notify_all();
}

// ---- FakeRequestNetworks

void FakeRequestNetworks::Set(std::vector<RequestHelper::InterfaceEntry> networks) {
  std::lock_guard<std::mutex> lock(mutex_);
  networks_ = std::move(networks);
}

void FakeRequestNetworks::GetRequestNetworks(std::vector<RequestHelper::InterfaceEntry>& networks, bool) {
  std::lock_guard<std::mutex> lock(mutex_);
  networks.insert(networks.end(), networks_.begin(), networks_.end());
}

// ---- ServiceSignalRecorder

namespace {

Json::Value CodeMessage(brevanto::LoginErrorType code, const std::string& message) {
  Json::Value args(Json::objectValue);
  args["code"] = static_cast<int>(code);
  args["message"] = message;
  return args;
}

}  // namespace

Json::Value ServiceSignalRecorder::FlagsJson(const brevanto::ReqestErrorBehaviorFlags& flags) {
  Json::Value json(Json::objectValue);
  json["noFallback"] = flags.noFallback;
  json["noRetry"] = flags.noRetry;
  json["triggerLogout"] = flags.triggerLogout;
  json["extraRetryDelay"] = flags.extraRetryDelay;
  json["clearSavedCredentials"] = flags.clearSavedCredentials;
  return json;
}

Json::Value ServiceSignalRecorder::ConnectDataJson(const brevanto::ServerConnectData* data) {
  Json::Value json(Json::objectValue);
  if (!data) return json;
  auto list = [](const std::vector<rtc::SocketAddress>& addresses) {
    Json::Value out(Json::arrayValue);
    for (const rtc::SocketAddress& address : addresses) {
      out.append(address.hostname().empty()
                     ? address.ToString()
                     : address.hostname() + "@" + address.ipaddr().ToString() + ":" + std::to_string(address.port()));
    }
    return out;
  };
  json["udp"] = list(data->udp_candidates);
  json["udp6"] = list(data->udp_candidates_v6);
  json["tcp"] = list(data->tcp_candidates);
  json["tcp6"] = list(data->tcp_candidates_v6);
  json["ws"] = list(data->https_candidates);
  json["ws6"] = list(data->https_candidates_v6);
  json["tun_ipv6"] = data->tunnel_ipv6.IsNil() ? "" : data->tunnel_ipv6.ToString();
  json["tun_ipv4"] = data->tunnel_ipv4.IsNil() ? "" : data->tunnel_ipv4.ToString();
  json["tun_ipv4_gw"] = data->tunnel_ipv4_gateway.IsNil() ? "" : data->tunnel_ipv4_gateway.ToString();
  json["tun_ipv4_mask"] = data->tunnel_ipv4_mask.IsNil() ? "" : data->tunnel_ipv4_mask.ToString();
  json["token"] = data->token;
  return json;
}

ServiceSignalRecorder::ServiceSignalRecorder(ServerRequest* client, rtc::Thread* main) : main_(main) {
  client->SignalDirectoryList.connect(this, &ServiceSignalRecorder::OnDirectoryList);
  client->SignalUserObjectData.connect(this, &ServiceSignalRecorder::OnUserObjectData);
  client->SignalBrevantoObjectData.connect(this, &ServiceSignalRecorder::OnBrevantoObjectData);
  client->SignalServerAllocating.connect(this, &ServiceSignalRecorder::OnServerAllocating);
  client->SignalUserSuppressedMessageResult.connect(this, &ServiceSignalRecorder::OnUserSuppressedMessageResult);
  client->SignalServerAllocated.connect(this, &ServiceSignalRecorder::OnServerAllocated);
  client->SignalServerAllocationError.connect(this, &ServiceSignalRecorder::OnServerAllocationError);
  client->SignalLoginError.connect(this, &ServiceSignalRecorder::OnLoginError);
  client->SignalLoginSuccess.connect(this, &ServiceSignalRecorder::OnLoginSuccess);
  client->SignalAccountDeleteResult.connect(this, &ServiceSignalRecorder::OnAccountDeleteResult);
  client->SignalAccountCheckResult.connect(this, &ServiceSignalRecorder::OnAccountCheckResult);
  client->SignalAccountCreateResult.connect(this, &ServiceSignalRecorder::OnAccountCreateResult);
  client->SignalDirectoryLocation.connect(this, &ServiceSignalRecorder::OnDirectoryLocation);
  client->SignalUlpNetStatSuccess.connect(this, &ServiceSignalRecorder::OnUlpNetStatSuccess);
  client->SignalServerRequestActive.connect(this, &ServiceSignalRecorder::OnServerRequestActive);
  client->SignalSuccessfulDirectoryURL.connect(this, &ServiceSignalRecorder::OnSuccessfulDirectoryURL);
  client->SignalGeoipComplete.connect(this, &ServiceSignalRecorder::OnGeoipComplete);
  client->SignalDynamicConnectionDataComplete.connect(this, &ServiceSignalRecorder::OnDynamicConnectionDataComplete);
  client->SignalCaptivityResults.connect(this, &ServiceSignalRecorder::OnCaptivityResults);
  client->SignalForcedNag.connect(this, &ServiceSignalRecorder::OnForcedNag);
  client->SignalActivationCodeResult.connect(this, &ServiceSignalRecorder::OnActivationCodeResult);
  client->SignalFeatureFlagsResult.connect(this, &ServiceSignalRecorder::OnFeatureFlagsResult);
  client->SignalTeamSettings.connect(this, &ServiceSignalRecorder::OnTeamSettings);
  client->SignalVendorRemoteSettings.connect(this, &ServiceSignalRecorder::OnVendorRemoteSettings);
  client->SignalRemoteBypassList.connect(this, &ServiceSignalRecorder::OnRemoteBypassList);
  client->SignalLogReportResult.connect(this, &ServiceSignalRecorder::OnLogReportResult);
}

void ServiceSignalRecorder::Record(const std::string& name, Json::Value args) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({name, std::move(args), rtc::Thread::Current() == main_});
  }
  changed_.notify_all();
}

std::vector<ServiceSignalRecorder::Event> ServiceSignalRecorder::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<ServiceSignalRecorder::Event> ServiceSignalRecorder::Named(const std::string& name) const {
  std::vector<Event> named;
  for (const Event& event : Events()) {
    if (event.name == name) named.push_back(event);
  }
  return named;
}

ServiceSignalRecorder::Event ServiceSignalRecorder::WaitFor(const std::string& name, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  Event found;
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const Event& event : events_) {
      if (event.name != name) continue;
      found = event;
      return true;
    }
    return false;
  });
  return found;
}

std::vector<std::string> ServiceSignalRecorder::Names() const {
  std::vector<std::string> names;
  for (const Event& event : Events()) names.push_back(event.name);
  return names;
}

void ServiceSignalRecorder::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

void ServiceSignalRecorder::OnDirectoryList(std::shared_ptr<Json::Value> list) {
  Json::Value args(Json::objectValue);
  args["null_pointer"] = list == nullptr;
  args["list"] = list ? *list : Json::Value();
  Record("DirectoryList", args);
}

void ServiceSignalRecorder::OnUserObjectData(std::string text, bool flag) {
  Json::Value args(Json::objectValue);
  args["text"] = text;
  args["flag"] = flag;
  Record("UserObjectData", args);
}

void ServiceSignalRecorder::OnBrevantoObjectData(std::string text, bool flag) {
  Json::Value args(Json::objectValue);
  args["text"] = text;
  args["flag"] = flag;
  Record("BrevantoObjectData", args);
}

void ServiceSignalRecorder::OnServerAllocating() { Record("ServerAllocating", Json::Value()); }

void ServiceSignalRecorder::OnUserSuppressedMessageResult(Json::Value result) {
  Record("UserSuppressedMessageResult", result);
}

void ServiceSignalRecorder::OnServerAllocated(brevanto::ServerConnectData* data) {
  Record("ServerAllocated", ConnectDataJson(data));
}

void ServiceSignalRecorder::OnServerAllocationError(brevanto::ServerAllocationError error) {
  Json::Value args = CodeMessage(error.error, error.message);
  args["flags"] = FlagsJson(error.flags);
  args["server"] = error.server.name;
  Record("ServerAllocationError", args);
}

void ServiceSignalRecorder::OnLoginError(brevanto::LoginErrorType code, std::string message, std::string user,
                                         brevanto::ReqestErrorBehaviorFlags flags) {
  Json::Value args = CodeMessage(code, message);
  args["user"] = user;
  args["flags"] = FlagsJson(flags);
  Record("LoginError", args);
}

void ServiceSignalRecorder::OnLoginSuccess() { Record("LoginSuccess", Json::Value()); }

void ServiceSignalRecorder::OnAccountDeleteResult(bool deleted, std::string message) {
  Json::Value args(Json::objectValue);
  args["deleted"] = deleted;
  args["message"] = message;
  Record("AccountDeleteResult", args);
}

void ServiceSignalRecorder::OnAccountCheckResult(brevanto::LoginErrorType code, std::string message, std::string type) {
  Json::Value args = CodeMessage(code, message);
  args["type"] = type;
  Record("AccountCheckResult", args);
}

void ServiceSignalRecorder::OnAccountCreateResult(brevanto::LoginErrorType code, std::string message,
                                                  std::string type) {
  Json::Value args = CodeMessage(code, message);
  args["type"] = type;
  Record("AccountCreateResult", args);
}

void ServiceSignalRecorder::OnDirectoryLocation(Json::Value location) { Record("DirectoryLocation", location); }
void ServiceSignalRecorder::OnUlpNetStatSuccess(brevanto::StatisticsMarks reported) {
  Json::Value marks(Json::objectValue);
  marks["network_end"] = Json::UInt64(reported.network_end);
  marks["tunnel_end"] = Json::UInt64(reported.tunnel_end);
  Record("UlpNetStatSuccess", marks);
}
void ServiceSignalRecorder::OnServerRequestActive() { Record("ServerRequestActive", Json::Value()); }
void ServiceSignalRecorder::OnSuccessfulDirectoryURL(std::string url) { Record("SuccessfulDirectoryURL", url); }
void ServiceSignalRecorder::OnGeoipComplete(Json::Value result) { Record("GeoipComplete", result); }
void ServiceSignalRecorder::OnDynamicConnectionDataComplete(Json::Value data) {
  Record("DynamicConnectionDataComplete", data);
}
void ServiceSignalRecorder::OnCaptivityResults(Json::Value results) { Record("CaptivityResults", results); }
void ServiceSignalRecorder::OnForcedNag(std::string text) { Record("ForcedNag", text); }

void ServiceSignalRecorder::OnActivationCodeResult(brevanto::ActivationCodeMsgData* data) {
  Json::Value args = CodeMessage(data ? data->error : brevanto::OK_NO_ERROR, data ? data->message : "");
  args["activation_code"] = data ? data->code : "";
  args["url"] = data ? data->url : "";
  Record("ActivationCodeResult", args);
}

void ServiceSignalRecorder::OnFeatureFlagsResult(Json::Value flags) { Record("FeatureFlagsResult", flags); }
void ServiceSignalRecorder::OnTeamSettings(Json::Value& settings) { Record("TeamSettings", settings); }
void ServiceSignalRecorder::OnVendorRemoteSettings(Json::Value& settings) { Record("VendorRemoteSettings", settings); }
void ServiceSignalRecorder::OnRemoteBypassList(Json::Value list) { Record("RemoteBypassList", list); }

void ServiceSignalRecorder::OnLogReportResult(brevanto::LoginErrorType code, std::string message, std::string ticket) {
  Json::Value args = CodeMessage(code, message);
  args["ticket"] = ticket;
  Record("LogReportResult", args);
}

// ---- Fixture

namespace {

std::string Base64Url(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace

void ServiceClientFixture::SetUp() {
  clock_ = std::make_unique<rtc::ScopedFakeClock>(1000000, rtc::TimeUTCMillis());
  brevanto::setCryptoKeyFolder(SharedKeyFolder());
  setPersistentDataPath(dir_.path().c_str());
  setTemporaryDataPath(dir_.path().c_str());
  brevanto::settings::Instance(dir_.File("settings.txt"));

  fake_ = std::make_unique<FakeService>(dir_.path());
  ASSERT_TRUE(fake_->ok());
  ASSERT_TRUE(fake_->WriteCaBundle(dir_.path()));
  setResourcePath(dir_.path().c_str());
  ListenerOptions service;
  service.name = "service";
  service.cert_names = {"localhost"};
  service.cert_addresses = {"127.0.0.1"};
  port_ = fake_->AddListener(service);
  ASSERT_NE(port_, 0) << fake_->error();
  ListenerOptions doh;
  doh.name = "doh";
  doh.cert_names = {"doh.fake.test"};
  doh_port_ = fake_->AddListener(doh);
  ASSERT_NE(doh_port_, 0) << fake_->error();
  fake_->SetDnsAddress("localhost", "127.0.0.1");
  {
    brevanto::settings* store = brevanto::settings::Instance();
    rtc::CritScope lock(&store->_lock);
    Json::Value& object = (*store)[brevanto::service_client_keys::SERVICE_CLIENT];
    object = Json::Value(Json::objectValue);
    Json::Value& resolver = object[brevanto::service_client_keys::DOH_RESOLVER];
    resolver["host"] = "doh.fake.test";
    resolver["port"] = doh_port_;
    resolver["ipv4"].append("127.0.0.1");
  }
  brevanto::URLFetcher::DoHCache::getInstance().ResetForTesting();

  RequestHelper::InterfaceEntry loopback;
  loopback.name = "lo";
  loopback.address = "127.0.0.1";
  loopback.type = rtc::ADAPTER_TYPE_ETHERNET;
  networks_.Set({loopback});
  ServerRequest::SetRequestNetworkSource(&networks_);

  engine_ = std::make_unique<RecordingServiceEngine>();
  engine_->SetOverrideUrl(ServiceHost());
  engine_->SetUuid("5b1e2c9a-0000-4000-8000-00000000d1ce");
  client_ = std::make_unique<ServerRequest>();
  client_->SetEngine(engine_.get());
  engine_->SetClient(client_.get());
  signals_ = std::make_unique<ServiceSignalRecorder>(client_.get(), engine_->main());
  log_ = std::make_unique<LogCapture>();
  engine_->OnMain([this] { client_->Initialize(); });
}

void ServiceClientFixture::TearDown() {
  if (client_ && engine_) engine_->OnMain([this] { client_->StopThreads(); });
  if (fake_) fake_->Stop();
  signals_.reset();
  client_.reset();
  engine_.reset();
  ServerRequest::SetRequestNetworkSource(nullptr);
  fake_.reset();
  brevanto::URLFetcher::setDohResolver(brevanto::URLFetcher::defaultDohResolver());
  brevanto::URLFetcher::setAllowUnverifiedSelfHostedServers(false);
  brevanto::URLFetcher::DoHCache::getInstance().ResetForTesting();
  brevanto::settings::overrideSaveHandler(brevanto::settings::SaveHandler());
  brevanto::settings::Deinit();
  setPersistentDataPath("");
  setTemporaryDataPath("");
  setResourcePath("");
  log_.reset();
  clock_.reset();
}

std::string ServiceClientFixture::ServiceHost() const { return "localhost:" + std::to_string(port_); }

Json::Value ServiceClientFixture::FakeServerEntry() const {
  Json::Value server(Json::objectValue);
  server["id"] = "fake-1";
  server["hostName"] = "localhost";
  server["longName"] = "Fake Server 1";
  server["country"] = "DE";
  server["city"] = "Fake_City";
  server["num"] = "1";
  server["publicIP"].append("127.0.0.1");
  server["apiPort"] = port_;
  server["selfHosted"] = "no";
  server["private"] = "no";
  return server;
}

void ServiceClientFixture::CacheDirectory() {
  auto directory = std::make_shared<Json::Value>(Json::arrayValue);
  directory->append(FakeServerEntry());
  client_->SetDirectoryCache(directory);
}

void ServiceClientFixture::UsePassword(const std::string& user, const std::string& password) {
  engine_->OnMain([&] {
    client_->SetUsername(user);
    client_->SetPassword(password);
  });
}

void ServiceClientFixture::UseToken(const std::string& token) {
  engine_->OnMain([&] { client_->SetOauth(token); });
}

std::string ServiceClientFixture::TokenExpiringIn(int64_t seconds) const {
  // "??????" makes the URL-safe alphabet's "_" appear early in the middle part, so that a
  // decoder of the standard alphabet alone would stop before "exp".
  const std::string payload = R"({"sub":"??????","exp":)" + std::to_string(brevanto::TimeUTCSeconds() + seconds) + "}";
  return Base64Url(R"({"alg":"none","typ":"JWT"})") + "." + Base64Url(payload) + ".c2lnbmF0dXJl";
}

void ServiceClientFixture::RequestDirectory(bool force) {
  engine_->OnMain([&] { client_->RequestDirectoryList(force); });
}

void ServiceClientFixture::Allocate(const Json::Value& server) {
  engine_->OnMain([&] { client_->AllocateServer(server); });
}

void ServiceClientFixture::Advance(int64_t ms) {
  clock_->AdvanceTimeMillis(ms);
  engine_->Flush();
}

}  // namespace brevanto_test
