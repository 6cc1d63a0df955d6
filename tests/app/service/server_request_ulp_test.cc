// The connection-attempt report queue against the fake service: a burst of reports becomes
// one drain that sends them oldest first; a report without an answer waits for the next one;
// a report without a request network is dropped; unsent reports go with the client.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/service/server_request.h"
#include "tests/app/service/server_request_test_peer.h"
#include "tests/app/service/service_test_support.h"
#include "ulp/ulp_messages.h"

namespace brevanto {
namespace {

using brevanto_test::FakeAnswer;
using brevanto_test::Refusal;
using brevanto_test::ServiceClientFixture;
using brevanto_test::WaitUntil;

constexpr char kUlpPath[] = "/api/v1/users/ulp";

ulp::Message Report(const std::string& server) {
  ulp::Message message;
  message.direct_object = ulp::ClientConnects::From(NETWORK_ERROR);
  message.indirect_object.server = server;
  return message;
}

class ServerRequestUlpTest : public ServiceClientFixture {
 protected:
  ServerRequestTestPeer Peer() { return ServerRequestTestPeer(client_.get()); }
  void Send(const std::string& server) {
    engine_->OnMain([&] {
      ulp::Message message = Report(server);
      client_->SendUlpClientConnectsRequest(std::move(message));
      // The caller's report is left as it was.
      EXPECT_EQ(message.indirect_object.server, server);
    });
  }
  // The servers of the reports the fake received, in arrival order.
  std::vector<std::string> Sent() const {
    std::vector<std::string> servers;
    for (const auto& request : fake_->RequestsTo(kUlpPath)) {
      servers.push_back(request.JsonBody()["indirect_object"]["server"].asString());
    }
    return servers;
  }
  // Lets the drain that is due start, and waits until it has sent everything queued, or,
  // with `at_least` given, until that many reports reached the fake and the drain step ended.
  void Drain(size_t at_least = 0) {
    Advance(1000);
    if (at_least > 0) {
      EXPECT_TRUE(WaitUntil([&] { return RequestsTo(kUlpPath) >= at_least; }));
    } else {
      EXPECT_TRUE(WaitUntil([&] { return Peer().UlpQueueSize() == 0; }));
    }
    Peer().Thread1()->BlockingCall([] {});
  }
};

TEST_F(ServerRequestUlpTest, ABurstOfReportsIsSentByOneDrainInCallOrder) {
  std::vector<std::string> servers;
  for (int i = 0; i < 10; ++i) {
    servers.push_back("server-" + std::to_string(i));
    Send(servers.back());
    Advance(900);
  }
  Peer().Thread1()->BlockingCall([] {});
  EXPECT_EQ(RequestsTo(kUlpPath), 0u) << "nothing goes out while the burst lasts";
  EXPECT_EQ(Peer().UlpQueueSize(), 10u);
  Advance(100);
  ASSERT_TRUE(WaitUntil([&] { return RequestsTo(kUlpPath) == 10; })) << RequestsTo(kUlpPath);
  Peer().Thread1()->BlockingCall([] {});
  EXPECT_EQ(Sent(), servers);
  EXPECT_EQ(Peer().UlpQueueSize(), 0u);

  const auto requests = fake_->RequestsTo(kUlpPath);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_FALSE(requests[0].HasHeader("Authorization")) << "the report goes without credentials";
  EXPECT_EQ(requests[0].JsonBody()["verb"].asString(), "client-connects");
  EXPECT_EQ(requests[0].JsonBody()["direct_object"]["bvn_err"].asString(), "NETWORK_ERROR");
}

TEST_F(ServerRequestUlpTest, AnAnswerOfAnyStatusRemovesTheReportAndNoAnswerKeepsItFirst) {
  struct Case {
    const char* what;
    FakeAnswer answer;  // to every send of the first report
    bool answered;
  };
  const std::vector<Case> cases = {
      {"500 answer", FakeAnswer::Json(500, Json::Value(Json::objectValue)), true},
      {"connection closed without an answer", FakeAnswer::Refuse(Refusal::kClose), false},
  };
  for (const Case& c : cases) {
    fake_->SetDefault("POST", kUlpPath, c.answer);
    Send("a");
    Drain(1);
    EXPECT_EQ(Peer().UlpQueueSize(), c.answered ? 0u : 1u) << c.what;

    // The service answers again; the next report's drain sends what waits, oldest first.
    fake_->ClearScript();
    fake_->ClearRecord();
    Send("b");
    Drain();
    const std::vector<std::string> expected =
        c.answered ? std::vector<std::string>{"b"} : std::vector<std::string>{"a", "b"};
    EXPECT_EQ(Sent(), expected) << c.what;
    EXPECT_EQ(Peer().UlpQueueSize(), 0u) << c.what;
    fake_->ClearRecord();
  }
}

TEST_F(ServerRequestUlpTest, AReportWithoutARequestNetworkIsDropped) {
  networks_.Set({});
  Send("dropped");
  Drain();
  EXPECT_EQ(Peer().UlpQueueSize(), 0u);
  EXPECT_TRUE(log_->Contains("Dropping connection-attempt report: no request networks"));

  RequestHelper::InterfaceEntry loopback;
  loopback.name = "lo";
  loopback.address = "127.0.0.1";
  loopback.type = rtc::ADAPTER_TYPE_ETHERNET;
  networks_.Set({loopback});
  Send("kept");
  Drain();
  EXPECT_EQ(Sent(), std::vector<std::string>({"kept"}));
}

TEST_F(ServerRequestUlpTest, UnsentReportsAreDiscardedWithTheClient) {
  for (const char* server : {"one", "two", "three"}) Send(server);
  EXPECT_EQ(Peer().UlpQueueSize(), 3u);
  engine_->OnMain([&] { client_->StopThreads(); });
  signals_.reset();
  client_.reset();
  Advance(2000);
  EXPECT_EQ(RequestsTo(kUlpPath), 0u);
}

TEST_F(ServerRequestUlpTest, AClientDestroyedWithoutStopThreadsStopsEveryThreadItselfAndSendsNothing) {
  for (const char* server : {"one", "two"}) Send(server);
  engine_->OnMain([&] { Peer().CreateCaptiveThread(); });
  EXPECT_EQ(Peer().UlpQueueSize(), 2u);
  signals_.reset();
  engine_->OnMain([&] { client_.reset(); });
  EXPECT_TRUE(log_->Contains("Stopping captive portal request thread"));
  Advance(2000);
  EXPECT_EQ(RequestsTo(kUlpPath), 0u);
}

}  // namespace
}  // namespace brevanto
