// The user's VPN profile store: what is saved comes back, a save of an outdated copy is
// refused as stale, and processes that save at once keep each other's profiles.
#include "clientsdk/vpn/vpn_profile_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "support/json_text.h"
#include "support/temp_dir.h"

namespace {

using brevanto::client::LinuxVpnProfileStore;
using brevanto::client::PlatformError;
using brevanto::client::VpnProfile;

struct StoreAnswer {
  std::optional<VpnProfile> profile;
  std::optional<std::vector<VpnProfile>> profiles;
  std::optional<PlatformError> error;
};

class VpnProfileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { runner_ = std::thread([this] { loop_.run(); }); }
  void TearDown() override {
    loop_.quit();
    runner_.join();
  }
  std::shared_ptr<foundation::DefaultsStore> Domain() {
    return std::make_shared<foundation::DefaultsStore>(dir_.path(), LinuxVpnProfileStore::kDomain);
  }
  // Runs one store operation on the loop and waits for its answer there.
  template <class Operation>
  StoreAnswer Run(Operation operation) {
    std::promise<StoreAnswer> answer;
    loop_.post([&] { operation(answer); });
    return answer.get_future().get();
  }
  StoreAnswer Save(const VpnProfile& profile) {
    return Run([&](std::promise<StoreAnswer>& answer) {
      store_->save(profile, [&answer](std::optional<VpnProfile> saved, std::optional<PlatformError> error) {
        answer.set_value({saved, std::nullopt, error});
      });
    });
  }
  StoreAnswer LoadAll() {
    return Run([&](std::promise<StoreAnswer>& answer) {
      store_->loadAll([&answer](std::optional<std::vector<VpnProfile>> profiles, std::optional<PlatformError> error) {
        answer.set_value({std::nullopt, profiles, error});
      });
    });
  }
  StoreAnswer Load(const VpnProfile& profile) {
    return Run([&](std::promise<StoreAnswer>& answer) {
      store_->load(profile, [&answer](std::optional<VpnProfile> loaded, std::optional<PlatformError> error) {
        answer.set_value({loaded, std::nullopt, error});
      });
    });
  }
  StoreAnswer Remove(const VpnProfile& profile) {
    return Run([&](std::promise<StoreAnswer>& answer) {
      store_->remove(profile, [&answer](std::optional<PlatformError> error) {
        answer.set_value({std::nullopt, std::nullopt, error});
      });
    });
  }

  brevanto_test::TempDir dir_;
  foundation::MainLoop loop_;
  std::shared_ptr<LinuxVpnProfileStore> store_ = std::make_shared<LinuxVpnProfileStore>(loop_, Domain());
  std::thread runner_;
};

VpnProfile FullProfile(const std::string& name) {
  VpnProfile profile;
  profile.localizedDescription = name;
  profile.enabled = true;
  profile.onDemandEnabled = true;
  profile.onDemandRules = brevanto_test::ParseJson(R"([{"action": "connect"}, {"action": "ignore"}])");
  brevanto::client::TunnelProviderProtocol protocol;
  protocol.serverAddress = "127.0.0.1:9339";
  protocol.providerBundleIdentifier = "brevanto-tunnel.service";
  protocol.includeAllNetworks = true;
  protocol.excludeCellularServices = false;
  profile.protocolConfiguration = protocol;
  profile.excludedDomains = {"brevanto.com"};
  return profile;
}

TEST_F(VpnProfileStoreTest, ASavedProfileComesBackAsSavedAndRemovalTakesItAway) {
  const StoreAnswer saved = Save(FullProfile("Brevanto"));
  ASSERT_FALSE(saved.error);
  ASSERT_TRUE(saved.profile);
  EXPECT_FALSE(saved.profile->identifier.empty());
  EXPECT_EQ(saved.profile->revision, 1);

  const StoreAnswer loaded = LoadAll();
  ASSERT_TRUE(loaded.profiles);
  ASSERT_EQ(loaded.profiles->size(), 1u);
  EXPECT_EQ(loaded.profiles->front().toJson(), saved.profile->toJson());
  EXPECT_EQ(Domain()->getInt64(LinuxVpnProfileStore::kRevisionKey), 1);

  EXPECT_FALSE(Remove(*saved.profile).error);
  EXPECT_TRUE(LoadAll().profiles->empty());
  const StoreAnswer gone = Load(*saved.profile);
  ASSERT_TRUE(gone.error);
  EXPECT_FALSE(gone.profile);
  EXPECT_TRUE(Remove(*saved.profile).error);
}

TEST_F(VpnProfileStoreTest, SavingACopyLoadedBeforeAnotherSaveIsStale) {
  const VpnProfile first = *Save(FullProfile("Brevanto")).profile;
  VpnProfile copy = first;
  VpnProfile changed = first;
  changed.onDemandEnabled = false;
  ASSERT_FALSE(Save(changed).error);

  copy.enabled = false;
  const StoreAnswer stale = Save(copy);
  ASSERT_TRUE(stale.error);
  EXPECT_EQ(stale.error->domain, "NEVPNErrorDomain");
  EXPECT_EQ(stale.error->code, 4);
  EXPECT_TRUE(LoadAll().profiles->front().enabled) << "a stale save changes nothing";

  // Read again, the same change goes through.
  VpnProfile fresh = *Load(copy).profile;
  EXPECT_FALSE(fresh.onDemandEnabled);
  fresh.enabled = false;
  const StoreAnswer again = Save(fresh);
  ASSERT_FALSE(again.error);
  EXPECT_EQ(again.profile->revision, 3);
}

TEST_F(VpnProfileStoreTest, RecordsThatAreNoProfileAreSkippedAndKept) {
  ASSERT_TRUE(Domain()->set(LinuxVpnProfileStore::kProfilesKey,
                            brevanto_test::ParseJson(R"([{"identifier": 7}, "text", {"identifier": "x",
                                                         "revision": 1, "enabled": "yes"}])")));
  EXPECT_TRUE(LoadAll().profiles->empty());
  ASSERT_FALSE(Save(FullProfile("Brevanto")).error);
  EXPECT_EQ(LoadAll().profiles->size(), 1u);
  EXPECT_EQ(Domain()->getArray(LinuxVpnProfileStore::kProfilesKey)->size(), 4u);
}

TEST(VpnProfileStoreProcessesTest, TwoProcessesSavingAtOnceKeepEachOthersProfiles) {
  brevanto_test::TempDir dir;
  constexpr int kEach = 10;
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child runs its own loop on its only thread and leaves without exit handlers.
      foundation::MainLoop loop;
      LinuxVpnProfileStore store(
          loop, std::make_shared<foundation::DefaultsStore>(dir.path(), LinuxVpnProfileStore::kDomain));
      int saved = 0;
      loop.post([&] {
        for (int i = 0; i < kEach; ++i) {
          store.save(FullProfile("p" + std::to_string(c) + "-" + std::to_string(i)),
                     [&saved](std::optional<VpnProfile>, std::optional<PlatformError> error) { saved += !error; });
        }
        loop.post([&loop] { loop.quit(); });
      });
      loop.run();
      _exit(saved == kEach ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = -1;
    for (int i = 0; i < 3000 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (kill(pid, 0) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  foundation::DefaultsStore domain(dir.path(), LinuxVpnProfileStore::kDomain);
  std::set<std::string> names;
  const Json::Value records = domain.get(LinuxVpnProfileStore::kProfilesKey);
  for (const Json::Value& record : records) {
    names.insert(record["localizedDescription"].asString());
  }
  EXPECT_EQ(names.size(), 2u * kEach);
  EXPECT_EQ(domain.getInt64(LinuxVpnProfileStore::kRevisionKey), 2 * kEach);
}

}  // namespace
