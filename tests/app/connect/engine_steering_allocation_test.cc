// What the allocation request carries from the settings: forwarded ports, downstream subnets
// and residential-proxy rules with invalid entries dropped, the feature-flag and environment
// rules of the residential proxies, and the messages that store them (reconnecting only where
// a live session must pick the change up).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/connect/engine_steering_test_support.h"
#include "base/message_ids.h"
#include "settings/brevantosettings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::ParseJson;
using SteeringAllocationTest = brevanto_test::SteeringEngineTest;

constexpr char kSignedIn[] = R"({"plan":"x"})";

TEST_F(SteeringAllocationTest, ForwardPortsAndSubnetsDropInvalidEntriesNewestFirst) {
  Store(keys::ACCOUNTING_DATA, kSignedIn);
  Store(keys::CONNECTION_SETTINGS, R"({
      "forward_ports":[{"port":80,"proto":"tcp"},{"port":443,"proto":"tcp","ip":"10.0.0.5"},
                       {"port":0,"proto":"tcp"},{"port":65536,"proto":"udp"},{"port":53,"proto":""},
                       {"port":"22","proto":"tcp"},{"port":22.5,"proto":"tcp"},{"port":25,"proto":7},
                       {"port":8080,"proto":"udp","ip":""},5,{"proto":"tcp"}],
      "downstream_subnets":[{"address":"192.168.5.0","prefix_length":24},{"address":"10.0.0.0","prefix_length":33},
                            {"address":"10.1.0.0","prefix_length":0},{"address":"","prefix_length":8},
                            {"address":"10.2.0.0","prefix_length":"8"},"x",{"address":"10.3.0.0"}]})");
  EXPECT_EQ(engine_->getRequestedForwardPorts(), ParseJson(R"(["8080/udp","10.0.0.5:443/tcp","80/tcp"])"));
  EXPECT_EQ(log_.Count("invalid forward port setting "), 2u) << "only the entries of the wrong shape are logged";
  EXPECT_EQ(engine_->getRequestedDownstreamSubnets(), ParseJson(R"(["192.168.5.0/24"])"));
  EXPECT_EQ(log_.Count("invalid downstream subnet setting "), 2u);

  // Nothing is requested while signed out, nor from a list of the wrong kind.
  for (const char* accounting : {"", "null"}) {
    Store(keys::ACCOUNTING_DATA, accounting);
    EXPECT_EQ(engine_->getRequestedForwardPorts(), ParseJson("[]"));
    EXPECT_EQ(engine_->getRequestedDownstreamSubnets(), ParseJson("[]"));
  }
  Store(keys::ACCOUNTING_DATA, kSignedIn);
  Store(keys::CONNECTION_SETTINGS, R"({"forward_ports":{"port":80},"downstream_subnets":"10.0.0.0/8"})");
  EXPECT_EQ(engine_->getRequestedForwardPorts(), ParseJson("[]"));
  EXPECT_EQ(engine_->getRequestedDownstreamSubnets(), ParseJson("[]"));
}

TEST_F(SteeringAllocationTest, ResidentialProxiesFollowTheFlagTheEnvironmentAndTheUser) {
  struct Case {
    const char* flags;  // "feature_flags"
    bool dev_server;
    bool user;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", false, true, false},
           {"{}", true, true, true},
           {"{}", true, false, false},
           {R"({"residentialProxyEnabled":true})", false, true, true},
           {R"({"residentialProxyEnabled":true})", false, false, false},
           {R"({"residentialProxyEnabled":false})", true, true, false},
           {R"({"residentialProxyEnabled":"yes"})", true, true, false},
       }) {
    Store(keys::FEATURE_FLAGS, c.flags);
    Store(keys::DEV_SETTINGS, c.dev_server ? R"({"use_dev_server":true})" : R"({"use_dev_server":false})");
    Store(keys::PRIVACY_SETTINGS, c.user ? R"({"residential_proxy_enabled":true})" : "{}");
    EXPECT_EQ(engine_->getUseResidentialProxies(), c.expected) << c.flags << " dev " << c.dev_server << " user " << c.user;
  }
}

TEST_F(SteeringAllocationTest, ResidentialProxyRulesAreClippedToTheAllowedPorts) {
  Store(keys::TRAFFIC_RULES, R"([
      {"id":"r1","conditions":[{"type":"ports","value":[
          {"proto":"tcp","port":8005,"portRangeEnd":9000},{"proto":"udp","port":8000},
          {"proto":"tcp","port":7999},{"proto":"tcp","port":8000},{"proto":"icmp","port":8001},
          {"proto":"tcp","port":8002,"portRangeEnd":8004}]}],
       "actions":[{"type":"residential_proxy"}]},
      {"id":"r2","conditions":[{"type":"ports","value":[{"proto":"udp","port":53}]}],"actions":[{"type":"bypass"}]},
      {"id":"r3","conditions":[],"actions":[{"type":"residential_proxy"}]}])");
  struct Case {
    const char* flags;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{
           // The range reaches only as far as the allowed entry that holds its first port.
           {R"({"residentialProxyAllowedPorts":[{"proto":"tcp","port":8000,"portRangeEnd":8010}]})",
            "8005-8010/tcp,8000/tcp,8002-8004/tcp"},
           {R"({"residentialProxyAllowedPorts":[{"proto":"udp","port":8000},"x",{"proto":"tcp"},
                {"proto":"tcp","port":"8000","portRangeEnd":9000},{"proto":"tcp","port":8005,"portRangeEnd":0}]})",
            "8005/tcp,8000/udp"},
           {"{}", "8005-9000/tcp,8000/udp,7999/tcp,8000/tcp,8002-8004/tcp"},
           {R"({"residentialProxyAllowedPorts":"all"})", "8005-9000/tcp,8000/udp,7999/tcp,8000/tcp,8002-8004/tcp"},
           {R"({"residentialProxyAllowedPorts":[]})", ""},
       }) {
    Store(keys::FEATURE_FLAGS, c.flags);
    EXPECT_EQ(engine_->getRequestedResidentialProxyPorts(), c.expected) << c.flags;
  }

  Store(keys::FEATURE_FLAGS, R"({"residentialProxyAllowedPorts":[{"proto":"tcp","port":8000,"portRangeEnd":8010}]})");
  EXPECT_TRUE(engine_->isResidentialProxyPortAllowed("tcp", 8010));
  EXPECT_FALSE(engine_->isResidentialProxyPortAllowed("tcp", 8011));
  EXPECT_FALSE(engine_->isResidentialProxyPortAllowed("TCP", 8005));
}

TEST_F(SteeringAllocationTest, MessagesStoreAndReconnectOnlyWhereTheChangeNeedsIt) {
  struct Case {
    const char* what;
    uint32_t id;
    bool flag;  // for the residential-proxy switch
    UserState state;
    bool reconnects;
  };
  for (const Case& c : std::vector<Case>{
           {"forward ports while connected", MSG_SET_CONNECTION_FORWARD_PORTS, false, CONNECTED, false},
           {"subnets while connected", MSG_SET_DOWNSTREAM_SUBNETS, false, CONNECTED, false},
           {"exclude ranges while connected", MSG_SET_CUSTOM_EXCLUDE_IP_RANGES, false, CONNECTED, true},
           {"exclude ranges over the limit", MSG_SET_CUSTOM_EXCLUDE_IP_RANGES, false, OVERLIMIT, true},
           {"exclude ranges while signed in", MSG_SET_CUSTOM_EXCLUDE_IP_RANGES, false, LOGGED_IN, false},
           {"residential proxy switched on while connected", MSG_SET_RESIDENTIAL_PROXY_ENABLED, true, CONNECTED, true},
           {"residential proxy unchanged while connected", MSG_SET_RESIDENTIAL_PROXY_ENABLED, false, CONNECTED, false},
           {"residential proxy switched on while signed in", MSG_SET_RESIDENTIAL_PROXY_ENABLED, true, LOGGED_IN, false},
       }) {
    Store(keys::PRIVACY_SETTINGS, R"({"residential_proxy_enabled":false})");
    Store(keys::CONNECTION_SETTINGS, "{}");
    SteeringTestPeer::SetState(*engine_, c.state);
    Events();
    const size_t reconnects = log_.Count("Got reconnect message");
    if (c.id == MSG_SET_RESIDENTIAL_PROXY_ENABLED) {
      Post(c.id, std::make_unique<BoolMessageData>(c.flag));
      EXPECT_EQ(Stored(keys::PRIVACY_SETTINGS)["residential_proxy_enabled"], c.flag) << c.what;
      EXPECT_TRUE(log_.Contains(std::string("Setting residential proxy enabled to ") + (c.flag ? "1" : "0") +
                                ", changed: " + (c.flag ? "1" : "0")))
          << c.what;
      EXPECT_EQ(Payloads("report_privacy_settings").size(), 1u) << c.what;
    } else {
      PostJson(c.id, R"([{"port":80,"proto":"tcp"},"kept as given"])");
      const char* member = c.id == MSG_SET_CONNECTION_FORWARD_PORTS ? "forward_ports"
                           : c.id == MSG_SET_DOWNSTREAM_SUBNETS    ? "downstream_subnets"
                                                                   : "custom_exclude_ip_ranges";
      EXPECT_EQ(Stored(keys::CONNECTION_SETTINGS)[member], ParseJson(R"([{"port":80,"proto":"tcp"},"kept as given"])"))
          << c.what;
      EXPECT_EQ(Payloads("report_connection_settings").size(), 1u) << c.what;
    }
    EXPECT_EQ(log_.Count("Got reconnect message") - reconnects, c.reconnects ? 1u : 0u) << c.what;
    SteeringTestPeer::SetState(*engine_, LOGGED_OUT);
  }
}

}  // namespace
}  // namespace brevanto
