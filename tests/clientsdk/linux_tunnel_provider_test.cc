// The Linux provider without a usable tunnel device: one error line naming the device, no
// packet flow, and every application failing with that reason on the provider's worker.

#include "clientsdk/linux_tunnel_provider.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "support/log_capture.h"

namespace brevanto {
namespace {

TEST(LinuxTunnelProviderTest, WithoutADeviceEveryApplicationFailsWithTheReason) {
  brevanto_test::LogCapture log;
  LinuxTunnelProvider::Options options;
  // Not a name this program may make, so no privileges change the outcome.
  options.deviceName = "tun-not-ours";
  LinuxTunnelProvider provider(options);
  EXPECT_EQ(provider.packetFlow(), nullptr);
  EXPECT_NE(provider.deviceError().find("no tunnel device tun-not-ours"), std::string::npos) << provider.deviceError();
  EXPECT_EQ(log.Count("Running without a tunnel: no tunnel device tun-not-ours"), 1u);

  foundation::TunnelNetworkSettings settings;
  settings.mtu = 1400;
  const foundation::TunnelNetworkSettings* const applications[] = {&settings, nullptr};
  for (const foundation::TunnelNetworkSettings* applied : applications) {
    std::promise<std::pair<std::optional<std::string>, std::string>> outcome;
    provider.setTunnelNetworkSettings(applied, [&outcome](const std::optional<std::string>& error) {
      char thread[16] = {};
      pthread_getname_np(pthread_self(), thread, sizeof(thread));
      outcome.set_value({error, thread});
    });
    std::future<std::pair<std::optional<std::string>, std::string>> result = outcome.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [error, thread] = result.get();
    EXPECT_EQ(error, provider.deviceError());
    EXPECT_EQ(thread, "tun-settings");
  }
  EXPECT_FALSE(provider.reasserting());
  provider.setReasserting(true);
  EXPECT_TRUE(provider.reasserting());
}

}  // namespace
}  // namespace brevanto
