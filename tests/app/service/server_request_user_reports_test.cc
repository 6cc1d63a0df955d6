// The user reports against the fake service and a list of sessions standing in for the
// usage database: disconnect batches and their watermark, the age cap and the off switch,
// the enciphered statistics, the reports of a sign-out sent 5 s later under the captured
// credentials, and the ULP debug file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "app/usage/session_report_source.h"
#include "base/jsonutil.h"
#include "base/secret_encryption.h"
#include "base/timefunc.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "tests/app/service/server_request_test_peer.h"
#include "tests/app/service/service_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::FakeAnswer;
using brevanto_test::ServiceClientFixture;
using brevanto_test::WaitUntil;

constexpr char kDisconnectPath[] = "/api/v1/users/client-disconnects";
constexpr char kNetStatPath[] = "/api/v1/users/net-stats";
constexpr char kLogoutPath[] = "/api/v1/users/logout";
constexpr char kReportingKey[] = "0123456789abcdef";
constexpr int64_t kDay = 24 * 60 * 60;

// The usage database's sessions: ids 1..n, each ended `age` seconds before "now".
class FakeSessions : public SessionReportSource {
 public:
  void Add(uint64_t count, int64_t now, int64_t age = 60) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint64_t i = 0; i < count; ++i) {
      Json::Value row(Json::objectValue);
      row["id"] = Json::Value::UInt64(rows_.size() + 1);
      row["sessionUUID"] = "s" + std::to_string(rows_.size() + 1);
      row["disconnectReason"] = "UNKNOWN";
      row["extendedDisconnectReason"] = Json::Value();
      row["sessionStart"] = Json::Value::Int64(now - age - 100);
      row["sessionEnd"] = Json::Value::Int64(now - age);
      row["server"] = "srv";
      row["tunnel_type"] = "VPN";
      rows_.push_back(row);
    }
  }
  uint64_t getMostRecentSessionId() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return rows_.size();
  }
  Json::Value getDisconnectReportsSince(uint64_t watermark, uint32_t limit) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value out(Json::arrayValue);
    for (const Json::Value& row : rows_) {
      if (row["id"].asUInt64() > watermark && out.size() < limit) out.append(row);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Json::Value> rows_;
};

// Counts its passes in the body, so that a second enrichment shows.
class CountingEnricher : public RequestDataEnricher {
 public:
  Json::Value EnrichData(Json::Value payload, bool encrypt) override {
    payload["enriched"] = payload["enriched"].asInt() + 1;
    payload["encrypted"] = encrypt;
    return payload;
  }
};

class ServerRequestUserReportsTest : public ServiceClientFixture {
 protected:
  void SetUp() override {
    ServiceClientFixture::SetUp();
    client_->SetSessionReportSource(&sessions_);
    engine_->SetEnricher(&enricher_);
    engine_->SetReportingKey(kReportingKey);
  }
  void TearDown() override {
    ServiceClientFixture::TearDown();
  }
  ServerRequestTestPeer Peer() { return ServerRequestTestPeer(client_.get()); }
  int64_t Now() const { return TimeUTCSeconds(); }

  static uint64_t Watermark() {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    const Json::Value value =
        store->groupMember(brevantosettings::DISCONNECT_TRACKING, brevantosettings::DT_LAST_REPORTED_SESSION_ID);
    return value.isIntegral() ? value.asUInt64() : 0;
  }
  static void SetTracking(const Json::StaticString& key, const Json::Value& value) {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    (*store)[brevantosettings::DISCONNECT_TRACKING][key] = value;
  }
  // Runs a report's worker on "web-req-1" with a fresh record and waits for it.
  void RunOnThread1(void (ServerRequest::*worker)(ServerRequest::UserDataRequestData*),
                    ServerRequest::UserDataRequestData* record = nullptr) {
    ServerRequest::UserDataRequestData fresh;
    ServerRequest::UserDataRequestData* used = record ? record : &fresh;
    Peer().Thread1()->BlockingCall([&] { (client_.get()->*worker)(used); });
    engine_->Flush();
  }
  // The sessionUUIDs of each disconnect report the fake received.
  std::vector<std::vector<std::string>> SentBatches() const {
    std::vector<std::vector<std::string>> batches;
    for (const auto& request : fake_->RequestsTo(kDisconnectPath)) {
      std::vector<std::string> ids;
      const Json::Value body = request.JsonBody();
      for (const Json::Value& event : body["client-disconnects"]) {
        ids.push_back(event["sessionUUID"].asString());
        EXPECT_FALSE(event.isMember("id"));
      }
      batches.push_back(ids);
    }
    return batches;
  }

  FakeSessions sessions_;
  CountingEnricher enricher_;
};

TEST_F(ServerRequestUserReportsTest, DisconnectEventsGoOutOldestFirstInBatchesOf500) {
  RunOnThread1(&ServerRequest::RunDisconnectEventRequest);
  EXPECT_EQ(RequestsTo(kDisconnectPath), 0u) << "no session, no report";
  EXPECT_EQ(Watermark(), 0u);

  sessions_.Add(600, Now());
  RunOnThread1(&ServerRequest::RunDisconnectEventRequest);
  RunOnThread1(&ServerRequest::RunDisconnectEventRequest);
  RunOnThread1(&ServerRequest::RunDisconnectEventRequest);
  const auto batches = SentBatches();
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[0].size(), 500u);
  EXPECT_EQ(batches[0].front(), "s1");
  EXPECT_EQ(batches[0].back(), "s500");
  ASSERT_EQ(batches[1].size(), 100u);
  EXPECT_EQ(batches[1].front(), "s501");
  EXPECT_EQ(Watermark(), 600u);
  const auto request = fake_->RequestsTo(kDisconnectPath)[0];
  EXPECT_FALSE(request.HasHeader("Authorization"));
  EXPECT_EQ(request.JsonBody()["enriched"].asInt(), 1);
  EXPECT_EQ(request.JsonBody()["client-disconnects"][0]["tunnel_type"].asString(), "VPN");
}

TEST_F(ServerRequestUserReportsTest, AFailedSendKeepsTheWatermarkAndTheNextRunSendsTheSameEvents) {
  sessions_.Add(3, Now());
  fake_->Enqueue("POST", kDisconnectPath, FakeAnswer::Json(500, Json::Value(Json::objectValue)));
  RunOnThread1(&ServerRequest::RunDisconnectEventRequest);
  EXPECT_EQ(Watermark(), 0u);
  RunOnThread1(&ServerRequest::RunDisconnectEventRequest);
  const auto batches = SentBatches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], batches[1]);
  EXPECT_EQ(Watermark(), 3u);
}

TEST_F(ServerRequestUserReportsTest, AResetDatabaseRestartsTheWatermarkAtZero) {
  sessions_.Add(10, Now());
  SetTracking(brevantosettings::DT_LAST_REPORTED_SESSION_ID, 50);
  RunOnThread1(&ServerRequest::RunDisconnectEventRequest);
  EXPECT_EQ(log_->Count("disconnect report watermark 50 exceeds max session id 10"), 1u);
  ASSERT_EQ(SentBatches().size(), 1u);
  EXPECT_EQ(SentBatches()[0].size(), 10u);
  EXPECT_EQ(Watermark(), 10u);
}

TEST_F(ServerRequestUserReportsTest, OldEventsAndASwitchedOffReportAreAcknowledgedUnsent) {
  struct Case {
    const char* what;
    int64_t first_age;  // of session 1; session 2 ended a minute ago
    bool enabled;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"31 days", 31 * kDay, true, {"s2"}},
      {"29 days", 29 * kDay, true, {"s1", "s2"}},
      {"switched off", 60, false, {}},
  };
  for (const Case& c : cases) {
    FakeSessions sessions;
    sessions.Add(1, Now(), c.first_age);
    sessions.Add(1, Now());
    client_->SetSessionReportSource(&sessions);
    SetTracking(brevantosettings::DT_LAST_REPORTED_SESSION_ID, 0);
    SetTracking(brevantosettings::DT_ENABLED, c.enabled);
    fake_->ClearRecord();
    log_->Clear();
    RunOnThread1(&ServerRequest::RunDisconnectEventRequest);
    const auto batches = SentBatches();
    EXPECT_EQ(batches.empty() ? std::vector<std::string>{} : batches[0], c.sent) << c.what;
    EXPECT_EQ(batches.size(), c.sent.empty() ? 0u : 1u) << c.what;
    EXPECT_EQ(Watermark(), 2u) << c.what;
    EXPECT_EQ(log_->Count("dropping 1 disconnect event(s) older than 30 days"), c.first_age > 30 * kDay ? 1u : 0u)
        << c.what;
  }
  client_->SetSessionReportSource(&sessions_);
}

TEST_F(ServerRequestUserReportsTest, StatisticsAreEncipheredWithTheReportingKey) {
  RunOnThread1(&ServerRequest::RunNetStatReportRequest);
  EXPECT_EQ(RequestsTo(kNetStatPath), 0u) << "nothing to report";

  Json::Value network(Json::arrayValue);
  network.append(Json::Value(Json::objectValue));
  network[0]["bytes"] = 1234;
  Json::Value tunnel(Json::arrayValue);
  tunnel.append("t1");
  engine_->SetUnreportedStats(network, tunnel);
  RunOnThread1(&ServerRequest::RunNetStatReportRequest);
  ASSERT_EQ(RequestsTo(kNetStatPath), 1u);
  const Json::Value body = fake_->RequestsTo(kNetStatPath)[0].JsonBody();
  ASSERT_TRUE(body["networkStats"].isString());
  Json::Value deciphered;
  ASSERT_EQ(ParseJsonBounded(decryptString(body["networkStats"].asString(), kReportingKey), JsonParseLimits(),
                             &deciphered),
            JsonParseResult::kOk);
  EXPECT_EQ(deciphered, network);
  ASSERT_EQ(ParseJsonBounded(decryptString(body["tunnelStats"].asString(), kReportingKey), JsonParseLimits(),
                             &deciphered),
            JsonParseResult::kOk);
  EXPECT_EQ(deciphered, tunnel);
  EXPECT_FALSE(fake_->RequestsTo(kNetStatPath)[0].HasHeader("Authorization"));
  ASSERT_TRUE(WaitUntil([&] { return signals_->Count("UlpNetStatSuccess") == 1; }));
  // The confirmation names what the upload carried, so that later statistics stay queued.
  const Json::Value marks = signals_->Named("UlpNetStatSuccess")[0].args;
  EXPECT_EQ(marks["network_end"].asUInt64(), 1u) << marks.toStyledString();
  EXPECT_EQ(marks["tunnel_end"].asUInt64(), 1u) << marks.toStyledString();

  fake_->SetDefault("POST", kNetStatPath, FakeAnswer::Json(500, Json::Value(Json::objectValue)));
  RunOnThread1(&ServerRequest::RunNetStatReportRequest);
  engine_->Flush();
  EXPECT_EQ(signals_->Count("UlpNetStatSuccess"), 1u) << "a failed report leaves the statistics unreported";
}

TEST_F(ServerRequestUserReportsTest, AtSignOutTheReportsGoOut5sLaterUnderTheCapturedCredentials) {
  struct Case {
    const char* what;
    bool token;
    std::string disconnect_auth;
    bool logout;
  };
  const std::vector<Case> cases = {
      {"password", false, "Basic dXNlckBleGFtcGxlLnRlc3Q6cHctNQ==", false},
      {"token", true, "Bearer token-5", true},
  };
  Json::Value stats(Json::arrayValue);
  stats.append(1);
  for (const Case& c : cases) {
    fake_->ClearRecord();
    signals_->Clear();
    sessions_.Add(2, Now());
    engine_->SetUnreportedStats(stats, Json::Value());
    if (c.token) {
      UseToken("token-5");
    } else {
      UsePassword("user@example.test", "pw-5");
    }
    engine_->OnMain([&] { client_->completeUserReports(true); });
    engine_->Flush();
    EXPECT_EQ(signals_->Count("UlpNetStatSuccess"), 1u) << c.what << ": the statistics count as reported at once";
    const uint64_t watermark = Watermark();
    EXPECT_GT(watermark, 0u) << c.what;
    // The engine forgets the user before the reports go out.
    engine_->OnMain([&] { client_->ClearCredentials(); });
    Advance(4999);
    Peer().Thread1()->BlockingCall([] {});
    EXPECT_EQ(fake_->Requests().size(), 0u) << c.what;
    Advance(1);
    const size_t expected = c.logout ? 3 : 2;
    ASSERT_TRUE(WaitUntil([&] {
      return RequestsTo(kDisconnectPath) + RequestsTo(kNetStatPath) + RequestsTo(kLogoutPath) == expected;
    })) << c.what;
    Peer().Thread1()->BlockingCall([] {});

    const auto disconnect = fake_->RequestsTo(kDisconnectPath)[0];
    EXPECT_EQ(disconnect.Header("Authorization"), c.disconnect_auth) << c.what;
    EXPECT_EQ(disconnect.JsonBody()["enriched"].asInt(), 1) << c.what << ": enriched once, when captured";
    EXPECT_TRUE(disconnect.JsonBody()["encrypted"].asBool()) << c.what;
    const auto netstat = fake_->RequestsTo(kNetStatPath)[0];
    EXPECT_FALSE(netstat.HasHeader("Authorization")) << c.what;
    EXPECT_EQ(netstat.JsonBody()["enriched"].asInt(), 1) << c.what;
    EXPECT_EQ(RequestsTo(kLogoutPath), c.logout ? 1u : 0u) << c.what;
    if (c.logout) {
      EXPECT_EQ(fake_->RequestsTo(kLogoutPath)[0].Header("Authorization"), "Bearer token-5") << c.what;
    }
    EXPECT_EQ(Watermark(), watermark) << c.what;
    // The upload's own success signals once more; it must land before the next case counts.
    EXPECT_TRUE(WaitUntil([&] { return signals_->Count("UlpNetStatSuccess") == 2; }))
        << c.what << ": the upload's success";
  }
}

TEST_F(ServerRequestUserReportsTest, ASignOutWhileStoppingAdvancesTheWatermarkAndSendsNothing) {
  sessions_.Add(4, Now());
  UseToken("token-6");
  engine_->OnMain([&] {
    client_->StopThreads();
    client_->completeUserReports(true);
  });
  Advance(10000);
  EXPECT_EQ(Watermark(), 4u);
  EXPECT_EQ(fake_->Requests().size(), 0u);
}

TEST_F(ServerRequestUserReportsTest, ACapturedPasswordIsUsedOnceAndNotKept) {
  sessions_.Add(1, Now());
  ServerRequest::UserDataRequestData record;
  record.username = "u";
  record.password = "p";
  record.oauthToken = "t";
  RunOnThread1(&ServerRequest::RunDisconnectEventRequest, &record);
  ASSERT_EQ(RequestsTo(kDisconnectPath), 1u);
  EXPECT_EQ(fake_->RequestsTo(kDisconnectPath)[0].Header("Authorization"), "Basic dTpw");
  EXPECT_TRUE(record.username.empty());
  EXPECT_TRUE(record.password.empty());
  EXPECT_TRUE(record.oauthToken.empty());
}

TEST_F(ServerRequestUserReportsTest, TheUlpDebugFileTakesOneCompactLinePerBodyAndOneFilePerDay) {
  engine_->OnMain([&] { client_->SetULPDebugLoggingEnabled(true); });
  sessions_.Add(1, Now());
  RunOnThread1(&ServerRequest::RunDisconnectEventRequest);
  Json::Value object(Json::objectValue);
  object["a"] = 1;
  ServerRequest::LogToUlpDebug(object);

  const std::string first = ServerRequest::UlpDebugFilePath();
  EXPECT_EQ(first.rfind(dir_.path(), 0), 0u) << first;
  EXPECT_NE(first.find("ulpdebug_"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(stat(first.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(first);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line) && lines.size() < 10;) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  Json::Value parsed;
  ASSERT_EQ(ParseJsonBounded(lines[0], JsonParseLimits(), &parsed), JsonParseResult::kOk);
  EXPECT_EQ(parsed["client-disconnects"][0]["sessionUUID"].asString(), "s1");
  EXPECT_FALSE(parsed["encrypted"].asBool()) << "the debug copy is enriched without encryption";
  EXPECT_EQ(lines[1], "{\"a\":1}");

  clock_->AdvanceTimeMillis(kDay * 1000);
  const std::string next = ServerRequest::UlpDebugFilePath();
  EXPECT_NE(next, first);
  ServerRequest::LogToUlpDebug(object);
  std::ifstream second(next);
  std::string line;
  EXPECT_TRUE(std::getline(second, line));
  EXPECT_EQ(line, "{\"a\":1}");
}

}  // namespace
}  // namespace brevanto
