// The service client's object: its threads, its dispatch table, credentials and the state
// it keeps, against the recording engine.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "app/service/service_client_settings.h"
#include "settings/settings.h"
#include "tests/app/service/server_request_test_peer.h"
#include "tests/app/service/service_test_support.h"
#include "urlfetcher/ip_bank.h"
#include "urlfetcher/url_fetcher.h"

namespace brevanto {

namespace {

using brevanto_test::FakeAnswer;
using brevanto_test::Refusal;
using brevanto_test::ServiceClientFixture;
using brevanto_test::WaitUntil;

// A record that tells when, and on which thread, it is released.
class WatchedRecord : public ServerRequest::RequestData {
 public:
  explicit WatchedRecord(std::atomic<int>* releases, std::string* thread = nullptr)
      : releases_(releases), thread_(thread) {}
  ~WatchedRecord() override {
    if (thread_ && rtc::Thread::Current()) *thread_ = rtc::Thread::Current()->name();
    releases_->fetch_add(1);
  }

 private:
  std::atomic<int>* releases_;
  std::string* thread_;
};

class ServerRequestCoreTest : public ServiceClientFixture {
 protected:
  ServerRequestTestPeer Peer() { return ServerRequestTestPeer(client_.get()); }
};

TEST_F(ServerRequestCoreTest, StopThreadsCancelsAHangingRequestJoinsTheThreadsAndPostsNothingAfterwards) {
  UsePassword("user@fake.test", "secret-password");
  fake_->SetDefault("POST", "/api/v1/users/login/*", FakeAnswer::Refuse(Refusal::kHang));
  RequestDirectory();
  ASSERT_TRUE(WaitUntil([&] { return RequestsTo("/api/v1/users/login/*") == 1; }));

  const size_t posts_before = engine_->Posts().size();
  auto stopped = std::async(std::launch::async, [&] { engine_->OnMain([&] { client_->StopThreads(); }); });
  const bool in_time = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!in_time) fake_->Stop();  // lets the hung request end, so that the test can finish
  stopped.wait();
  ASSERT_TRUE(in_time) << "StopThreads did not return while a request hung";
  EXPECT_TRUE(log_->Contains("Directory Request: Cancelling Request"));

  // A stopped client queues nothing, not even a reset asked for now.
  const size_t queued0 = Peer().Thread0()->size();
  const size_t queued1 = Peer().Thread1()->size();
  engine_->OnMain([&] { client_->ClearConnectionHandles(true); });
  EXPECT_EQ(Peer().Thread0()->size(), queued0);
  EXPECT_EQ(Peer().Thread1()->size(), queued1);
  Advance(60000);
  EXPECT_EQ(engine_->Posts().size(), posts_before);
  EXPECT_EQ(signals_->Count("LoginError"), 0u);
}

TEST_F(ServerRequestCoreTest, AStoppedClientCreatesNoThreads) {
  ServerRequest client;
  client.SetEngine(engine_.get());
  engine_->OnMain([&] {
    client.StopThreads();
    client.Initialize();
  });
  EXPECT_EQ(ServerRequestTestPeer(&client).Thread0(), nullptr);
  EXPECT_EQ(ServerRequestTestPeer(&client).Thread1(), nullptr);
}

TEST_F(ServerRequestCoreTest, TwoDelayedConnectionResetsLeaveOnePerThreadDueAfterTheSecondCall) {
  ASSERT_TRUE(WaitUntil([&] { return Peer().Thread0()->empty() && Peer().Thread1()->empty(); }));
  engine_->OnMain([&] { client_->ClearConnectionHandles(false); });
  Advance(5000);
  engine_->OnMain([&] { client_->ClearConnectionHandles(false); });
  EXPECT_EQ(Peer().Thread0()->size(), 1u);
  EXPECT_EQ(Peer().Thread1()->size(), 1u);

  // When the first call's reset would have been due, and just before the second's.
  Advance(5000);
  Advance(4999);
  EXPECT_EQ(Peer().Thread0()->size(), 1u);
  EXPECT_EQ(Peer().Thread1()->size(), 1u);
  EXPECT_EQ(log_->Count("Resetting connection handles"), 0u);

  Advance(1);
  EXPECT_TRUE(WaitUntil([&] { return log_->Count("Resetting connection handles") == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return Peer().Thread0()->empty() && Peer().Thread1()->empty(); }));
}

TEST_F(ServerRequestCoreTest, AResultWithoutItsRecordAndUnknownIdsAreLoggedAndReleased) {
  struct Case {
    uint32_t id;
    bool on_main;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {SR_APP_BLOCK_LIST, true, "Service client message 112 without its record"},
      {999, true, "Server request unknown message type: 999"},
      {999, false, "Server request unknown message type: 999"},
  };
  for (const Case& c : cases) {
    log_->Clear();
    std::atomic<int> releases{0};
    rtc::Thread* thread = c.on_main ? engine_->main() : Peer().Thread0();
    thread->Post(RTC_FROM_HERE, client_.get(), c.id, new WatchedRecord(&releases));
    EXPECT_TRUE(WaitUntil([&] { return releases.load() == 1; })) << c.id;
    EXPECT_TRUE(log_->Contains(c.logged)) << c.logged;
  }
}

TEST_F(ServerRequestCoreTest, AProxyMessagePassesItsPayloadOnOnceAndAClearedOneReleasesIt) {
  struct Case {
    bool second_thread;
    const char* thread;
  };
  for (const Case& c : {Case{true, "web-req-1"}, Case{false, "web-req-0"}}) {
    std::atomic<int> releases{0};
    std::string released_on;
    engine_->PostToMainThread(
        RTC_FROM_HERE, client_.get(), SR_PROXY,
        std::make_unique<ServerRequest::ServerRequestProxyData>(
            SR_ACCOUNT_CHECK, std::make_unique<WatchedRecord>(&releases, &released_on), c.second_thread),
        0);
    EXPECT_TRUE(WaitUntil([&] { return releases.load() == 1; }));
    engine_->Flush();
    EXPECT_EQ(releases.load(), 1);
    EXPECT_EQ(released_on, c.thread);
  }

  // A proxy that never gets handled takes its payload with it.
  std::atomic<int> releases{0};
  engine_->PostToMainThread(RTC_FROM_HERE, client_.get(), SR_PROXY,
                            std::make_unique<ServerRequest::ServerRequestProxyData>(
                                SR_ACCOUNT_CHECK, std::make_unique<WatchedRecord>(&releases), true),
                            60000);
  engine_->ClearFromMainThread(client_.get(), SR_PROXY);
  EXPECT_EQ(releases.load(), 1);
}

TEST_F(ServerRequestCoreTest, TheFallbackAddressesAreDrawnAnew40SecondsAfterAFailedDirectoryUrl) {
  UsePassword("user@fake.test", "pw");
  fake_->SetDefault("POST", "/api/v1/users/login/*", FakeAnswer::Refuse(Refusal::kClose));
  const std::string drawn = Peer().Bank()->get(3);
  auto fail_sign_in = [&](size_t failures) {
    engine_->OnMain([&] { client_->RequestDirectoryList(true); });
    ASSERT_TRUE(WaitUntil([&] { return signals_->Count("LoginError") == failures; }));
  };
  fail_sign_in(1);
  EXPECT_EQ(log_->Count("Resetting backup ip in 40 seconds"), 1u);
  Advance(1000);
  fail_sign_in(2);
  EXPECT_EQ(Peer().Bank()->get(3), drawn);

  // The first clearing also drops the one queued after it.
  Advance(38999);
  EXPECT_EQ(log_->Count("Clearing backup ips"), 0u);
  Advance(1);
  ASSERT_TRUE(WaitUntil([&] { return log_->Count("Clearing backup ips") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return Peer().Thread1()->empty(); }));
  Advance(2000);
  EXPECT_EQ(log_->Count("Clearing backup ips"), 1u);
  EXPECT_NE(Peer().Bank()->get(3), drawn);
}

// An allocation result whose message never gets handled still releases the allocation.
TEST_F(ServerRequestCoreTest, AnUnhandledAllocationReleasesItsConnectData) {
  class WatchedConnectData : public ServerConnectData {
   public:
    explicit WatchedConnectData(std::atomic<int>* releases) : releases_(releases) {}
    ~WatchedConnectData() override { releases_->fetch_add(1); }

   private:
    std::atomic<int>* releases_;
  };
  std::atomic<int> releases{0};
  engine_->PostToMainThread(RTC_FROM_HERE, client_.get(), SR_SERVER_ALLOCATED,
                            std::make_unique<ServerConnectDataMsg>(new WatchedConnectData(&releases)), 60000);
  engine_->ClearFromMainThread(client_.get(), SR_SERVER_ALLOCATED);
  EXPECT_EQ(releases.load(), 1);

  // A handled one is released once, after the signal.
  engine_->PostToMainThread(RTC_FROM_HERE, client_.get(), SR_SERVER_ALLOCATED,
                            std::make_unique<ServerConnectDataMsg>(new WatchedConnectData(&releases)), 0);
  ASSERT_EQ(signals_->WaitFor("ServerAllocated").name, "ServerAllocated");
  engine_->Flush();
  EXPECT_EQ(releases.load(), 2);
}

TEST_F(ServerRequestCoreTest, PasswordAndTokenReplaceEachOther) {
  engine_->OnMain([&] {
    client_->SetPassword("pw");
    client_->SetOauth("token");
  });
  EXPECT_TRUE(client_->IsUsingOauth());
  engine_->OnMain([&] { client_->SetPassword("pw"); });
  EXPECT_FALSE(client_->IsUsingOauth());
}

TEST_F(ServerRequestCoreTest, ClearCredentialsForgetsEverythingAndAnnouncesNoDirectory) {
  UsePassword("user@fake.test", "pw");
  CacheDirectory();
  engine_->OnMain([&] { client_->SetLastServer(FakeServerEntry()); });
  std::atomic<int> releases{0};
  Peer().Thread0()->PostDelayed(RTC_FROM_HERE, 60000, client_.get(), SR_ACCOUNT_CHECK, new WatchedRecord(&releases));

  engine_->OnMain([&] { client_->ClearCredentials(); });
  EXPECT_EQ(client_->GetStoredUsername(), "");
  EXPECT_TRUE(client_->IsCachedDirectoryEmpty());
  EXPECT_TRUE(client_->getLastAllocatedServerJsonObj().isNull());
  EXPECT_EQ(releases.load(), 1) << "pending work is dropped";
  const auto announced = signals_->Named("DirectoryList");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_TRUE(announced[0].args["null_pointer"].asBool());
  EXPECT_TRUE(announced[0].on_main);
}

TEST_F(ServerRequestCoreTest, LastAllocatedServerFlagsCountOnlyTheLowerCaseTextYes) {
  struct Case {
    Json::Value value;
    bool set;
  };
  const std::vector<Case> cases = {{"yes", true},  {true, false}, {"Yes", false},
                                   {"YES", false}, {"no", false}, {Json::Value(), false}};
  for (const Case& c : cases) {
    Json::Value server = FakeServerEntry();
    server["torrent"] = c.value;
    server["private"] = c.value;
    client_->SetLastServer(server);
    EXPECT_EQ(client_->getLastAllocatedServerTorrentSupport(), c.set) << c.value.toStyledString();
    EXPECT_EQ(client_->getLastAllocatedServerIsPrivate(), c.set) << c.value.toStyledString();
  }
  EXPECT_EQ(client_->getLastAllocatedServerName(), "Fake Server 1");
  EXPECT_EQ(client_->getLastAllocatedServerId(), "fake-1");
  EXPECT_EQ(client_->getLastAllocatedServerHostname(), "localhost");
}

TEST_F(ServerRequestCoreTest, InitializeAppliesTheServiceClientSettings) {
  // The fixture's settings name the fake as the resolver.
  const URLFetcher::DohResolver resolver = URLFetcher::dohResolver();
  EXPECT_EQ(resolver.host, "doh.fake.test");
  EXPECT_EQ(resolver.port, doh_port_);
  EXPECT_EQ(resolver.ipv4, std::vector<std::string>{"127.0.0.1"});
  EXPECT_FALSE(URLFetcher::allowUnverifiedSelfHostedServers());

  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    Json::Value& object = (*store)[service_client_keys::SERVICE_CLIENT];
    object[service_client_keys::ALLOW_UNVERIFIED_SELF_HOSTED] = true;
    // No address: the resolver is unusable as a whole and the built-in one is taken.
    object[service_client_keys::DOH_RESOLVER]["ipv4"] = Json::Value(Json::arrayValue);
  }
  ServerRequest client;
  engine_->OnMain([&] { client.Initialize(); });
  EXPECT_TRUE(URLFetcher::allowUnverifiedSelfHostedServers());
  EXPECT_EQ(URLFetcher::dohResolver().host, URLFetcher::defaultDohResolver().host);
  engine_->OnMain([&] { client.StopThreads(); });
}

}  // namespace
}  // namespace brevanto
