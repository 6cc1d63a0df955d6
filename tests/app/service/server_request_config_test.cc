// How the service client builds its requests: directory hosts and their pinned addresses,
// server entries, authentication, the reading of error answers and the version tag.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <functional>
#include <string>
#include <vector>

#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "app/service/service_client_settings.h"
#include "base/build_version.h"
#include "base/test_env.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "tests/app/service/service_test_support.h"
#include "urlfetcher/url_fetcher.h"

namespace brevanto {
namespace {

using brevanto_test::ServiceClientFixture;
using brevanto_test::WaitUntil;

const std::string kLoginPath = std::string("/api/v1/users/login/") + BUILD_VERSION;

// A fetcher whose configuration the test reads back.
class InspectedFetcher : public URLFetcher {
 public:
  const std::vector<std::string>& urls() const { return urls_; }
  Mode mode() const { return mode_; }
  int64_t timeout() const { return timeout_; }
  int64_t per_request_timeout() const { return perRequestTimeout_; }
  bool doh() const { return doh_; }
  bool post() const { return post_; }
  bool put() const { return put_; }
  SupportedAuth auth_type() const { return authType_; }
  const std::string& auth_value() const { return authValue_; }
  const std::vector<InterfaceEntry>& interfaces() const { return interfaces_; }
  bool accept_self_signed() const { return acceptSelfSigned_; }
  bool attempt_dns() const { return attemptDns_; }
  const std::string& tag() const { return tag_; }
  const Json::Value& request_json() const { return requestJson_; }
  const std::string& label() const { return requestLabel_; }
  // "host:port=addresses" of both maps.
  std::vector<std::string> Pins() const {
    std::vector<std::string> pins;
    for (const AddressMap* map : {&ipv4Mappings(), &ipv6Mappings()}) {
      for (const auto& [key, addresses] : *map) {
        pins.push_back(key.first + ":" + std::to_string(key.second) + "=" + addresses);
      }
    }
    return pins;
  }
};

Json::Value Texts(std::initializer_list<const char*> texts) {
  Json::Value array(Json::arrayValue);
  for (const char* text : texts) array.append(text);
  return array;
}

class RequestConfigTest : public ServiceClientFixture {
 protected:
  void SetRemote(const Json::Value& values, bool enabled = false) {
    engine_->remote().SetDefaults(values, false);
    engine_->remote().SetEnabled(enabled);
  }
  void SetSetting(const std::function<void(settings&)>& change) {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    change(*store);
  }
};

TEST_F(RequestConfigTest, DirectoryHostsComeFromTheGatewayTheOverrideOrTheRemoteConfiguration) {
  struct Case {
    const char* what;
    std::string gateway;
    std::string override_url;
    Json::Value remote;
    int count;
    // Host and URL at index 0, 1, 5 and -1.
    std::vector<std::string> hosts;
    std::vector<std::string> urls;
    bool production;
  };
  Json::Value three(Json::objectValue);
  three["directory_urls"] = Texts({"a.fake.test", "b.fake.test", "c.fake.test"});
  three["directory_url"] = "single.fake.test";
  Json::Value single(Json::objectValue);
  single["directory_url"] = "single.fake.test";
  const std::vector<Case> cases = {
      {"gateway",
       "https://gw.fake.test/base/",
       "",
       three,
       1,
       {"a.fake.test", "b.fake.test", "a.fake.test", "a.fake.test"},
       {"https://gw.fake.test/base/", "https://gw.fake.test/base/", "https://gw.fake.test/base/",
        "https://gw.fake.test/base/"},
       false},
      {"override",
       "",
       "dir.fake.test",
       three,
       1,
       {"dir.fake.test", "dir.fake.test", "dir.fake.test", "dir.fake.test"},
       {"https://dir.fake.test", "https://dir.fake.test", "https://dir.fake.test", "https://dir.fake.test"},
       false},
      {"remote list, out-of-range indexes take the first",
       "",
       "",
       three,
       3,
       {"a.fake.test", "b.fake.test", "a.fake.test", "a.fake.test"},
       {"https://a.fake.test", "https://b.fake.test", "https://a.fake.test", "https://a.fake.test"},
       true},
      {"remote single host",
       "",
       "",
       single,
       0,
       {"single.fake.test", "single.fake.test", "single.fake.test", "single.fake.test"},
       {"https://single.fake.test", "https://single.fake.test", "https://single.fake.test", "https://single.fake.test"},
       true},
      {"nothing", "", "", Json::Value(), 0, {"", "", "", ""}, {"", "", "", ""}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine_->SetGatewayUri(c.gateway);
    engine_->SetOverrideUrl(c.override_url);
    SetRemote(c.remote);
    EXPECT_EQ(client_->getNumDirectoryUrls(), c.count);
    const int indexes[] = {0, 1, 5, -1};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(client_->getDirectoryHostname(indexes[i]), c.hosts[i]) << indexes[i];
      EXPECT_EQ(client_->getDirectoryUrl(indexes[i]), c.urls[i]) << indexes[i];
    }
    EXPECT_EQ(client_->isDirectoryProduction(), c.production);
  }

  ServerRequest without_engine;
  EXPECT_EQ(without_engine.getNumDirectoryUrls(), 0);
  EXPECT_EQ(without_engine.getDirectoryHostname(0), "");
  EXPECT_TRUE(without_engine.isDirectoryProduction());
}

TEST_F(RequestConfigTest, ADirectoryRequestGoesToEveryHostWithOneSlashBeforeThePath) {
  SetSetting([](settings& store) { store[brevantosettings::SUCCESSFUL_DIR_IP]["a.fake.test"] = "192.0.2.20"; });
  struct Case {
    const char* what;
    std::string gateway;
    Json::Value remote;
    std::vector<std::string> urls;
    std::vector<std::string> pins;
  };
  Json::Value hosts(Json::objectValue);
  hosts["directory_urls"] = Texts({"a.fake.test", "b.fake.test/"});
  const std::vector<Case> cases = {
      {"gateway: one URL, no pinning",
       "https://gw.fake.test/base/",
       hosts,
       {"https://gw.fake.test/base" + kLoginPath},
       {}},
      {"host list",
       "",
       hosts,
       {"https://a.fake.test" + kLoginPath, "https://b.fake.test" + kLoginPath},
       {"a.fake.test:443=192.0.2.20"}},
  };
  engine_->SetOverrideUrl("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine_->SetGatewayUri(c.gateway);
    SetRemote(c.remote);
    InspectedFetcher fetcher;
    ServerRequest::RequestData data;
    client_->ConfigureDirectoryRequest(&fetcher, kLoginPath, "Directory Request", nullptr, &data, ServerRequest::GET,
                                       "", ServerRequest::NO_AUTH, false);
    EXPECT_EQ(fetcher.urls(), c.urls);
    EXPECT_EQ(fetcher.Pins(), c.pins);
    EXPECT_TRUE(fetcher.doh());
    EXPECT_EQ(fetcher.tag(), "Directory Request");
  }
  // With a gateway no address is pinned, even one that is known.
  engine_->SetGatewayUri("https://gw.fake.test/base/");
  EXPECT_EQ(client_->getDirectoryIp(0), "");
  EXPECT_EQ(client_->getDirectoryIpv6(0), "");
}

TEST_F(RequestConfigTest, ADirectoryRequestTakesTheBodyMethodNetworksAndShortTimeouts) {
  UsePassword("stored@fake.test", "pw");
  RequestHelper::InterfaceEntry wifi;
  wifi.name = "wlan0";
  wifi.address = "192.0.2.30";
  ServerRequest::RequestData data({wifi});
  Json::Value body(Json::objectValue);
  body["a"] = 1;
  struct Case {
    ServerRequest::RequestType type;
    bool short_timeouts;
    std::string user_name;
    bool post;
    bool put;
    Mode mode;
    int64_t timeout;
    int64_t per_request;
    std::string label;
  };
  const std::vector<Case> cases = {
      {ServerRequest::POST, true, "", true, false, MODE_SEQUENTIAL, 30, 10, "stored@fake.test"},
      {ServerRequest::PUT, false, "given@fake.test", true, true, MODE_TIERED, 20, 0, "given@fake.test"},
  };
  for (const Case& c : cases) {
    InspectedFetcher fetcher;
    client_->ConfigureDirectoryRequest(&fetcher, "/x", "T", &body, &data, c.type, c.user_name, ServerRequest::NO_AUTH,
                                       c.short_timeouts);
    EXPECT_EQ(fetcher.request_json(), body);
    EXPECT_EQ(fetcher.label(), c.label);
    EXPECT_EQ(fetcher.post(), c.post);
    EXPECT_EQ(fetcher.put(), c.put);
    EXPECT_EQ(fetcher.mode(), c.mode);
    EXPECT_EQ(fetcher.timeout(), c.timeout);
    EXPECT_EQ(fetcher.per_request_timeout(), c.per_request);
    ASSERT_EQ(fetcher.interfaces().size(), 1u);
    EXPECT_EQ(fetcher.interfaces()[0], wifi);
  }
}

TEST_F(RequestConfigTest, TheDirectoryHostIsPinnedToItsBestKnownAddress) {
  const std::string host = "pin.fake.test";
  engine_->SetOverrideUrl("");
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::vector<std::string> pins;
  };
  const std::vector<Case> cases = {
      {"nothing known", [] {}, {}},
      {"remote addresses only while remote configuration is on",
       [&] {
         Json::Value remote(Json::objectValue);
         remote["directory_urls"] = Texts({host.c_str()});
         remote["directory_ips"] = Texts({"192.0.2.41"});
         SetRemote(remote, true);
       },
       {"pin.fake.test:443=192.0.2.41"}},
      {"the default host's fallback comes before them",
       [&] {
         SetSetting([&](settings& store) {
           store[service_client_keys::SERVICE_CLIENT][service_client_keys::DIRECTORY_HOST] = host;
           store[service_client_keys::SERVICE_CLIENT][service_client_keys::DIRECTORY_FALLBACK_IP] = "192.0.2.42";
         });
       },
       {"pin.fake.test:443=192.0.2.42"}},
      {"the last good addresses come first",
       [&] {
         SetSetting([&](settings& store) {
           store[brevantosettings::SUCCESSFUL_DIR_IP][host] = "192.0.2.43";
           store[brevantosettings::SUCCESSFUL_DIR_IP]["IPV6"][host] = "2001:db8::43";
         });
       },
       {"pin.fake.test:443=192.0.2.43", "pin.fake.test:443=2001:db8::43"}},
  };
  Json::Value remote(Json::objectValue);
  remote["directory_urls"] = Texts({host.c_str()});
  remote["directory_ips"] = Texts({"192.0.2.41"});
  SetRemote(remote, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    InspectedFetcher fetcher;
    client_->setDirectoryIp(&fetcher, 0);
    EXPECT_EQ(fetcher.Pins(), c.pins);
    if (!c.pins.empty()) {
      EXPECT_TRUE(fetcher.attempt_dns());
    }
  }

  // The DNS-over-HTTPS test switch turns pinning off.
  TestEnv::Instance().dohDebug = true;
  InspectedFetcher fetcher;
  client_->setDirectoryIp(&fetcher, 0);
  TestEnv::Instance().dohDebug = false;
  EXPECT_TRUE(fetcher.Pins().empty());
}

TEST_F(RequestConfigTest, ServerEntriesGiveHostPortUrlAndPinnedAddresses) {
  Json::Value plain(Json::objectValue);
  plain["hostName"] = "srv.fake.test";
  plain["publicIP"] = Texts({"2001:db8::9", "192.0.2.9", "192.0.2.10"});
  plain["apiPort"] = 8443;
  Json::Value self_hosted = plain;
  self_hosted["selfHosted"] = "yes";
  Json::Value self_hosted_v6 = self_hosted;
  self_hosted_v6["publicIP"] = Texts({"2001:db8::9"});
  Json::Value gateway = plain;
  gateway["apiGatewayURI"] = "https://gw.fake.test/srv";
  Json::Value not_yes = plain;
  not_yes["selfHosted"] = true;
  not_yes.removeMember("apiPort");
  struct Case {
    const char* what;
    Json::Value server;
    std::string host;
    std::string url;
    bool doh;
    bool self_signed;
    std::vector<std::string> pins;
  };
  const std::vector<Case> cases = {
      {"plain",
       plain,
       "srv.fake.test",
       "https://srv.fake.test:8443/api/create",
       false,
       false,
       {"srv.fake.test:8443=192.0.2.9", "srv.fake.test:8443=2001:db8::9"}},
      {"self-hosted", self_hosted, "192.0.2.9", "https://192.0.2.9:8443/api/create", false, true, {}},
      {"self-hosted with IPv6 only",
       self_hosted_v6,
       "[2001:db8::9]",
       "https://[2001:db8::9]:8443/api/create",
       false,
       true,
       {}},
      {"behind a gateway", gateway, "srv.fake.test", "https://gw.fake.test/srv/api/create", true, false, {}},
      {"a boolean is not yes; no port is 443",
       not_yes,
       "srv.fake.test",
       "https://srv.fake.test:443/api/create",
       false,
       false,
       {"srv.fake.test:443=192.0.2.9", "srv.fake.test:443=2001:db8::9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ServerRequest::getServerHost(c.server), c.host);
    InspectedFetcher fetcher;
    client_->ConfigureSSRequest(&fetcher, c.server, "/api/create", "Allocate Request", nullptr, nullptr,
                                ServerRequest::POST, "", ServerRequest::NO_AUTH, false);
    EXPECT_EQ(fetcher.urls(), std::vector<std::string>{c.url});
    EXPECT_EQ(fetcher.doh(), c.doh);
    EXPECT_EQ(fetcher.accept_self_signed(), c.self_signed);
    EXPECT_EQ(fetcher.Pins(), c.pins);
    if (!c.pins.empty()) {
      EXPECT_FALSE(fetcher.attempt_dns());
    }
  }
  // The walk starts at the index given and does not wrap.
  EXPECT_EQ(ServerRequest::getServerIP(plain, AF_INET, 2), "192.0.2.10");
  EXPECT_EQ(ServerRequest::getServerIP(plain, AF_INET6, 1), "");
  EXPECT_EQ(ServerRequest::getServerIP(plain, AF_INET6, 7), "2001:db8::9");
}

TEST_F(RequestConfigTest, AuthenticationFollowsTheSourceAndTheStoredCredentials) {
  struct Case {
    const char* what;
    ServerRequest::AuthSourceType auth;
    std::string token;
    std::string user;
    std::string password;
    bool service_account;
    SupportedAuth type;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"service, token", ServerRequest::SERVICE_AUTH, "tok", "", "", true, AUTH_OAUTH, "tok"},
      {"service, no token, no account", ServerRequest::SERVICE_AUTH, "", "u", "p", false, AUTH_NONE, ""},
      {"service, no token, account", ServerRequest::SERVICE_AUTH, "", "u", "p", true, AUTH_BASIC, "svcuser:svcpass"},
      {"user, token", ServerRequest::USER_AUTH, "tok", "", "", false, AUTH_OAUTH, "tok"},
      {"user, password", ServerRequest::USER_AUTH, "", "u", "p", true, AUTH_BASIC, "u:p"},
      {"user, no password", ServerRequest::USER_AUTH, "", "u", "", true, AUTH_NONE, ""},
      {"none", ServerRequest::NO_AUTH, "tok", "u", "p", true, AUTH_NONE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetSetting([](settings& store) {
      store[service_client_keys::SERVICE_CLIENT].removeMember(service_client_keys::SERVICE_ACCOUNT);
    });
    if (c.service_account) {
      ASSERT_TRUE(ServiceClientSettings::WriteServiceAccount("svcuser", "svcpass"));
    }
    UsePassword(c.user, c.password);
    if (!c.token.empty()) UseToken(c.token);
    InspectedFetcher fetcher;
    client_->ConfigureAuth(&fetcher, c.auth);
    EXPECT_EQ(fetcher.auth_type(), c.type);
    EXPECT_EQ(fetcher.auth_value(), c.value);
  }
  // The account is kept enciphered.
  const Json::Value stored =
      settings::Instance()->groupMember(service_client_keys::SERVICE_CLIENT, service_client_keys::SERVICE_ACCOUNT);
  ASSERT_TRUE(stored.isObject());
  EXPECT_EQ(stored.toStyledString().find("svcpass"), std::string::npos);
  EXPECT_EQ(stored.toStyledString().find("svcuser"), std::string::npos);
}

TEST_F(RequestConfigTest, TheServiceAccountSignsASignInOnlyOnceItIsSet) {
  UsePassword("user@fake.test", "pw");
  RequestDirectory(true);
  ASSERT_TRUE(signals_->WaitFor("LoginSuccess").name == "LoginSuccess");
  ASSERT_TRUE(ServiceClientSettings::WriteServiceAccount("svcuser", "svcpass"));
  signals_->Clear();
  RequestDirectory(true);
  ASSERT_TRUE(signals_->WaitFor("LoginSuccess").name == "LoginSuccess");
  const auto logins = fake_->RequestsTo("/api/v1/users/login/*");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_FALSE(logins[0].HasHeader("Authorization"));
  EXPECT_EQ(logins[1].Header("Authorization"), "Basic c3ZjdXNlcjpzdmNwYXNz");
  EXPECT_FALSE(log_->Contains("svcpass"));
}

TEST_F(RequestConfigTest, ErrorHintsOverwriteOnlyWhatTheyCarryAsTheRightKind) {
  struct Case {
    const char* what;
    Json::Value answer;
    LoginErrorType code;
    Json::Value flags;
  };
  auto answer = [](const std::string& json) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    reader->parse(json.data(), json.data() + json.size(), &value, nullptr);
    return value;
  };
  auto flags = [](bool no_fallback, bool no_retry, bool logout, bool delay, bool clear) {
    ReqestErrorBehaviorFlags f;
    f.noFallback = no_fallback;
    f.noRetry = no_retry;
    f.triggerLogout = logout;
    f.extraRetryDelay = delay;
    f.clearSavedCredentials = clear;
    return brevanto_test::ServiceSignalRecorder::FlagsJson(f);
  };
  // Every case starts from code SERVER_ERROR and extraRetryDelay set.
  const std::vector<Case> cases = {
      {"no hints", answer(R"({"error":"x"})"), SERVER_ERROR, flags(false, false, false, true, false)},
      {"not an object", answer(R"([1])"), SERVER_ERROR, flags(false, false, false, true, false)},
      {"all flags",
       answer(R"({"errorBehaviorHints":{"noFallback":true,"noRetry":true,"triggerLogout":true,)"
              R"("extraRetryDelay":false,"clearSavedCredentials":true}})"),
       SERVER_ERROR, flags(true, true, true, false, true)},
      {"a text is no flag", answer(R"({"errorBehaviorHints":{"noRetry":"true"}})"), SERVER_ERROR,
       flags(false, false, false, true, false)},
      {"a known type", answer(R"({"errorBehaviorHints":{"errorType":"RATELIMITED_ERROR"}})"), RATELIMITED_ERROR,
       flags(false, false, false, true, false)},
      {"an unknown type", answer(R"({"errorBehaviorHints":{"errorType":"LOCK_TEAM"}})"), SERVER_ERROR,
       flags(false, false, false, true, false)},
      {"the type outside the hints", answer(R"({"errorType":"DEVICE_LIMIT","errorBehaviorHints":{}})"), SERVER_ERROR,
       flags(false, false, false, true, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoginErrorType code = SERVER_ERROR;
    ReqestErrorBehaviorFlags parsed;
    parsed.extraRetryDelay = true;
    ServerRequest::parseServerErrorBehaviorHints(c.answer, parsed, code);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(brevanto_test::ServiceSignalRecorder::FlagsJson(parsed), c.flags);
  }

  struct Text {
    Json::Value answer;
    std::string text;
  };
  for (const Text& t : {Text{answer(R"({"error":"e","message":"m"})"), "e"}, Text{answer(R"({"message":"m"})"), "m"},
                        Text{answer(R"({"error":5,"message":"m"})"), "m"}, Text{answer(R"({"error":5})"), "fallback"},
                        Text{answer(R"("e")"), "fallback"}}) {
    EXPECT_EQ(ServerRequest::retreiveErrorMessage(t.answer, "fallback"), t.text) << t.answer.toStyledString();
  }
}

TEST_F(RequestConfigTest, TheVersionTagNamesADeveloperImageOnlyOutsideProduction) {
  struct Case {
    const char* what;
    std::string override_url;
    Json::Value image;
    std::string with_image;
    std::string without_image;
  };
  const std::vector<Case> cases = {
      {"production", "", "img-1", BUILD_VERSION, BUILD_VERSION},
      {"override with an image", "dir.fake.test", "img-1", "img-1", "latest"},
      {"override, the image named version", "dir.fake.test", "version", BUILD_VERSION, BUILD_VERSION},
      {"override, an empty image", "dir.fake.test", "", BUILD_VERSION, BUILD_VERSION},
      {"override, no image", "dir.fake.test", Json::Value(), BUILD_VERSION, BUILD_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine_->SetOverrideUrl(c.override_url);
    SetSetting(
        [&](settings& store) { store[brevantosettings::DEV_SETTINGS][brevantosettings::DEV_REQUEST_IMAGE] = c.image; });
    EXPECT_EQ(client_->getVersionTag(true), c.with_image);
    EXPECT_EQ(client_->getVersionTag(false), c.without_image);
  }
}

TEST_F(RequestConfigTest, EveryRequestCarriesTheConnectionAttemptOnceItIsSet) {
  UseToken(TokenExpiringIn(100));
  engine_->setSecureStorage(engine_->GetOauthRefreshTokenKey(), "stored-refresh-token");
  RequestDirectory(true);
  ASSERT_EQ(signals_->WaitFor("LoginSuccess").name, "LoginSuccess");
  for (const auto& request : fake_->Requests()) {
    if (request.path != "/dns-query") {
      EXPECT_FALSE(request.HasHeader("X-Quindlevar-Connection-Attempt-GUID")) << request.path;
    }
  }

  fake_->ClearRecord();
  signals_->Clear();
  engine_->OnMain([&] { client_->SetRequestUUID("attempt-7"); });
  UseToken(TokenExpiringIn(100));
  RequestDirectory(true);
  ASSERT_EQ(signals_->WaitFor("LoginSuccess").name, "LoginSuccess");
  CacheDirectory();
  Allocate(FakeServerEntry());
  ASSERT_EQ(signals_->WaitFor("ServerAllocated").name, "ServerAllocated");
  std::vector<std::string> paths;
  for (const auto& request : fake_->Requests()) {
    if (request.path == "/dns-query") continue;
    paths.push_back(request.path);
    EXPECT_EQ(request.Headers("X-Quindlevar-Connection-Attempt-GUID"), std::vector<std::string>{"attempt-7"})
        << request.path;
  }
  // The token close to its expiry was refreshed once, before the sign-in.
  const std::vector<std::string> expected = {"/api/v1/devices/refresh", kLoginPath, "/api/create"};
  EXPECT_EQ(paths, expected);
}

}  // namespace
}  // namespace brevanto
