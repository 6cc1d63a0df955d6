// The lookups against the fake service over loopback: feature flags, the bypass list and the
// geo lookup's answer reading (its per-link behaviour is in the namespace test).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/service/server_request.h"
#include "tests/app/service/server_request_test_peer.h"
#include "tests/app/service/service_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::FakeAnswer;
using brevanto_test::Refusal;
using brevanto_test::ServiceClientFixture;

constexpr char kFlagsPath[] = "/api/v1/globalSettings";
constexpr char kBypassPath[] = "/api/v3/applications";
constexpr char kLocationPath[] = "/api/v1/location";

Json::Value Candidate(double latitude, int radius, const std::string& country) {
  Json::Value candidate(Json::objectValue);
  candidate["latitude"] = latitude;
  candidate["longitude"] = 10.0;
  candidate["accuracyRadius"] = radius;
  candidate["countryCode"] = country;
  return candidate;
}

class ServerRequestLookupsTest : public ServiceClientFixture {
 protected:
  void Run(const std::function<void()>& entry_point) {
    signals_->Clear();
    engine_->OnMain(entry_point);
    ServerRequestTestPeer(client_.get()).Thread1()->BlockingCall([] {});
    engine_->Flush();
  }
  std::vector<std::string> Results() const {
    std::vector<std::string> names;
    for (const std::string& name : signals_->Names()) {
      if (name != "ServerRequestActive") names.push_back(name);
    }
    return names;
  }
};

TEST_F(ServerRequestLookupsTest, FeatureFlagsAreAnObjectOrNullWithTheirLogLine) {
  Json::Value flags(Json::objectValue);
  flags["newUi"] = true;
  Json::Value array(Json::arrayValue);
  array.append(1);
  struct Case {
    const char* what;
    FakeAnswer answer;
    Json::Value result;
    std::vector<std::string> signals;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"object", FakeAnswer::Json(200, flags), flags, {"SuccessfulDirectoryURL", "FeatureFlagsResult"}, ""},
      {"array", FakeAnswer::Json(200, array), Json::Value(), {"SuccessfulDirectoryURL", "FeatureFlagsResult"},
       "Feature flags failed with http status 200"},
      {"500", FakeAnswer::Json(500, flags), Json::Value(), {"FeatureFlagsResult"},
       "Feature flags failed with http status 500"},
      {"no answer", FakeAnswer::Refuse(Refusal::kReset), Json::Value(), {"FeatureFlagsResult"},
       "\"userErrMsg\":\"Feature flags failed\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->ClearRecord();
    fake_->SetDefault("POST", kFlagsPath, c.answer);
    Run([&] { client_->RequestFeatureFlags(); });
    const auto requests = fake_->RequestsTo(kFlagsPath);
    ASSERT_GE(requests.size(), 1u);
    EXPECT_TRUE(requests[0].JsonBody().isObject());
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));
    EXPECT_EQ(Results(), c.signals);
    const auto results = signals_->Named("FeatureFlagsResult");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].args, c.result);
    if (!c.log_line.empty()) {
      EXPECT_TRUE(log_->Contains(c.log_line)) << log_->Text();
    }
  }
}

TEST_F(ServerRequestLookupsTest, FeatureFlagsGiveUpOnAConnectionThatIsNeverSetUp) {
  // A listener whose backlog takes the connections and that never answers the TLS handshake.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(silent, 64), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  engine_->SetOverrideUrl("localhost:" + std::to_string(ntohs(address.sin_port)));
  ServerRequestTestPeer(client_.get()).SetFeatureFlagsConnectTimeout(1);

  signals_->Clear();
  engine_->OnMain([&] { client_->RequestFeatureFlags(); });
  // The request as a whole may take 20 s; the connect limit ends it well before the wait does.
  const auto result = signals_->WaitFor("FeatureFlagsResult", 8000);
  EXPECT_EQ(result.name, "FeatureFlagsResult") << log_->Text();
  EXPECT_TRUE(result.args.isNull());
  EXPECT_TRUE(log_->Contains("\"errCode\":5,")) << "timed out";
  EXPECT_TRUE(log_->Contains("\"userErrMsg\":\"Feature flags failed\""));
  close(silent);
}

TEST_F(ServerRequestLookupsTest, TheBypassListIsForwardedWithItsUrlAndFailuresAreOnlyLogged) {
  const std::string host = "https://" + ServiceHost();
  Json::Value list(Json::objectValue);
  list["applications"].append("app.one");
  list["url"] = "https://elsewhere.test/list";
  struct Case {
    const char* what;
    FakeAnswer answer;
    bool forwarded;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"object", FakeAnswer::Json(200, list), true, ""},
      {"not JSON", FakeAnswer::Text(200, "[oops"), false, "Failed to parse bypass remote list "},
      {"404", FakeAnswer::Json(404, list), false, "Failed to download bypass remote list, "},
      {"no answer", FakeAnswer::Refuse(Refusal::kReset), false, "Failed to download bypass remote list, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->SetDefault("GET", kBypassPath, c.answer);
    Run([&] { client_->DownloadBypassRemoteList(host); });
    const auto lists = signals_->Named("RemoteBypassList");
    ASSERT_EQ(lists.size(), c.forwarded ? 1u : 0u);
    EXPECT_EQ(Results().size(), lists.size()) << "nothing else is reported";
    if (c.forwarded) {
      Json::Value expected = list;
      expected["url"] = host + kBypassPath;
      EXPECT_EQ(lists[0].args, expected);
    } else {
      EXPECT_TRUE(log_->Contains(c.log_line));
    }
  }
}

TEST_F(ServerRequestLookupsTest, APlainHttpBypassListIsNotRequested) {
  fake_->ClearRecord();
  Run([&] { client_->DownloadBypassRemoteList("http://" + ServiceHost()); });
  EXPECT_EQ(fake_->Requests().size(), 0u);
  EXPECT_TRUE(Results().empty());
  EXPECT_TRUE(log_->Contains("Bypass remote list URL is not an https URL"));
}

TEST_F(ServerRequestLookupsTest, TheGeoAnswerGivesTheMostAccurateLocationAndTheLinkData) {
  Json::Value answer(Json::objectValue);
  answer["ip"] = "198.51.100.77";
  answer["results"]["a"] = Candidate(1.0, 500, "DE");
  answer["results"]["b"] = Candidate(2.0, 20, "DE");
  answer["results"]["b"]["connectionType"]["connection_type"] = "Cable/DSL";
  answer["results"]["b"]["isp"]["isp"] = "Example Net";
  answer["results"]["c"] = Candidate(3.0, 900, "");
  answer["results"]["d"]["countryCode"] = "FR";  // no coordinates
  fake_->Enqueue("GET", kLocationPath, FakeAnswer::Json(200, answer));
  Run([&] { client_->RequestGeoipLocation(Json::Value(Json::arrayValue)); });
  EXPECT_EQ(Results(), std::vector<std::string>({"SuccessfulDirectoryURL", "GeoipComplete",
                                                 "DynamicConnectionDataComplete"}));
  EXPECT_EQ(signals_->Named("GeoipComplete")[0].args, answer["results"]["b"]);
  const Json::Value data = signals_->Named("DynamicConnectionDataComplete")[0].args;
  ASSERT_TRUE(data.isMember("127.0.0.1")) << data.toStyledString();
  const Json::Value& link = data["127.0.0.1"];
  EXPECT_EQ(link["type"], "Cable/DSL");
  EXPECT_EQ(link["isp"], "Example Net");
  // Later candidates write over earlier ones; an empty text writes nothing.
  EXPECT_EQ(link["countryCode"], "FR");
  ASSERT_TRUE(link["publicIp"].isString());
  EXPECT_EQ(link["publicIp"].asString(), "198.51.100.x") << "the log-safe form";
  const auto requests = fake_->RequestsTo(kLocationPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].HasHeader("Authorization"));
}

TEST_F(ServerRequestLookupsTest, AGeoFailureGivesNullAndNoLinkData) {
  for (FakeAnswer answer : {FakeAnswer::Json(503, Json::Value(Json::objectValue)), FakeAnswer::Refuse(Refusal::kReset)}) {
    fake_->SetDefault("GET", kLocationPath, answer);
    Run([&] { client_->RequestGeoipLocation(Json::Value(Json::arrayValue)); });
    EXPECT_EQ(Results(), std::vector<std::string>({"GeoipComplete"}));
    EXPECT_TRUE(signals_->Named("GeoipComplete")[0].args.isNull());
  }
}

TEST_F(ServerRequestLookupsTest, ATunnelConnectionAddsItsForwardedForHeaderToItsLinkOnly) {
  auto connection = [](const char* local, const char* private_ip, const char* protocol) {
    Json::Value c(Json::objectValue);
    c["localIp"] = local;
    c["privateIp"] = private_ip;
    c["protocol"] = protocol;
    return c;
  };
  struct Case {
    const char* what;
    std::vector<Json::Value> connections;
    std::vector<std::string> headers;
  };
  const std::vector<Case> cases = {
      {"udp over the link", {connection("10.8.0.5", "127.0.0.1", "udp")}, {"10.8.0.5"}},
      {"https is skipped", {connection("10.8.0.5", "127.0.0.1", "https")}, {}},
      {"same local and private address", {connection("127.0.0.1", "127.0.0.1", "udp")}, {}},
      {"another link's connection", {connection("10.8.0.5", "192.0.2.44", "udp")}, {}},
      {"a later one replaces an earlier",
       {connection("10.8.0.5", "127.0.0.1", "udp"), connection("10.8.0.6", "127.0.0.1", "tcp")},
       {"10.8.0.6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->ClearRecord();
    fake_->Enqueue("GET", kLocationPath, FakeAnswer::Json(200, Json::Value(Json::objectValue)));
    Json::Value connections(Json::arrayValue);
    for (const Json::Value& one : c.connections) connections.append(one);
    Run([&] { client_->RequestGeoipLocation(connections); });
    const auto requests = fake_->RequestsTo(kLocationPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Headers("X-Forwarded-For"), c.headers);
  }
}

}  // namespace
}  // namespace brevanto
