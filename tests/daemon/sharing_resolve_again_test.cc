// The engine's "look this host up again" across processes: the tunnel host, in a network
// namespace the test makes, ends a link to a sharing host; the application's client layer in
// this process, connected to the host's local API, hands the host's uuid to its browser as
// the notice the browser observes.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clientsdk/client_loop_fixture.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/sharing/net_browser.h"
#include "daemon/host_process.h"
#include "support/json_text.h"
#include "support/netns_harness.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using brevanto::client::BrevantoHandler;
using brevanto::client::NetBrowser;
using brevanto_test::HostProcess;
using std::chrono::seconds;

// A host's identity as a host on another system spells it: upper-case letters stay.
constexpr char kHostUuid[] = "0E9D8C7B-6A59-4847-9635-241302F1E0D9";
// Nothing listens there: the engine's link to it ends as soon as it is made.
constexpr char kHostAddress[] = "10.233.6.1";

class SharingResolveAgainTest : public brevanto_test::ClientLoopFixture {
 protected:
  void SetUp() override {
    BREVANTO_SKIP_WITHOUT_NET_ADMIN();
    engine_ns_ = harness_.AddNamespace("engine");
    const std::string peer = harness_.AddNamespace("peer");
    ASSERT_FALSE(engine_ns_.empty() || peer.empty()) << harness_.error();
    ASSERT_TRUE(harness_.AddVeth(engine_ns_, "e0", peer, "p0") &&
                harness_.AddAddress(engine_ns_, "e0", "10.233.6.2/24") &&
                harness_.AddAddress(peer, "p0", std::string(kHostAddress) + "/24") &&
                harness_.Ip(engine_ns_, std::string("route add default via ") + kHostAddress + " dev e0"))
        << harness_.error();

    HostProcess::Options options;
    options.args = {"--api-port", std::to_string(port_), "--data-dir", data_.path(), "--resource-dir",
                    resources_.path(), "--no-startup-connect"};
    options.launcher = {"ip", "netns", "exec", engine_ns_};
    host_ = std::make_unique<HostProcess>(options);
    ASSERT_TRUE(host_->WaitForLine("daemonReady", brevanto_test::kStartTimeout)) << host_->Stderr();

    // The client's loop, and so the socket it makes, live in the host's namespace, whose
    // loopback carries the local API.
    ClientLoopFixture::SetUp();
    ASSERT_TRUE(OnLoop([this] {
      netns_ = std::make_unique<brevanto_test::ScopedNetns>(engine_ns_);
      return netns_->entered();
    }));
    notices_token_ = center_.AddObserver(NetBrowser::kRemoveFromServiceCacheNotification,
                                         [this](const std::string&, const std::string& object) {
                                           std::lock_guard<std::mutex> lock(mutex_);
                                           notices_.push_back(object);
                                         });
    socket_ = MakeSocket(probe_.Real());
    handler_ = MakeApplicationHandler();
    socket_->startSocket(port_);
    ASSERT_TRUE(brevanto_test::WaitUntil([&] { return OnLoop([&] { return socket_->isConnected(); }); }, seconds(30)))
        << host_->Stderr();
  }

  void TearDown() override {
    if (handler_) {
      center_.RemoveObserver(notices_token_);
      socket_->stopSocket();
      Flush();
      Release(handler_);
    }
    if (netns_) OnLoop([this] { netns_.reset(); });
    if (runner_.joinable()) ClientLoopFixture::TearDown();
    if (host_ && host_->Running()) {
      kill(host_->pid(), SIGTERM);
      EXPECT_EQ(host_->WaitExit(brevanto_test::kStopTimeout), 0) << host_->Stderr();
    }
  }

  std::vector<std::string> Notices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }

  brevanto_test::NetnsHarness harness_;
  brevanto_test::TempDir data_;
  brevanto_test::TempDir resources_;
  const int port_ = brevanto_test::FreeLoopbackPort();
  std::string engine_ns_;
  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<brevanto_test::ScopedNetns> netns_;  // the loop thread's
  std::shared_ptr<BrevantoHandler> handler_;
  uint64_t notices_token_ = 0;
  std::mutex mutex_;
  std::vector<std::string> notices_;  // guarded by mutex_
};

TEST_F(SharingResolveAgainTest, AnEndedLinkReachesTheApplicationsBrowser) {
  handler_->sendCommand(BrevantoHandler::commandJSON("set_networksharing_client_enabled",
                                                     brevanto_test::ParseJson(R"({"client_enabled":true})")));
  // The host as the browser reports it; the engine links to it and the link ends at once.
  const std::string share = std::string(R"(["report_network_share",{"u":")") + kHostUuid + R"(","p":9440,"a":[")" +
                            kHostAddress + R"("],"x":true}])";
  // The engine takes the report once it knows the namespace's network: until a notice comes,
  // the report is sent again.
  EXPECT_TRUE(brevanto_test::WaitUntil(
      [&] {
        if (!Notices().empty()) return true;
        socket_->sendCommand(share);
        return false;
      },
      seconds(60), std::chrono::milliseconds(1000)))
      << host_->Stderr();
  const std::vector<std::string> notices = Notices();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(brevanto_test::ParseJson(notices[0]), brevanto_test::ParseJson(std::string(R"({"uuid":")") + kHostUuid + R"("})"));
}

}  // namespace
