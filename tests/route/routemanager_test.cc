#include "route/routemanager.h"

#include <gtest/gtest.h>

#include <string>

namespace brevanto {
namespace {

rtc::IPAddress Ip(const std::string& text) {
  rtc::IPAddress ip;
  EXPECT_TRUE(rtc::IPFromString(text, &ip)) << text;
  return ip;
}

class RouteManagerTest : public testing::Test {
 protected:
  ~RouteManagerTest() override { RouteManager::ResetTestState(); }
};

TEST_F(RouteManagerTest, EmptyTableHasNoGateways) {
  RouteManager::UpdateDefaultRoutes();
  EXPECT_EQ(RouteManager::GetNumberDefaultRoutes(), 0u);
  EXPECT_TRUE(RouteManager::GetGateway("eth0", AF_INET).IsNil());
  EXPECT_FALSE(RouteManager::HaveTunDefaultRoutes(true, "10.202.0.2", 1));
}

TEST_F(RouteManagerTest, GatewayIsTheFirstRouteOfInterfaceAndFamily) {
  RouteManager::SetDefaultRoutesForTest({
      {Ip("0.0.0.0"), Ip("192.168.1.1"), "eth0"},
      {Ip("::"), Ip("fe80::1"), "eth0"},
      {Ip("0.0.0.0"), Ip("192.168.1.254"), "eth0"},
      {Ip("0.0.0.0"), Ip("10.0.0.1"), "wlan0"},
  });
  RouteManager::UpdateDefaultRoutes();  // frozen: keeps the installed table
  EXPECT_EQ(RouteManager::GetNumberDefaultRoutes(), 4u);
  EXPECT_EQ(RouteManager::GetGateway("eth0", AF_INET), Ip("192.168.1.1"));
  EXPECT_EQ(RouteManager::GetGateway("eth0", AF_INET6), Ip("fe80::1"));
  EXPECT_EQ(RouteManager::GetGateway("wlan0", AF_INET), Ip("10.0.0.1"));
  EXPECT_TRUE(RouteManager::GetGateway("wlan0", AF_INET6).IsNil());
  EXPECT_TRUE(RouteManager::GetGateway("ETH0", AF_INET).IsNil()) << "names match byte for byte";
  EXPECT_TRUE(RouteManager::GetGateway("eth", AF_INET).IsNil());

  RouteManager::ResetTestState();
  EXPECT_EQ(RouteManager::GetNumberDefaultRoutes(), 0u);
}

}  // namespace
}  // namespace brevanto
