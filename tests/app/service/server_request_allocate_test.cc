// Server allocation against the fake service's "/api/create".

#include <gtest/gtest.h>
#include <json/writer.h>

#include <string>
#include <vector>

#include "app/service/server_request.h"
#include "base/build_version.h"
#include "tests/app/service/service_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::FakeAnswer;
using brevanto_test::Refusal;
using brevanto_test::ServiceClientFixture;
using brevanto_test::ServiceSignalRecorder;
using brevanto_test::WaitUntil;

constexpr char kCreateRoute[] = "/api/create";

Json::Value Flags(bool no_fallback, bool no_retry, bool logout, bool delay) {
  ReqestErrorBehaviorFlags flags;
  flags.noFallback = no_fallback;
  flags.noRetry = no_retry;
  flags.triggerLogout = logout;
  flags.extraRetryDelay = delay;
  return ServiceSignalRecorder::FlagsJson(flags);
}

Json::Value Object(const char* key, const Json::Value& value) {
  Json::Value object(Json::objectValue);
  object[key] = value;
  return object;
}

Json::Value Array(std::initializer_list<const char*> texts) {
  Json::Value array(Json::arrayValue);
  for (const char* text : texts) array.append(text);
  return array;
}

Json::Value PortMap(const char* port) {
  Json::Value mapping(Json::arrayValue);
  mapping.append(Object("HostPort", port));
  return mapping;
}

// An answer as a server gives it.
Json::Value Allocation() {
  Json::Value answer(Json::objectValue);
  answer["token"] = "session-token-1";
  answer["ports"]["9331/udp"] = PortMap("40001");
  answer["ports"]["9331/tcp"] = PortMap("40002");
  answer["ipAddress"] = Array({"192.0.2.7", "192.0.2.8"});
  answer["host"] = "srv.fake.test";
  answer["tun_ipv4"] = "10.202.0.2";
  answer["tun_ipv4_gw"] = "10.202.0.1";
  answer["tun_ipv4_mask"] = "255.255.255.0";
  answer["GlobalIPv6Address"] = "2001:db8::5";
  return answer;
}

class AllocateTest : public ServiceClientFixture {
 protected:
  void SetUp() override {
    ServiceClientFixture::SetUp();
    UsePassword("user@fake.test", "pw");
    CacheDirectory();
  }
  // Allocates and waits for the outcome; the name of the signal that ended it.
  std::string AllocateAndWait(const Json::Value& server) {
    signals_->Clear();
    Allocate(server);
    const bool ended =
        WaitUntil([&] { return signals_->Count("ServerAllocated") + signals_->Count("ServerAllocationError") > 0; });
    engine_->Flush();
    if (!ended) return "timeout";
    return signals_->Count("ServerAllocated") > 0 ? "ServerAllocated" : "ServerAllocationError";
  }
  std::vector<brevanto_test::RecordedRequest> Creates() const { return fake_->RequestsTo(kCreateRoute); }
};

TEST_F(AllocateTest, TheAnswerGivesTheCandidatesTunnelAddressesAndToken) {
  struct Case {
    const char* what;
    Json::Value answer;
    // Members of the result that differ from `full` below.
    std::function<void(Json::Value&)> expect;
  };
  Json::Value full(Json::objectValue);
  full["udp"] = Array({"192.0.2.7:40001", "192.0.2.8:40001"});
  full["tcp"] = Array({"192.0.2.7:40002", "192.0.2.8:40002"});
  full["ws"] = Array({"srv.fake.test@192.0.2.7:443", "srv.fake.test@192.0.2.8:443"});
  full["udp6"] = Array({"[2001:db8::5]:9331"});
  full["tcp6"] = Array({"[2001:db8::5]:9331"});
  full["ws6"] = Array({"srv.fake.test@2001:db8::5:443"});
  full["tun_ipv6"] = "2001:db8::1:0:0:5";
  full["tun_ipv4"] = "10.202.0.2";
  full["tun_ipv4_gw"] = "10.202.0.1";
  full["tun_ipv4_mask"] = "255.255.255.0";
  full["token"] = "session-token-1";

  Json::Value no_tcp = Allocation();
  no_tcp["ports"].removeMember("9331/tcp");
  Json::Value no_tun = Allocation();
  no_tun.removeMember("tun_ipv4");
  Json::Value no_ipv6 = Allocation();
  no_ipv6.removeMember("GlobalIPv6Address");
  Json::Value bad_entries = Allocation();
  bad_entries["ipAddress"] = Array({"0.0.0.0", "not-an-address", "192.0.2.9"});
  bad_entries.removeMember("host");
  bad_entries.removeMember("token");
  const std::vector<Case> cases = {
      {"full", Allocation(), [](Json::Value&) {}},
      {"no TCP port: no TCP candidate of either family", no_tcp,
       [](Json::Value& e) {
         e["tcp"] = Json::Value(Json::arrayValue);
         e["tcp6"] = Json::Value(Json::arrayValue);
       }},
      {"gateway and mask need the tunnel address", no_tun,
       [](Json::Value& e) {
         e["tun_ipv4"] = "";
         e["tun_ipv4_gw"] = "";
         e["tun_ipv4_mask"] = "";
       }},
      {"no IPv6", no_ipv6,
       [](Json::Value& e) {
         for (const char* key : {"udp6", "tcp6", "ws6"}) e[key] = Json::Value(Json::arrayValue);
         e["tun_ipv6"] = "";
       }},
      {"bad IPv4 entries are skipped", bad_entries,
       [](Json::Value& e) {
         e["udp"] = Array({"192.0.2.9:40001"});
         e["tcp"] = Array({"192.0.2.9:40002"});
         for (const char* key : {"ws", "ws6"}) e[key] = Json::Value(Json::arrayValue);
         e["token"] = "";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->Enqueue("POST", kCreateRoute, FakeAnswer::Json(200, c.answer));
    ASSERT_EQ(AllocateAndWait(FakeServerEntry()), "ServerAllocated");
    Json::Value expected = full;
    c.expect(expected);
    EXPECT_EQ(signals_->Named("ServerAllocated")[0].args, expected);
    EXPECT_FALSE(client_->IsAllocationRunning());
  }
  EXPECT_EQ(client_->getLastAllocatedServerJsonObj(), FakeServerEntry());
}

TEST_F(AllocateTest, WithoutAUdpCandidateTheAllocationFailsAfterTheAccountDataIsForwarded) {
  Json::Value no_udp_port = Allocation();
  no_udp_port["ports"].removeMember("9331/udp");
  no_udp_port.removeMember("GlobalIPv6Address");
  no_udp_port["brevantoData"]["plan"] = "fake";
  // Texts that are no address gave a candidate without an address, which counted.
  Json::Value no_address = Allocation();
  no_address["ipAddress"] = Array({"", "not-an-address"});
  no_address["GlobalIPv6Address"] = "";
  no_address["brevantoData"]["plan"] = "fake";
  for (const Json::Value& answer : {no_udp_port, no_address}) {
    fake_->Enqueue("POST", kCreateRoute, FakeAnswer::Json(200, answer));
    ASSERT_EQ(AllocateAndWait(FakeServerEntry()), "ServerAllocationError");
    const auto error = signals_->Named("ServerAllocationError")[0];
    EXPECT_EQ(error.args["code"].asInt(), SERVER_ERROR);
    EXPECT_EQ(error.args["message"].asString(), "{{SERVERREQ.ALLOCATE.NOADDR}}");
    const std::vector<std::string> expected = {"ServerRequestActive", "ServerAllocating", "BrevantoObjectData",
                                               "ServerAllocationError"};
    EXPECT_EQ(signals_->Names(), expected);
    for (const auto& event : signals_->Events()) EXPECT_TRUE(event.on_main) << event.name;
  }
}

TEST_F(AllocateTest, EveryStatusGivesItsCodeTextAndFlags) {
  Json::Value hinted = Object("error", "pay first");
  hinted["errorBehaviorHints"]["noRetry"] = true;
  Json::Value region = Object("message", "not here");
  region["errorBehaviorHints"]["errorType"] = "SERVER_REGION";
  struct Case {
    const char* what;
    FakeAnswer answer;
    int code;
    std::string message;
    Json::Value flags;
  };
  // Password sign-in: the refresh after 401 and 410 finds no refresh token, which adds noRetry.
  const std::vector<Case> cases = {
      {"401", FakeAnswer::Json(401, Object("error", "who")), CREDENTIAL_ERROR, "who", Flags(true, true, true, true)},
      {"402 with hints", FakeAnswer::Json(402, hinted), ACCOUNT_ERROR, "pay first", Flags(true, true, false, true)},
      {"403", FakeAnswer::Json(403, Object("error", "no")), ACCOUNT_ERROR, "no", Flags(false, false, false, true)},
      {"409", FakeAnswer::Json(409, Object("error", "busy")), ACCOUNT_ERROR, "busy", Flags(false, false, false, false)},
      {"410", FakeAnswer::Json(410, Object("error", "gone")), TOKEN_EXPIRED_ERROR, "{{SERVERREQ.EXPIREDTOKEN}}",
       Flags(true, true, true, true)},
      {"429", FakeAnswer::Json(429, Object("error", "slow")), RATELIMITED_ERROR, "{{SERVERREQ.RATELIMIT}}",
       Flags(false, false, false, true)},
      {"another 4xx", FakeAnswer::Json(418, Json::Value(Json::objectValue)), ACCOUNT_ERROR, "{{SERVERREQ.BADVALUE}}",
       Flags(true, false, false, false)},
      {"500", FakeAnswer::Json(500, Object("message", "broken")), SERVER_ERROR, "broken",
       Flags(false, false, false, false)},
      {"503 with hints", FakeAnswer::Json(503, region), SERVER_REGION, "not here", Flags(false, false, false, false)},
      {"200 not JSON", FakeAnswer::Text(200, "{\"token\": \"session-token-9\""), SERVER_ERROR, "{{SERVERREQ.BADVALUE}}",
       Flags(false, false, false, false)},
      {"204", FakeAnswer::Text(204, "", ""), NETWORK_ERROR, "{{SERVERREQ.UNKNOWNCODE}}",
       Flags(false, false, false, false)},
      {"no answer", FakeAnswer::Refuse(Refusal::kClose), NETWORK_ERROR, "{{SERVERREQ.BADCOMMS}}",
       Flags(false, false, false, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->ClearScript();
    fake_->SetDefault("POST", kCreateRoute, c.answer);
    ASSERT_EQ(AllocateAndWait(FakeServerEntry()), "ServerAllocationError");
    const auto error = signals_->Named("ServerAllocationError")[0];
    EXPECT_EQ(error.args["code"].asInt(), c.code);
    EXPECT_EQ(error.args["message"].asString(), c.message);
    EXPECT_EQ(error.args["flags"], c.flags);
    EXPECT_FALSE(client_->IsAllocationRunning());
  }
  EXPECT_EQ(fake_->RequestsTo("/api/v1/devices/refresh").size(), 0u);
  // The session token of an answer that could not be read is never logged.
  EXPECT_FALSE(log_->Contains("session-token-9"));
}

TEST_F(AllocateTest, A401IsRepeatedOnceWithTheRefreshedToken) {
  const std::string old_token = TokenExpiringIn(3600);
  UseToken(old_token);
  engine_->setSecureStorage(engine_->GetOauthRefreshTokenKey(), "stored-refresh-token");
  fake_->Enqueue("POST", kCreateRoute, FakeAnswer::Json(401, Object("error", "expired")));
  signals_->Clear();
  Allocate(FakeServerEntry());
  ASSERT_TRUE(WaitUntil([&] { return log_->Contains("repeating the allocation in 3100 ms"); }));
  EXPECT_TRUE(client_->IsAllocationRunning());
  EXPECT_EQ(Creates()[0].Header("Authorization"), "Bearer " + old_token);

  Advance(3099);
  EXPECT_EQ(Creates().size(), 1u);
  Advance(1);
  ASSERT_TRUE(WaitUntil([&] { return signals_->Count("ServerAllocated") == 1; }));
  ASSERT_EQ(Creates().size(), 2u);
  EXPECT_EQ(Creates()[1].Header("Authorization"), "Bearer " + fake_->access_token());
  EXPECT_EQ(signals_->Count("ServerAllocationError"), 0u);
  EXPECT_EQ(signals_->Count("ServerAllocating"), 2u);

  // A 401 on the repeat is reported.
  fake_->SetDefault("POST", kCreateRoute, FakeAnswer::Json(401, Object("error", "still")));
  signals_->Clear();
  Allocate(FakeServerEntry());
  ASSERT_TRUE(WaitUntil([&] { return log_->Count("repeating the allocation in 3100 ms") == 2; }));
  Advance(3100);
  const auto error = signals_->WaitFor("ServerAllocationError");
  EXPECT_EQ(error.args["code"].asInt(), CREDENTIAL_ERROR);
  EXPECT_EQ(error.args["message"].asString(), "still");
  EXPECT_EQ(error.args["flags"], Flags(true, false, true, true));
}

TEST_F(AllocateTest, WithoutADirectoryOrANetworkItFailsAtOnce) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no directory", [&] { client_->SetDirectoryCache(nullptr); }, DIRECTORY_ERROR, ""},
      {"empty directory", [&] { client_->SetDirectoryCache(std::make_shared<Json::Value>(Json::arrayValue)); },
       DIRECTORY_ERROR, ""},
      {"no request network",
       [&] {
         CacheDirectory();
         networks_.Set({});
       },
       NETWORK_ERROR, "{{SERVERREQ.BADCOMMS}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    ASSERT_EQ(AllocateAndWait(FakeServerEntry()), "ServerAllocationError");
    const auto error = signals_->Named("ServerAllocationError")[0];
    EXPECT_EQ(error.args["code"].asInt(), c.code);
    EXPECT_EQ(error.args["message"].asString(), c.message);
    EXPECT_EQ(error.args["server"].asString(), "DE-Fake_City-1");
    EXPECT_EQ(error.args["flags"], Flags(false, false, false, false));
  }
  EXPECT_EQ(Creates().size(), 0u);
}

TEST_F(AllocateTest, ASecondCallWhileOneRunsIsIgnored) {
  fake_->Enqueue("POST", kCreateRoute, FakeAnswer::Json(200, Allocation()).DelayHeaders(300));
  signals_->Clear();
  Allocate(FakeServerEntry());
  const auto allocating = signals_->WaitFor("ServerAllocating");
  ASSERT_EQ(allocating.name, "ServerAllocating");
  EXPECT_TRUE(allocating.on_main);
  Allocate(FakeServerEntry());
  EXPECT_TRUE(log_->Contains("Allocate server request in progress, ignoring new request"));
  ASSERT_TRUE(WaitUntil([&] { return signals_->Count("ServerAllocated") == 1; }));
  engine_->Flush();
  EXPECT_EQ(Creates().size(), 1u);
  EXPECT_EQ(signals_->Count("ServerRequestActive"), 1u);
  EXPECT_EQ(signals_->Count("ServerAllocationError"), 0u);
}

TEST_F(AllocateTest, PortsAndSubnetsAreSentOnlyToAPrivateServer) {
  Json::Value ports = Array({"8080/tcp", "192.168.1.5:8443/udp"});
  Json::Value subnets = Array({"10.9.0.0/24"});
  engine_->SetForwardPorts(ports);
  engine_->SetDownstreamSubnets(subnets);
  engine_->SetResidentialProxy(true, "1000-2000/tcp");
  struct Case {
    const char* is_private;
    Json::Value ports;
    Json::Value subnets;
  };
  const Json::Value none(Json::arrayValue);
  for (const Case& c : {Case{"yes", ports, subnets}, Case{"no", none, none}, Case{"Yes", none, none}}) {
    SCOPED_TRACE(c.is_private);
    fake_->ClearRecord();
    Json::Value server = FakeServerEntry();
    server["private"] = c.is_private;
    ASSERT_EQ(AllocateAndWait(server), "ServerAllocated");
    ASSERT_EQ(Creates().size(), 1u);
    Json::Value expected(Json::objectValue);
    expected["username"] = "user@fake.test";
    expected["password"] = "pw";
    expected["ver"] = BUILD_VERSION;
    expected["ports"] = c.ports;
    expected["subnets"] = c.subnets;
    expected["dynip"] = true;
    expected["useSocks5"] = true;
    expected["socks5Rules"] = "1000-2000/tcp";
    EXPECT_EQ(Creates()[0].JsonBody(), expected);
    // Without a token the service account would sign the request; none is set.
    EXPECT_FALSE(Creates()[0].HasHeader("Authorization"));
  }
}

}  // namespace
}  // namespace brevanto
