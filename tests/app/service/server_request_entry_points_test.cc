// The entry points through which the engine starts service requests: what each one posts,
// to which thread, with which record, and what it reports at once instead, against the
// recording engine. The request threads are held while an entry point runs, so that the
// posted messages can be taken from their queues and looked at.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/connect/auto_connect.h"
#include "app/engine/message_data.h"
#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "base/message_ids.h"
#include "tests/app/service/server_request_test_peer.h"
#include "tests/app/service/service_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::ServiceClientFixture;
using brevanto_test::ServiceSignalRecorder;
using brevanto_test::WaitUntil;
using Networks = std::vector<RequestHelper::InterfaceEntry>;

constexpr char kLogName[] = "brevanto_20260101_000000.log_0";

// A server-test record that counts its releases.
class CountedServerTestData : public ServerTestData {
 public:
  explicit CountedServerTestData(std::atomic<int>* releases) : releases_(releases) {}
  ~CountedServerTestData() override { releases_->fetch_add(1); }

 private:
  std::atomic<int>* releases_;
};

Networks Loopback() { return {{"lo", "127.0.0.1", false, rtc::ADAPTER_TYPE_ETHERNET, "", "", 0}}; }

void ExpectLoopback(const Networks& networks, const std::string& what) {
  ASSERT_EQ(networks.size(), 1u) << what;
  EXPECT_EQ(networks[0].name, "lo") << what;
}

class ServerRequestEntryPointsTest : public ServiceClientFixture {
 protected:
  ServerRequestTestPeer Peer(ServerRequest* client = nullptr) {
    return ServerRequestTestPeer(client ? client : client_.get());
  }
  std::string LogFile() {
    const std::string path = dir_.File(kLogName);
    std::ofstream(path) << "log line\n";
    return path;
  }
  // A client on the recording engine: initialised or not, stopped or not.
  std::unique_ptr<ServerRequest> MakeClient(bool initialized, bool stopping) {
    auto client = std::make_unique<ServerRequest>();
    client->SetEngine(engine_.get());
    engine_->OnMain([&] {
      if (initialized) client->Initialize();
      if (stopping) client->StopThreads();
    });
    return client;
  }
};

// One queuing entry point: the call, the thread and message it posts, a check of its record,
// and what it reports without a request network.
struct Row {
  const char* name;
  std::function<void(ServerRequest*)> call;
  int thread;  // 0: "web-req-0", 1: "web-req-1"
  uint32_t id;
  std::function<void(rtc::MessageData*)> check;
  const char* no_network_signal;  // "" when none is raised
  Json::Value no_network_args;
  const char* no_network_log;  // "" when nothing is logged
};

TEST_F(ServerRequestEntryPointsTest, EachEntryPointPostsItsRecordOrReportsAtOnce) {
  const std::string log_file = LogFile();
  Json::Value bad_comms(Json::objectValue);
  bad_comms["code"] = static_cast<int>(NETWORK_ERROR);
  bad_comms["message"] = "{{SERVERREQ.BADCOMMS}}";
  bad_comms["type"] = "";
  Json::Value geo_info(Json::objectValue);
  geo_info["lo"]["ssid"] = "home";
  const std::vector<Row> rows = {
      {"AccountLink", [](ServerRequest* c) { c->AccountLink("new@mail.test", "pw-1", true); }, 0, SR_ACCOUNT_LINK,
       [](rtc::MessageData* data) {
         auto* record = dynamic_cast<ServerRequest::AccountLinkRequest*>(data);
         ASSERT_NE(record, nullptr);
         EXPECT_EQ(record->email, "new@mail.test");
         EXPECT_EQ(record->password, "pw-1");
         EXPECT_TRUE(record->autoAccount);
         ExpectLoopback(record->interfaces, "AccountLink");
       },
       "AccountCreateResult", bad_comms, ""},
      {"AccountCheck", [](ServerRequest* c) { c->AccountCheck("who@mail.test", false); }, 0, SR_ACCOUNT_CHECK,
       [](rtc::MessageData* data) {
         auto* record = dynamic_cast<ServerRequest::AccountCheckRequest*>(data);
         ASSERT_NE(record, nullptr);
         EXPECT_EQ(record->email, "who@mail.test");
         EXPECT_FALSE(record->autoAccount);
         ExpectLoopback(record->interfaces, "AccountCheck");
       },
       "AccountCheckResult", bad_comms, ""},
      {"AccountCreate", [](ServerRequest* c) { c->AccountCreate("me@mail.test", "pw-2", true); }, 0,
       SR_ACCOUNT_CREATE,
       [](rtc::MessageData* data) {
         auto* record = dynamic_cast<ServerRequest::AccountCreateRequest*>(data);
         ASSERT_NE(record, nullptr);
         EXPECT_EQ(record->email, "me@mail.test");
         EXPECT_EQ(record->password, "pw-2");
         EXPECT_TRUE(record->autoAccount);
       },
       "AccountCreateResult", bad_comms, ""},
      {"DownloadBypassRemoteList", [](ServerRequest* c) { c->DownloadBypassRemoteList("https://lists.test/"); }, 1,
       SR_BYPASS_LIST,
       [](rtc::MessageData* data) {
         auto* record = dynamic_cast<ServerRequest::BypassListRequest*>(data);
         ASSERT_NE(record, nullptr);
         EXPECT_EQ(record->url, "https://lists.test//api/v3/applications");
         ExpectLoopback(record->interfaces, "DownloadBypassRemoteList");
       },
       "", Json::Value(), "No request networks, skipping bypass list download"},
      {"NotifyNetStats", [](ServerRequest* c) { c->NotifyNetStats(); }, 1, SR_NET_STAT_REPORT,
       [](rtc::MessageData* data) {
         auto* record = dynamic_cast<ServerRequest::UserDataRequestData*>(data);
         ASSERT_NE(record, nullptr);
         EXPECT_FALSE(record->deferred);
         EXPECT_TRUE(record->body.isNull());
         ExpectLoopback(record->interfaces, "NotifyNetStats");
       },
       "", Json::Value(), "No interfaces available for request"},
      {"SendDisconnectEventReports", [](ServerRequest* c) { c->SendDisconnectEventReports(); }, 1,
       SR_DISCONNECT_EVENTS,
       [](rtc::MessageData* data) { EXPECT_NE(dynamic_cast<ServerRequest::UserDataRequestData*>(data), nullptr); },
       "", Json::Value(), ""},
      {"RequestFeatureFlags", [](ServerRequest* c) { c->RequestFeatureFlags(); }, 1, SR_FEATURE_FLAGS,
       [](rtc::MessageData* data) { EXPECT_NE(dynamic_cast<ServerRequest::FeatureFlagsRequest*>(data), nullptr); },
       "", Json::Value(), ""},
      {"SendLogReport",
       [&](ServerRequest* c) { c->SendLogReport("https://upload.test/logs", "me@mail.test", "it broke", log_file, ""); },
       1, SR_LOG_REPORT,
       [&](rtc::MessageData* data) {
         auto* record = dynamic_cast<ServerRequest::LogReportRequest*>(data);
         ASSERT_NE(record, nullptr);
         EXPECT_EQ(record->url, "https://upload.test/logs");
         EXPECT_EQ(record->email, "me@mail.test");
         EXPECT_EQ(record->message, "it broke");
         EXPECT_EQ(record->filePath, log_file);
         EXPECT_EQ(record->displayName, "") << "an empty display name stays empty";
         ExpectLoopback(record->interfaces, "SendLogReport");
       },
       "", Json::Value(), "No interfaces available for request"},
      {"RequestGeoipLocation", [&](ServerRequest* c) { c->RequestGeoipLocation(geo_info); }, 1, SR_GEOIP_REQUEST,
       [&](rtc::MessageData* data) {
         auto* record = dynamic_cast<ServerRequest::GeopipRequest*>(data);
         ASSERT_NE(record, nullptr);
         EXPECT_EQ(record->networkInfo, geo_info);
         ExpectLoopback(record->interfaces, "RequestGeoipLocation");
       },
       "GeoipComplete", Json::Value(), ""},
      {"SendUlpClientConnectsRequest", [](ServerRequest* c) { c->SendUlpClientConnectsRequest(ulp::Message()); }, 1,
       SR_ULP_DRAIN,
       [](rtc::MessageData* data) {
         auto* record = dynamic_cast<ServerRequest::ReqNetsMsgData*>(data);
         ASSERT_NE(record, nullptr);
         ExpectLoopback(record->interfaces, "SendUlpClientConnectsRequest");
       },
       "", Json::Value(), ""},
  };

  for (const bool network : {true, false}) {
    networks_.Set(network ? Loopback() : Networks{});
    for (const bool stopping : {false, true}) {
      for (const bool thread : {true, false}) {
        std::unique_ptr<ServerRequest> client = MakeClient(thread, stopping);
        ServiceSignalRecorder signals(client.get(), engine_->main());
        const bool posts = network && !stopping && thread;
        for (const Row& row : rows) {
          const std::string what = std::string(row.name) + (network ? ", network" : ", no network") +
                                   (stopping ? ", stopping" : "") + (thread ? ", initialised" : ", no thread");
          rtc::Thread* target = row.thread == 0 ? Peer(client.get()).Thread0() : Peer(client.get()).Thread1();
          HeldThread held(posts ? target : nullptr);
          signals.Clear();
          log_->Clear();
          engine_->OnMain([&] { row.call(client.get()); });

          std::vector<Taken> taken = Take(target, client.get());
          if (posts) {
            ASSERT_EQ(taken.size(), 1u) << what;
            EXPECT_EQ(taken[0].id, row.id) << what;
            row.check(taken[0].record.get());
            EXPECT_EQ(signals.Names(), std::vector<std::string>({"ServerRequestActive"})) << what;
            EXPECT_TRUE(signals.Events()[0].on_main) << what;
          } else {
            EXPECT_TRUE(taken.empty()) << what;
          }
          if (!network) {
            if (*row.no_network_signal) {
              EXPECT_EQ(signals.Names(), std::vector<std::string>({row.no_network_signal})) << what;
              if (signals.Count(row.no_network_signal) == 1) {
                EXPECT_EQ(signals.Events()[0].args, row.no_network_args) << what;
                EXPECT_TRUE(signals.Events()[0].on_main) << what;
              }
            } else {
              EXPECT_TRUE(signals.Names().empty()) << what;
            }
            if (*row.no_network_log) {
              EXPECT_TRUE(log_->Contains(row.no_network_log)) << what;
            }
          } else if (!posts) {
            EXPECT_TRUE(signals.Names().empty()) << what;
          }
        }
        engine_->OnMain([&] { client->StopThreads(); });
        // Nothing reached the engine: no report went through "main" as a message.
        engine_->Flush();
      }
    }
  }
}

TEST_F(ServerRequestEntryPointsTest, CalledOnARequestThreadTheirSignalsAreRaisedOnMain) {
  struct Case {
    const char* what;
    bool network;
    std::function<void()> call;
    const char* signal;
  };
  const std::vector<Case> cases = {
      {"account check without a network", false, [&] { client_->AccountCheck("a@b.test", true); },
       "AccountCheckResult"},
      {"account create without a network", false, [&] { client_->AccountCreate("a@b.test", "p", true); },
       "AccountCreateResult"},
      {"geo lookup without a network", false, [&] { client_->RequestGeoipLocation(Json::Value()); }, "GeoipComplete"},
      {"account create queued", true, [&] { client_->AccountCreate("a@b.test", "p", true); }, "ServerRequestActive"},
  };
  for (const Case& c : cases) {
    networks_.Set(c.network ? Loopback()
                            : Networks{});
    signals_->Clear();
    Peer().Thread0()->BlockingCall(c.call);
    const ServiceSignalRecorder::Event event = signals_->WaitFor(c.signal);
    EXPECT_EQ(event.name, c.signal) << c.what;
    EXPECT_TRUE(event.on_main) << c.what;
    EXPECT_EQ(signals_->Count(c.signal), 1u) << c.what;
  }
}

TEST_F(ServerRequestEntryPointsTest, TheNewestGeoLookupReplacesTheOneStillQueued) {
  HeldThread held(Peer().Thread1());
  Json::Value first(Json::objectValue);
  first["n"] = 1;
  Json::Value second(Json::objectValue);
  second["n"] = 2;
  engine_->OnMain([&] {
    client_->RequestGeoipLocation(first);
    client_->RequestGeoipLocation(second);
  });
  std::vector<Taken> taken = Take(Peer().Thread1(), client_.get());
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].id, SR_GEOIP_REQUEST);
  auto* record = dynamic_cast<ServerRequest::GeopipRequest*>(taken[0].record.get());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->networkInfo, second);
  EXPECT_EQ(signals_->Count("ServerRequestActive"), 2u);
}

TEST_F(ServerRequestEntryPointsTest, EveryStatisticsCallQueuesItsOwnReportFiveSecondsAhead) {
  const std::string path = "/api/v1/users/net-stats";
  Json::Value stats(Json::arrayValue);
  stats.append(1);
  engine_->SetUnreportedStats(stats, stats);
  engine_->OnMain([&] {
    for (int i = 0; i < 3; ++i) client_->NotifyNetStats();
  });
  Advance(4999);
  Peer().Thread1()->BlockingCall([] {});
  EXPECT_EQ(RequestsTo(path), 0u);
  Advance(1);
  EXPECT_TRUE(WaitUntil([&] { return RequestsTo(path) == 3; })) << RequestsTo(path);
}

TEST_F(ServerRequestEntryPointsTest, TheEndpointsKeepTheirTextAndEncodeTheAddress) {
  UsePassword("first+last@mail.test", "pw");
  EXPECT_EQ(client_->GetAccountLinkEndpoint(), "/api/v1/users/email/first%2Blast%40mail.test/merge");
  ServerRequest::AccountCheckRequest check;
  check.email = "a b@mail.test";
  EXPECT_EQ(ServerRequest::GetAccountCheckEndpoint(check), "/api/account/a+b%40mail.test");
  EXPECT_EQ(ServerRequest::GetBypassRemoteUrl("https://h.test"), "https://h.test/api/v3/applications");
}

TEST_F(ServerRequestEntryPointsTest, AccountLogLinesMaskTheAddresses) {
  UsePassword("owner@mail.test", "pw");
  networks_.Set({});
  engine_->OnMain([&] {
    client_->AccountLink("joe@mail.test", "secret-pw", false);
    client_->AccountCheck("ann@mail.test", false);
  });
  EXPECT_TRUE(log_->Contains("Account Link for o***@mail.test to j***@mail.test"));
  EXPECT_TRUE(log_->Contains("Account Check for a***@mail.test"));
  EXPECT_FALSE(log_->Contains("joe@")) << log_->Text();
  EXPECT_FALSE(log_->Contains("secret-pw"));
}

// The server tests go to the selector on "web-req-0"; the record keeps the selector alive.
TEST_F(ServerRequestEntryPointsTest, ServerTestsAreHandedToTheSelectorOrReleased) {
  struct Case {
    const char* what;
    bool network;
    bool stopping;
    bool initialized;
    bool handler;
    bool posts;
  };
  const std::vector<Case> cases = {
      {"running client", true, false, true, true, true},
      {"no request network: posted with no networks", false, false, true, true, true},
      {"stopping client", true, true, true, true, false},
      {"no thread", true, false, false, true, false},
      {"no handler", true, false, true, false, false},
  };
  for (const Case& c : cases) {
    networks_.Set(c.network ? Loopback()
                            : Networks{});
    std::unique_ptr<ServerRequest> client = MakeClient(c.initialized, c.stopping);
    rtc::Thread* thread0 = Peer(client.get()).Thread0();
    HeldThread held(c.posts ? thread0 : nullptr);
    if (c.posts) engine_->OnMain([&] { client->ClearConnectionHandles(false); });  // a pending 301

    std::atomic<int> releases{0};
    auto selector = c.handler ? std::make_shared<AutoConnect>() : nullptr;
    std::weak_ptr<AutoConnect> watch = selector;
    auto* test = new CountedServerTestData(&releases);
    test->interfaces = {{"stale", "192.0.2.1", false, rtc::ADAPTER_TYPE_UNKNOWN, "", "", 0}};
    ServiceSignalRecorder signals(client.get(), engine_->main());
    engine_->OnMain([&] { client->RunAutoConnect(std::move(selector), test); });
    EXPECT_TRUE(signals.Names().empty()) << c.what;

    if (!c.posts) {
      EXPECT_EQ(releases.load(), 1) << c.what;
      engine_->OnMain([&] { client->StopThreads(); });
      continue;
    }
    EXPECT_EQ(releases.load(), 0) << c.what;
    EXPECT_FALSE(watch.expired()) << c.what << ": the queued message must keep the selector";
    rtc::MessageList removed;
    thread0->Clear(client.get(), SR_RESET_CONNECTION_HANDLES, &removed);
    EXPECT_TRUE(removed.empty()) << c.what << ": the pending connection reset is removed";
    rtc::MessageList other;
    Peer(client.get()).Thread1()->Clear(client.get(), SR_RESET_CONNECTION_HANDLES, &other);
    EXPECT_EQ(other.size(), 1u) << c.what << ": the other thread keeps its reset";
    thread0->Clear(nullptr, MSG_RUN_AUTO_CONNECT_TESTS, &removed);
    ASSERT_EQ(removed.size(), 1u) << c.what;
    std::unique_ptr<rtc::MessageData> record(removed.front().pdata);
    auto* data = dynamic_cast<ServerTestData*>(record.get());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->interfaces.size(), c.network ? 1u : 0u) << c.what;
    record.reset();
    EXPECT_EQ(releases.load(), 1) << c.what;
    EXPECT_TRUE(watch.expired()) << c.what << ": the released record lets the selector go";
    held.Release();
    engine_->OnMain([&] { client->StopThreads(); });
  }
}

TEST_F(ServerRequestEntryPointsTest, AHandedOverServerTestRunsAfterItsCallerDroppedTheSelector) {
  std::atomic<int> releases{0};
  auto selector = std::make_shared<AutoConnect>();
  std::weak_ptr<AutoConnect> watch = selector;
  engine_->OnMain([&] { client_->RunAutoConnect(std::move(selector), new CountedServerTestData(&releases)); });
  EXPECT_TRUE(WaitUntil([&] { return releases.load() == 1; }));
  Peer().Thread0()->BlockingCall([] {});
  EXPECT_TRUE(watch.expired());
}

TEST_F(ServerRequestEntryPointsTest, LogReportArgumentErrorsAreReportedAsInvalidArgument) {
  const std::string log_file = LogFile();
  const std::string settings_file = dir_.File("settings.txt");
  std::ofstream(settings_file) << "{}";
  const std::string missing = dir_.File("brevanto_20260101_000000.log_7");
  struct Case {
    const char* what;
    std::string email;
    std::string path;
    bool network;
    bool stopping;
    bool reported;  // INVALID_ARGUMENT comes back
    std::string log;
  };
  const std::vector<Case> cases = {
      {"empty e-mail", "", missing, true, false, true, "No email provided for log report"},
      {"empty e-mail, no network", "", missing, false, false, false, "No interfaces available for request"},
      {"missing file", "me@mail.test", missing, true, false, true,
       "Log file does not exist: " + missing + " (No such file or directory)"},
      {"missing file, stopping", "me@mail.test", missing, true, true, true, "Log file does not exist: " + missing},
      {"settings file", "me@mail.test", settings_file, true, false, true,
       "Log file is not one a log report may send: " + settings_file},
      {"settings file, stopping", "me@mail.test", settings_file, true, true, true,
       "Log file is not one a log report may send"},
      {"log file, stopping", "me@mail.test", log_file, true, true, false, ""},
  };
  for (const Case& c : cases) {
    networks_.Set(c.network ? Loopback() : Networks{});
    std::unique_ptr<ServerRequest> client = MakeClient(true, c.stopping);
    ServiceSignalRecorder signals(client.get(), engine_->main());
    log_->Clear();
    engine_->OnMain([&] { client->SendLogReport("https://upload.test/logs", c.email, "text", c.path, "logs.txt"); });
    engine_->Flush();
    if (c.reported) {
      ASSERT_EQ(signals.Names(), std::vector<std::string>({"LogReportResult"})) << c.what;
      Json::Value expected(Json::objectValue);
      expected["code"] = static_cast<int>(INVALID_ARGUMENT);
      expected["message"] = "";
      expected["ticket"] = "";
      EXPECT_EQ(signals.Events()[0].args, expected) << c.what;
    } else {
      EXPECT_TRUE(signals.Names().empty()) << c.what;
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(log_->Contains(c.log)) << c.what << "\n" << log_->Text();
    }
    EXPECT_FALSE(log_->Contains("Log file does not exist") && c.email.empty()) << c.what << ": no file check";
    EXPECT_TRUE(Take(Peer(client.get()).Thread1(), client.get()).empty()) << c.what;
    engine_->OnMain([&] { client->StopThreads(); });
  }
}

}  // namespace
}  // namespace brevanto
