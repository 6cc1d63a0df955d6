// Back-off after links that end on their own, on the fake clock: a refused port gives 5000,
// 30000 and 60000 ms and stays at the cap; connect codes still go; reaching the host clears it;
// ends this device asked for count nothing.

#include <sys/socket.h>

#include <memory>
#include <string>

#include "rtc_base/socket_server.h"
#include "share_controller_fixture.h"

namespace networksharing {
namespace share_controller_test {
namespace {


std::string BackoffLine(int64_t delay, int attempt) {
  return std::string(kHostA) + " connection failed, backoff " + std::to_string(delay) + "ms (attempt " +
         std::to_string(attempt) + ")";
}

class ShareBackoffTest : public ShareControllerFixture {
 protected:
  // A loopback port that nothing listens on: bound once, then released.
  uint16_t RefusedPort() {
    std::unique_ptr<rtc::Socket> socket(thread_.socketserver()->CreateSocket(AF_INET, SOCK_STREAM));
    EXPECT_EQ(socket->Bind(rtc::SocketAddress("127.0.0.2", 0)), 0);
    const uint16_t port = socket->GetLocalAddress().port();
    socket->Close();
    return port;
  }

  // Offers the share by discovery; true when a new link was made and ended in a failure.
  bool OfferAndFail(const NetworkShareData& share, int64_t delay, int attempt) {
    const size_t links = log_.Count(kNewLink);
    controller_->OnNetworkShareAvailable(share, DISCOVERY, brevanto::NetworkData());
    return log_.Count(kNewLink) == links + 1 && Pump([&] { return log_.Contains(BackoffLine(delay, attempt)); });
  }
};

TEST_F(ShareBackoffTest, RefusedPortBacksOffFiveThirtySixtySecondsAndStaysAtTheCap) {
  Start(LoopbackNetworks());
  const NetworkShareData share = Share(kHostA, {"127.0.0.2"}, RefusedPort());
  struct Step {
    int64_t delay;
    int attempt;
  };
  for (const Step& step : {Step{5000, 1}, Step{30000, 2}, Step{60000, 3}, Step{60000, 4}}) {
    SCOPED_TRACE(step.attempt);
    ASSERT_TRUE(OfferAndFail(share, step.delay, step.attempt)) << log_.Text();
    // The ended link is dropped by a task; then automatic offers wait out the delay.
    Advance(step.delay - 1, 1000);
    const size_t links = log_.Count(kNewLink);
    controller_->OnNetworkShareAvailable(share, DISCOVERY, brevanto::NetworkData());
    EXPECT_EQ(log_.Count(kNewLink), links) << "still backing off 1 ms before the end";
    Advance(1);
  }
}

TEST_F(ShareBackoffTest, ConnectCodeGoesDuringBackoffAndReachingTheHostClearsIt) {
  Start(LoopbackNetworks());
  Host& host = StartHost();
  const uint16_t port = host.address().port();
  hosts_.clear();
  NetworkShareData share = Share(kHostA, {"127.0.0.2"}, port);
  ASSERT_TRUE(OfferAndFail(share, 5000, 1));
  Advance(10);
  // A live host on another port: the user's offer is not held back.
  Host& live = StartHost();
  share = ShareOf(live);
  controller_->OnNetworkShareAvailable(share, DISCOVERY, brevanto::NetworkData());
  EXPECT_EQ(log_.Count(kNewLink), 1u) << "an automatic offer waits";
  controller_->OnNetworkShareAvailable(share, CONNECT_CODE, brevanto::NetworkData());
  ASSERT_TRUE(Pump([&] { return live.connected() && live.count(ConnectionMsg::USER_DATA) > 0; })) << log_.Text();

  // The link reached the host (PeerStatus 1): the next failure starts from the first delay.
  log_.Clear();
  live.closeConnection();
  EXPECT_TRUE(Pump([&] { return log_.Contains(BackoffLine(5000, 1)); })) << log_.Text();
}

TEST_F(ShareBackoffTest, EndsThisDeviceAskedForAreNoFailures) {
  Start(LoopbackNetworks());
  Host& host = StartHost();
  controller_->OnNetworkShareAvailable(ShareOf(host), DISCOVERY, brevanto::NetworkData());
  ASSERT_TRUE(Pump([&] { return host.connected(); }));
  controller_->setClientEnabled(false);
  ASSERT_TRUE(Pump([&] { return !host.connected(); }));

  controller_->setClientEnabled(true);
  controller_->OnNetworkShareAvailable(ShareOf(host), DISCOVERY, brevanto::NetworkData());
  ASSERT_TRUE(Pump([&] { return host.connected(); }));
  controller_->setPeerNetworks({Network("other", "127.0.0.3", 8)});
  ASSERT_TRUE(Pump([&] { return !host.connected(); }));
  EXPECT_FALSE(log_.Contains("connection failed, backoff")) << log_.Text();
}

}  // namespace
}  // namespace share_controller_test
}  // namespace networksharing
