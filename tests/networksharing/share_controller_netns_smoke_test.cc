// Proactive connects across a veth pair to brevanto_test_share_host listening in a namespace
// on the sharing port: a cached, paired host is reconnected with its token, and the gateway
// of a local network is probed. Admissions run outside the settings lock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/secret_encryption.h"
#include "networksharing/share_controller.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "support/build_program.h"
#include "support/memory_secure_storage.h"
#include "support/netns_harness.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace networksharing {
namespace {

constexpr char kProbeHostUuid[] = "7e6d5c4b-3a29-4817-a6f5-e4d3c2b1a098";
constexpr char kProbeSelfUuid[] = "8f7e6d5c-4b3a-4928-b7a6-f5e4d3c2b1a0";

// Notes, for every new link, whether the settings lock was held while it was made.
class LockWatch : public rtc::LogSink {
 public:
  LockWatch() { rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO); }
  ~LockWatch() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override {
    if (message.find("have new network share for uuid") == std::string::npos) return;
    ++links;
#ifndef NDEBUG
    if (brevanto::settings::Instance()->_lock.CurrentThreadIsOwner()) ++underLock;
#endif
  }
  std::atomic<int> links{0};
  std::atomic<int> underLock{0};
};

class ShareControllerNetnsSmokeTest : public ::testing::Test {
 protected:
  ShareControllerNetnsSmokeTest() {
    brevanto::setCryptoKeyFolder(brevanto_test::SharedKeyFolder());
    brevanto::settings::Instance(dir_.File("settings.txt"));
  }
  ~ShareControllerNetnsSmokeTest() override {
    brevanto::settings::Deinit();
    brevanto::setCryptoKeyFolder("");
  }

  // A client and a host namespace joined by a veth pair, with the host program listening on
  // 10.233.2.2:9440. False (and a failure) when something could not be set up.
  bool StartHost(const std::string& token) {
    client_ = harness_.AddNamespace("client");
    const std::string host = harness_.AddNamespace("host");
    if (client_.empty() || host.empty() || !harness_.AddVeth(client_, "pc0", host, "ph0") ||
        !harness_.AddAddress(client_, "pc0", "10.233.2.1/24") || !harness_.AddAddress(host, "ph0", "10.233.2.2/24")) {
      ADD_FAILURE() << harness_.error();
      return false;
    }
    const std::string folder = harness_.AddFolder("share");
    const std::string tokenFile = folder + "/token";
    const int fd = open(tokenFile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    const std::string line = token + "\n";
    const bool written = fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) close(fd);
    if (!written) {
      ADD_FAILURE() << "token file";
      return false;
    }
    log_ = folder + "/host.log";
    pid_ = harness_.StartProcess(host,
                                 {brevanto_test::BuildProgramPath("brevanto_test_share_host"), "--listen",
                                  "10.233.2.2:9440", "--uuid", kProbeHostUuid, "--token-file", tokenFile,
                                  "--max-seconds", "60"},
                                 log_);
    const bool listening =
        pid_ > 0 && brevanto_test::WaitForFileText(log_, "listening 10.233.2.2:9440", std::chrono::seconds(10));
    EXPECT_TRUE(listening) << brevanto_test::ReadFileText(log_);
    return listening;
  }

  // Runs a controller in the client namespace on the fake clock until the host's log holds
  // `wanted` and `done` holds; true when they did.
  bool RunController(const brevanto::NetworkData& network, const std::string& wanted,
                     const std::function<bool()>& done = [] { return true; }) {
    bool seen = false;
    const bool ran = brevanto_test::RunInNamespace(client_, [&] {
      rtc::ScopedFakeClock clock;
      rtc::AutoThread thread;
      ShareController controller(&thread, 0);
      controller.setSecureStorageProvider(&storage_);
      UserData self;
      self.uuid = kProbeSelfUuid;
      controller.setUserData(self);
      controller.setPeerNetworks({network});
      controller.setClientEnabled(true);
      // The discovery run a second after start-up, then the proactive connects.
      for (int i = 0; i < 30; ++i) {
        clock.AdvanceTimeMillis(100);
        thread.ProcessMessages(0);
      }
      for (int i = 0; i < 2000 && !seen; ++i) {
        thread.ProcessMessages(5);
        if (i % 20 == 0) seen = brevanto_test::ReadFileText(log_).find(wanted) != std::string::npos && done();
      }
    });
    return ran && seen;
  }

  static brevanto::NetworkData ClientNetwork(bool withGateway) {
    brevanto::NetworkData network;
    network.guid = network.name = network.description = "pc0";
    rtc::IPFromString("10.233.2.1", &network.ip);
    network.prefixLength = 24;
    if (withGateway) rtc::IPFromString("10.233.2.2", &network.gateway);
    return network;
  }

  brevanto_test::TempDir dir_;
  brevanto_test::NetnsHarness harness_;
  brevanto_test::MemorySecureStorage storage_;
  std::string client_;
  std::string log_;
  pid_t pid_ = 0;
};

TEST_F(ShareControllerNetnsSmokeTest, CachedPairedHostIsReconnectedWithItsToken) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  const std::string token = ShareConnection::generateNewAuthToken();
  ASSERT_TRUE(StartHost(token));
  storage_.setSecureStorage(ShareConnection::getAuthTokenKeyFor(kProbeHostUuid), token);
  Json::Value record(Json::objectValue);
  record["initialized"] = true;
  record["uuid"] = kProbeHostUuid;
  record["supports_host"] = true;
  record["auto_reconnect"] = true;
  Json::Value& cached = record["networkCache"]["10.233.2.1"];
  cached["u"] = kProbeHostUuid;
  cached["p"] = 9440;
  cached["a"].append("10.233.2.2");
  {
    brevanto::settings* store = brevanto::settings::Instance();
    rtc::CritScope lock(&store->_lock);
    (*store)[brevanto::brevantosettings::NETWORK_SHARING_PEERS].append(record);
  }
  LockWatch watch;

  EXPECT_TRUE(RunController(ClientNetwork(false), "recv AUTH_TOKEN")) << brevanto_test::ReadFileText(log_);
  EXPECT_GE(watch.links.load(), 1);
  EXPECT_EQ(watch.underLock.load(), 0) << "admissions run after the settings lock is released";
  harness_.StopProcess(pid_);
  EXPECT_EQ(brevanto_test::ReadFileText(log_).find(token), std::string::npos);
}

TEST_F(ShareControllerNetnsSmokeTest, GatewayIsProbedOnTheSharingPort) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  ASSERT_TRUE(StartHost(ShareConnection::generateNewAuthToken()));
  LockWatch watch;

  // The probe learns who answered: the host's record gets its name.
  const auto named = [] {
    brevanto::settings* store = brevanto::settings::Instance();
    rtc::CritScope lock(&store->_lock);
    const Json::Value& records = (*store)[brevanto::brevantosettings::NETWORK_SHARING_PEERS];
    return records.isArray() && records.size() == 1 && records[0]["uuid"].asString() == kProbeHostUuid &&
           !records[0]["display_name"].asString().empty();
  };
  EXPECT_TRUE(RunController(ClientNetwork(true), "recv USER_DATA", named)) << brevanto_test::ReadFileText(log_);
  EXPECT_EQ(watch.links.load(), 1);
  EXPECT_EQ(watch.underLock.load(), 0);
  harness_.StopProcess(pid_);
}

}  // namespace
}  // namespace networksharing
