// Network sharing's mDNS layer against real Avahi daemons: three network namespaces, each with
// its own message bus and avahi-daemon. This process browses through the "browse" namespace's
// daemon; hosts publish from the other two with the client layer's publisher (a child
// program) or with avahi-publish-service.
//
//   browse                                        host
//   b0 10.233.0.1/24   <------- veth ------->     h0 10.233.0.2/24
//                                                 llhost
//   b1 169.254.7.1/16  <------- veth ------->     l0 169.254.7.2/16 (link-local only)
//                                                 mixed
//   b2 192.168.77.1/24 <------- veth ------->     m0 192.168.77.2/24 and 169.254.77.2/16
//
// IPv6 is off on the links, so that each host has only the addresses it is given.

#include <gtest/gtest.h>
#include <json/value.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clientsdk/sharing/bonjour_manager.h"
#include "clientsdk/sharing/net_browser.h"
#include "clientsdk/sharing/net_service_publisher.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "foundation/worker_pool.h"
#include "rtc_base/time_utils.h"
#include "support/build_program.h"
#include "support/mdns_namespace.h"
#include "support/netns_harness.h"
#include "support/wait_until.h"
#include "support/log_lines.h"

namespace brevanto::client {
namespace {

using NetworkSharing::PeerDiscoveryInformation;
using std::chrono::seconds;

constexpr char kServiceType[] = "_brevantosharing._tcp";
constexpr char kPublishProgram[] = "brevanto_test_mdns_publish";
constexpr char kAvahiPublish[] = "/usr/bin/avahi-publish-service";

// The namespaces and daemons, shared by the tests of the suite (a daemon takes seconds to
// start). This process joins the browse namespace's bus once: the bus library keeps the
// first address it reads.
struct MdnsWorld {
  std::unique_ptr<brevanto_test::NetnsHarness> harness;
  brevanto_test::MdnsNamespace browse;
  brevanto_test::MdnsNamespace host;
  brevanto_test::MdnsNamespace llhost;
  brevanto_test::MdnsNamespace mixed;
  std::string skip;
  std::string failure;
  std::optional<std::string> previousBus;
};

MdnsWorld& World() {
  static MdnsWorld* const world = new MdnsWorld();
  return *world;
}

bool BuildWorld(MdnsWorld& world) {
  auto& h = *world.harness;
  const std::string browse = h.AddNamespace("browse");
  const std::string host = h.AddNamespace("host");
  const std::string llhost = h.AddNamespace("llhost");
  const std::string mixed = h.AddNamespace("mixed");
  if (browse.empty() || host.empty() || llhost.empty() || mixed.empty()) return false;
  for (const std::string& ns : {browse, host, llhost, mixed}) {
    if (!h.Run(brevanto_test::NetnsHarness::ExecPrefix(ns) + "sysctl -qw net.ipv6.conf.all.disable_ipv6=1") ||
        !h.Run(brevanto_test::NetnsHarness::ExecPrefix(ns) + "sysctl -qw net.ipv6.conf.default.disable_ipv6=1")) {
      return false;
    }
  }
  // The link-local address last: the daemon then hands it out for the host's name.
  return h.AddVeth(browse, "b0", host, "h0") && h.AddVeth(browse, "b1", llhost, "l0") &&
         h.AddVeth(browse, "b2", mixed, "m0") && h.AddAddress(browse, "b0", "10.233.0.1/24") &&
         h.AddAddress(host, "h0", "10.233.0.2/24") && h.AddAddress(browse, "b1", "169.254.7.1/16") &&
         h.AddAddress(llhost, "l0", "169.254.7.2/16") && h.AddAddress(browse, "b2", "192.168.77.1/24") &&
         h.AddAddress(mixed, "m0", "192.168.77.2/24") && h.AddAddress(mixed, "m0", "169.254.77.2/16");
}

class MdnsSharingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    MdnsWorld& world = World();
    if (const char* previous = getenv("DBUS_SYSTEM_BUS_ADDRESS")) world.previousBus = previous;
    if (!brevanto_test::HasNetAdmin()) {
      world.skip = "needs CAP_NET_ADMIN to create network namespaces and veth pairs; skipped";
      return;
    }
    if (!brevanto_test::HaveMdnsDaemons()) {
      world.skip = "needs avahi-daemon and dbus-daemon (scripts/install-deps.sh); skipped";
      return;
    }
    world.harness = std::make_unique<brevanto_test::NetnsHarness>();
    if (!BuildWorld(world)) {
      world.failure = "namespaces: " + world.harness->error();
      return;
    }
    const auto& spaces = world.harness->namespaces();
    if (!world.browse.Start(*world.harness, spaces[0], {"b0", "b1", "b2"}, "brvt-browse")) {
      world.failure = world.browse.error();
    } else if (!world.host.Start(*world.harness, spaces[1], {"h0"}, "brvt-host")) {
      world.failure = world.host.error();
    } else if (!world.llhost.Start(*world.harness, spaces[2], {"l0"}, "brvt-llhost")) {
      world.failure = world.llhost.error();
    } else if (!world.mixed.Start(*world.harness, spaces[3], {"m0"}, "brvt-mixed")) {
      world.failure = world.mixed.error();
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", world.browse.busAddress().c_str(), 1);
  }
  static void TearDownTestSuite() {
    MdnsWorld& world = World();
    if (!world.harness) return;
    world.harness.reset();
    // Other clients of the system bus in this program read the variable afresh.
    if (world.previousBus) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", world.previousBus->c_str(), 1);
    } else {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

  void SetUp() override {
    if (!World().skip.empty()) GTEST_SKIP() << World().skip;
    ASSERT_TRUE(World().failure.empty()) << World().failure;
    runner_ = std::thread([this] { loop_.run(); });
    BonjourManager::Environment environment;
    environment.loop = &loop_;
    environment.mdnsQueue = &mdns_;
    environment.background = &background_;
    environment.center = &center_;
    environment.sendCommandText = [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(text);
    };
    environment.refreshNetworkSharingSettings = [] {};
    environment.log = log_.Sink();
    manager_ = BonjourManager::create(std::move(environment));
    manager_->startObserver();
  }
  void TearDown() override {
    if (!runner_.joinable()) return;
    for (pid_t pid : children_) World().harness->StopProcess(pid);
    manager_.reset();
    EXPECT_TRUE(mdns_.waitUntilIdle(20000));
    EXPECT_TRUE(background_.waitUntilIdle(20000));
    Flush();
    loop_.quit();
    runner_.join();
    if (HasFailure()) std::fprintf(stderr, "client log:\n%s", log_.Text().c_str());
  }

  void Flush() {
    std::promise<void> done;
    loop_.post([&done] { done.set_value(); });
    done.get_future().wait();
  }
  void Advance(int64_t ms) {
    clock_.AdvanceTimeMillis(ms);
    Flush();
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  // The reports of the host with `uuid`: a host of an earlier test may still be in the
  // daemon's cache for a moment, and be reported too.
  std::vector<std::string> SentFor(const std::string& uuid) {
    std::vector<std::string> reports;
    for (const std::string& text : Sent()) {
      if (text.find(R"("u":")" + uuid + R"(")") != std::string::npos) reports.push_back(text);
    }
    return reports;
  }
  size_t SentCount(const std::string& uuid) { return SentFor(uuid).size(); }
  void Browse() {
    PeerDiscoveryInformation information;
    information.discovering = true;
    information.enableRequests = true;
    manager_->setupListeners(information);
  }
  // Publishes `name` from `where` with the client layer's publisher; the host's uuid is the name.
  pid_t PublishHost(brevanto_test::MdnsNamespace& where, const std::string& name, int port) {
    const std::string program = brevanto_test::BuildProgramPath(kPublishProgram);
    const pid_t pid = where.StartClient({program, "--name", name, "--port", std::to_string(port), "--directory",
                                         "dir.example", "--team", "team-1", "--uuid", name, "--max-seconds", "300"},
                                        where.folder() + "/" + name + ".log");
    EXPECT_GT(pid, 0) << World().harness->error();
    children_.push_back(pid);
    return pid;
  }
  void Unpublish(pid_t pid) { World().harness->StopProcess(pid); }
  static std::string ReportOf(const std::string& name, int port, const std::string& address) {
    return R"(["report_network_share",{"a":[")" + address + R"("],"d":"dir.example","p":)" + std::to_string(port) +
           R"(,"t":["team-1"],"u":")" + name + R"("}])";
  }

  rtc::ScopedFakeClock clock_;
  foundation::MainLoop loop_;
  foundation::WorkerPool mdns_{"test-mdns", 4};
  foundation::WorkerPool background_{"test-bg", 2};
  foundation::NotificationCenter center_;
  brevanto_test::LogLines log_;
  std::mutex mutex_;
  std::vector<std::string> sent_;
  std::vector<pid_t> children_;
  std::thread runner_;
  std::shared_ptr<BonjourManager> manager_;
};

TEST_F(MdnsSharingTest, APublishedHostIsReportedOnceAndAgainWhenItReturns) {
  Browse();
  const pid_t first = PublishHost(World().host, "uuid-a", 40123);
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return SentCount("uuid-a") >= 1; }, seconds(30)));
  EXPECT_EQ(SentFor("uuid-a")[0], ReportOf("uuid-a", 40123, "10.233.0.2"));

  Unpublish(first);
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return log_.Count("didRemove service uuid-a") >= 1; }, seconds(30)));
  EXPECT_EQ(SentCount("uuid-a"), 1u);

  PublishHost(World().host, "uuid-a", 40123);
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return SentCount("uuid-a") >= 2; }, seconds(30)));
  EXPECT_EQ(SentFor("uuid-a")[1], ReportOf("uuid-a", 40123, "10.233.0.2"));
}

TEST_F(MdnsSharingTest, AHostWithOnlyLinkLocalAddressesIsResolvedAgainTwentySecondsLater) {
  Browse();
  PublishHost(World().llhost, "uuid-ll", 40124);
  ASSERT_TRUE(brevanto_test::WaitUntil(
      [&] { return log_.Count("MDNS Net Service Address is local link, continue 169.254.7.2") >= 1; }, seconds(30)));
  // The reader has scheduled the next resolution once the background queue is idle.
  ASSERT_TRUE(background_.waitUntilIdle(10000));
  EXPECT_EQ(log_.Count("netServiceWillResolve uuid-ll"), 1u);
  Advance(NetBrowser::kResolveAgainDelayMs - 1000);
  ASSERT_TRUE(background_.waitUntilIdle(10000));
  Flush();
  EXPECT_EQ(log_.Count("netServiceWillResolve uuid-ll"), 1u);
  Advance(1000);
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return log_.Count("netServiceWillResolve uuid-ll") >= 2; }, seconds(30)));
  ASSERT_TRUE(brevanto_test::WaitUntil(
      [&] { return log_.Count("MDNS Net Service Address is local link, continue 169.254.7.2") >= 2; }, seconds(30)));
  ASSERT_TRUE(background_.waitUntilIdle(10000));
  EXPECT_EQ(SentCount("uuid-ll"), 0u);
}

// A host with a link-local and a routable address is reported from its first resolution
// with the routable one, whichever of them the daemon hands out for its name: no resolution
// again 20 s later (the test's clock does not move) is needed.
TEST_F(MdnsSharingTest, AHostWithALinkLocalAndARoutableAddressIsReportedAtOnce) {
  Browse();
  PublishHost(World().mixed, "uuid-m", 40132);
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return SentCount("uuid-m") >= 1; }, seconds(30))) << log_.Text();
  EXPECT_EQ(SentFor("uuid-m")[0], ReportOf("uuid-m", 40132, "192.168.77.2"));
  EXPECT_EQ(log_.Count("netServiceWillResolve uuid-m"), 1u);
}

TEST_F(MdnsSharingTest, MalformedRecordsGiveNoReport) {
  if (access(kAvahiPublish, X_OK) != 0) GTEST_SKIP() << "needs avahi-publish-service (avahi-utils); skipped";
  struct Record {
    const char* name;
    std::vector<std::string> txt;
  };
  const std::vector<Record> records = {
      {"bad-no-equals", {R"(userData={"u":"x"})", "bare"}},
      {"bad-utf8", {"userData={\"u\":\"\xff\"}"}},
      {"bad-no-user-data", {R"(other={"u":"x"})"}},
      {"bad-not-json", {"userData={u:x"}},
      {"bad-not-object", {"userData=[1]"}},
  };
  Browse();
  for (const Record& record : records) {
    std::vector<std::string> argv = {kAvahiPublish, record.name, kServiceType, "40125"};
    argv.insert(argv.end(), record.txt.begin(), record.txt.end());
    const pid_t pid = World().host.StartClient(argv, World().host.folder() + "/" + record.name + ".log");
    ASSERT_GT(pid, 0);
    children_.push_back(pid);
  }
  for (const Record& record : records) {
    EXPECT_TRUE(brevanto_test::WaitUntil(
        [&] { return log_.Count(std::string("MDNS netServiceDidResolveAddress ") + record.name) >= 1; }, seconds(30)))
        << record.name;
  }
  ASSERT_TRUE(background_.waitUntilIdle(10000));
  EXPECT_EQ(SentCount("x"), 0u);
  EXPECT_EQ(log_.Count("MDNS Could not serialize txt data"), 1u);
}

TEST_F(MdnsSharingTest, TheRemovalNotificationResolvesTheNamedHostAgain) {
  Browse();
  PublishHost(World().host, "uuid-r", 40126);
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return SentCount("uuid-r") >= 1; }, seconds(30)));
  ASSERT_TRUE(background_.waitUntilIdle(10000));
  // The observer runs on the posting thread, so a malformed object has done nothing once
  // Post returns.
  for (const char* object : {"", "not json", "[]", R"({"uuid":5})", R"({"id":"uuid-r"})"}) {
    center_.Post(NetBrowser::kRemoveFromServiceCacheNotification, object);
  }
  EXPECT_EQ(log_.Count("netServiceWillResolve uuid-r"), 1u);
  center_.Post(NetBrowser::kRemoveFromServiceCacheNotification, R"({"uuid":"uuid-r"})");
  EXPECT_EQ(log_.Count("netServiceWillResolve uuid-r"), 2u);
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return SentCount("uuid-r") >= 2; }, seconds(30)));
  EXPECT_EQ(SentFor("uuid-r")[1], ReportOf("uuid-r", 40126, "10.233.0.2"));
}

TEST_F(MdnsSharingTest, TwoStartsMakeOneBrowseLoopAndAStopEmptiesTheList) {
  const std::shared_ptr<NetBrowser> browser = manager_->netbrowser();
  std::thread loop([&] { browser->startBrowsing(kServiceType); });
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return log_.Count("MDNS NetBrowser thread is running") >= 1; }));
  // A second start while the loop runs returns at once.
  browser->startBrowsing(kServiceType);
  EXPECT_EQ(log_.Count("MDNS NetBrowser thread is running"), 1u);
  PublishHost(World().host, "uuid-s", 40127);
  ASSERT_TRUE(brevanto_test::WaitUntil(
      [&] {
        const std::vector<std::string> names = browser->serviceNames();
        return std::find(names.begin(), names.end(), "uuid-s") != names.end();
      },
      seconds(30)));
  EXPECT_TRUE(browser->stopBrowsing());
  EXPECT_TRUE(browser->serviceNames().empty());
  EXPECT_FALSE(browser->isRunning());
  loop.join();
  EXPECT_EQ(log_.Count("MDNS NetBrowser thread exited"), 1u);
}

TEST_F(MdnsSharingTest, EqualInformationPublishesOnceAndChangedInformationRepublishes) {
  const std::shared_ptr<NetServicePublisher> publisher = manager_->netServicePublisher();
  PeerDiscoveryInformation information;
  information.discovering = true;
  information.serviceName = "uuid-self";
  information.hostPort = 40128;
  information.hostData.u = "uuid-self";
  std::thread first([&] { publisher->setupPublisher(information); });
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return log_.Count("NetService netServiceDidPublish uuid-self") >= 1; },
                                       seconds(30)));
  publisher->setupPublisher(information);
  EXPECT_EQ(log_.Count("NetServicePublisher thread is running"), 1u);

  PeerDiscoveryInformation changed = information;
  changed.hostPort = 40129;
  std::thread second([&] { publisher->setupPublisher(changed); });
  first.join();
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return log_.Count("NetService netServiceDidPublish uuid-self") >= 2; },
                                       seconds(30)));
  EXPECT_EQ(log_.Count("NetServicePublisher thread is running"), 2u);
  EXPECT_EQ(publisher->currentPeerDiscoveryInformation(), changed);
  EXPECT_TRUE(publisher->stopPublishing());
  second.join();
  EXPECT_FALSE(publisher->currentPeerDiscoveryInformation());
}

TEST_F(MdnsSharingTest, WithoutTheDaemonBrowsingLogsOnceAndTheNextDiscoveryStateTriesAgain) {
  World().browse.StopDaemon();
  Browse();
  ASSERT_TRUE(mdns_.waitUntilIdle(20000));
  EXPECT_EQ(log_.Count("MDNS NetBrowser could not reach the mDNS daemon: Daemon not running"), 1u);
  EXPECT_FALSE(manager_->netbrowser()->isRunning());
  ASSERT_TRUE(World().browse.StartDaemon()) << World().browse.error();
  PublishHost(World().host, "uuid-n", 40131);
  Browse();
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return SentCount("uuid-n") >= 1; }, seconds(30)));
  EXPECT_EQ(SentFor("uuid-n")[0], ReportOf("uuid-n", 40131, "10.233.0.2"));
}

TEST_F(MdnsSharingTest, BrowsingSurvivesTheDaemonStoppingAndResumesWhenItIsBack) {
  Browse();
  PublishHost(World().host, "uuid-d", 40130);
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return SentCount("uuid-d") >= 1; }, seconds(30)));
  World().browse.StopDaemon();
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return log_.Count("MDNS NetBrowser lost the mDNS daemon") >= 1; },
                                       seconds(30)));
  ASSERT_TRUE(World().browse.StartDaemon()) << World().browse.error();
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return SentCount("uuid-d") >= 2; }, seconds(60)));
  EXPECT_EQ(SentFor("uuid-d")[1], ReportOf("uuid-d", 40130, "10.233.0.2"));
  EXPECT_TRUE(manager_->netbrowser()->isRunning());
}

}  // namespace
}  // namespace brevanto::client
