/*
 * Drives a BonjourManager that can reach no mDNS daemon and checks what it sends, logs and
 * refuses. The fixture supplies the loop, the worker pools, the notification center and the sinks,
 * so effects show up in sent_, refreshes_ and log_. Work moves between threads: a test calls the
 * manager, then waits for the mDNS pool to go idle or flushes the loop, and only then looks at the
 * results.
 */
#include <gtest/gtest.h>
#include <json/value.h>
#include <stdlib.h>

#include <cmath>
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
#include "support/wait_until.h"
#include "support/log_lines.h"

namespace brevanto::client {
namespace {

using NetworkSharing::PeerDiscoveryInformation;

// A manager with a private main loop and queues, whose commands are recorded, and no mDNS
// daemon: the bus address names a socket that does not exist, so nothing reaches the
// machine's own bus.
class BonjourManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because the pointer from getenv may not survive the setenv below.
    if (const char* previous = getenv(kBusVariable)) previousBus_ = previous;
    // Set before the manager is created, so nothing it starts can pick up the old address.
    setenv(kBusVariable, "unix:path=/nonexistent/brevanto-test-no-bus", 1);
    runner_ = std::thread([this] { loop_.run(); });
    BonjourManager::Environment environment;
    environment.loop = &loop_;
    environment.mdnsQueue = &mdns_;
    environment.background = &background_;
    environment.center = &center_;
    // The lock lets this run on another thread than the test, which reads the list through Sent().
    environment.sendCommandText = [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(text);
    };
    environment.refreshNetworkSharingSettings = [this] { refreshes_.fetch_add(1); };
    environment.log = log_.Sink();
    manager_ = BonjourManager::create(std::move(environment));
  }
  void TearDown() override {
    // The order matters. The manager goes first, then the pool drains and the loop is flushed
    // while it still runs, since a Flush after quit could wait forever. The join comes last:
    // destroying a joinable std::thread ends the program.
    manager_.reset();
    EXPECT_TRUE(mdns_.waitUntilIdle(10000));
    Flush();
    loop_.quit();
    runner_.join();
    // Other clients of the system bus in this program read the variable afresh.
    if (previousBus_) {
      setenv(kBusVariable, previousBus_->c_str(), 1);
    } else {
      unsetenv(kBusVariable);
    }
  }
  // Posts a marker and waits until the loop has run it, relying on tasks running in the order they
  // were posted. Calling this on the loop's own thread would deadlock.
  void Flush() {
    std::promise<void> done;
    loop_.post([&done] { done.set_value(); });
    done.get_future().wait();
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

  static constexpr char kBusVariable[] = "DBUS_SYSTEM_BUS_ADDRESS";
  std::optional<std::string> previousBus_;
  // Members are destroyed in reverse order, so the loop, pools and center declared here outlive
  // manager_, which was given pointers to them.
  foundation::MainLoop loop_;
  foundation::WorkerPool mdns_{"test-mdns", 4};
  foundation::WorkerPool background_{"test-bg", 2};
  foundation::NotificationCenter center_;
  brevanto_test::LogLines log_;
  std::mutex mutex_;
  std::vector<std::string> sent_;
  std::atomic<int> refreshes_{0};
  std::thread runner_;
  std::shared_ptr<BonjourManager> manager_;
};

TEST_F(BonjourManagerTest, AResolvedShareGoesToTheEngineAsOneCommand) {
  Json::Value report(Json::objectValue);
  report["u"] = "uuid-1";
  report["p"] = 40123;
  report["a"].append("10.0.0.5");
  manager_->serviceWasResolved(report);
  Flush();
  // Json::Value keeps object keys sorted, so the text has a, p, u although the test set u first.
  EXPECT_EQ(Sent(), std::vector<std::string>{R"(["report_network_share",{"a":["10.0.0.5"],"p":40123,"u":"uuid-1"}])"});
  EXPECT_EQ(log_.Count(R"(MDNS Reporting Network share {"a":["10.0.0.5"],"p":40123,"u":"uuid-1"})"), 1u);
}

TEST_F(BonjourManagerTest, AReportThatJsonCannotCarryIsDropped) {
  Json::Value report(Json::objectValue);
  // JSON has no form for NaN, which makes the serialization fail.
  report["p"] = std::nan("");
  manager_->reportNetworkShare(report);
  // Without the flush the list could be empty merely because a command was still waiting in the
  // loop.
  Flush();
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(log_.Count("MDNS Could not serialize report_network_share with error"), 1u);
}

TEST_F(BonjourManagerTest, StartObserverBecomesTheBrowsersDelegateAndAsksForSettings) {
  manager_->startObserver();
  ASSERT_TRUE(mdns_.waitUntilIdle(10000));
  EXPECT_EQ(refreshes_.load(), 1);
  // The cast selects the ClientShareDiscovery base of the manager, so both sides are pointers to
  // the same type.
  EXPECT_EQ(manager_->netbrowser()->clientDelegate().get(), static_cast<ClientShareDiscovery*>(manager_.get()));
  EXPECT_EQ(log_.Count("MDNS BonjourManager startObserver - setting clientDelegate and refreshing settings"), 1u);
}

TEST_F(BonjourManagerTest, ListenersWaitForRequestsToBeEnabled) {
  // enableRequests keeps its default, which the expected log line shows to be false.
  PeerDiscoveryInformation information;
  information.discovering = true;
  manager_->setupListeners(information);
  ASSERT_TRUE(mdns_.waitUntilIdle(10000));
  EXPECT_EQ(log_.Count("MDNS BonjourManager setupListeners - enableRequests is false, returning"), 1u);
  EXPECT_EQ(log_.Count("starting browsing"), 0u);
}

TEST_F(BonjourManagerTest, WithoutADaemonBrowsingLogsOnceAndTheNextStateTriesAgain) {
  PeerDiscoveryInformation information;
  information.discovering = true;
  information.enableRequests = true;
  // The log accumulates over both rounds, so a count equal to attempt proves one line per call and
  // also that the second call really tried again.
  for (size_t attempt = 1; attempt <= 2; ++attempt) {
    manager_->setupListeners(information);
    ASSERT_TRUE(mdns_.waitUntilIdle(10000));
    EXPECT_EQ(log_.Count("MDNS NetBrowser could not reach the mDNS daemon"), attempt);
    EXPECT_EQ(log_.Count("MDNS NetBrowser thread exited"), attempt);
    EXPECT_FALSE(manager_->netbrowser()->isRunning());
  }
}

TEST_F(BonjourManagerTest, StoppingWithNothingRunningReturnsAtOnce) {
  // Comparing the log size before and after shows that stopping an idle browser and publisher
  // writes nothing.
  const size_t before = log_.Size();
  EXPECT_TRUE(manager_->netbrowser()->stopBrowsing());
  EXPECT_TRUE(manager_->netServicePublisher()->stopPublishing());
  EXPECT_EQ(log_.Size(), before);
}

TEST_F(BonjourManagerTest, IncompleteHostDataPublishesNothing) {
  struct Case {
    const char* what;
    std::string name;
    std::string type;
    int32_t port;
  };
  // Each case spoils one field and leaves the other two filled in, so a refusal can be put down to
  // that field.
  const std::vector<Case> cases = {
      {"port 0", "uuid-1", "_brevantosharing._tcp", 0},
      {"no name", "", "_brevantosharing._tcp", 9440},
      {"no type", "uuid-1", "", 9440},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    PeerDiscoveryInformation information;
    information.serviceName = c.name;
    information.serviceType = c.type;
    information.hostPort = c.port;
    manager_->setupPublishers(information);
    ASSERT_TRUE(mdns_.waitUntilIdle(10000));
    // The three cases share one log, so the expected count rises by one each time: 1, 2, 3.
    EXPECT_EQ(log_.Count("NetServicePublisher Failed to setup publisher due to invalid or incomplete host data."),
              ++expected)
        << c.what;
    EXPECT_EQ(log_.Count("NetServicePublisher thread is running"), 0u) << c.what;
  }
}

}  // namespace
}  // namespace brevanto::client
