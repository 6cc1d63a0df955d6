#ifndef TESTS_PACKETFILTERING_TRAFFIC_RULE_TEST_SUPPORT_H_
#define TESTS_PACKETFILTERING_TRAFFIC_RULE_TEST_SUPPORT_H_

// JSON and packet-view builders for the traffic rule tests.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "packetfiltering/packetfilteringcommon.h"
#include "packetfiltering/traffic_rule_filter.h"
#include "rtc_base/ip_address.h"

namespace brevanto_test {

inline Json::Value J(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text << ": " << errors;
  return value;
}

inline std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// A parsed packet view of a packet to `remote` (IPv4 or IPv6 text), port `port`.
struct InfoSpec {
  uint8_t protocol = 17;
  std::string remote = "203.0.113.5";
  uint16_t port = 0;
  std::string hostname{};
  uint8_t dscp = 0;
  std::string app{};
};

inline brevanto::packetfiltering::PacketInformation MakeInfo(const InfoSpec& spec) {
  brevanto::packetfiltering::socketInformation socket;
  rtc::IPAddress ip;
  EXPECT_TRUE(rtc::IPFromString(spec.remote, &ip)) << spec.remote;
  if (ip.family() == AF_INET) {
    socket.family = 4;
    const in_addr v4 = ip.ipv4_address();
    std::memcpy(socket.remoteAddress, &v4, sizeof(v4));
  } else {
    socket.family = 6;
    const in6_addr v6 = ip.ipv6_address();
    std::memcpy(socket.remoteAddress, &v6, sizeof(v6));
  }
  socket.protocol = spec.protocol;
  socket.remotePort = htons(spec.port);
  socket.hostname = spec.hostname;
  brevanto::packetfiltering::PacketInformation info(&socket);
  info.dscp = spec.dscp;
  info.appMatchString = spec.app;
  return info;
}

inline brevanto::packetfiltering::TrafficActions Actions(
    std::initializer_list<brevanto::packetfiltering::TrafficRuleAction::ActionType> types) {
  brevanto::packetfiltering::TrafficActions actions;
  for (auto type : types) actions.SetAction(type, true);
  return actions;
}

}  // namespace brevanto_test

#endif  // TESTS_PACKETFILTERING_TRAFFIC_RULE_TEST_SUPPORT_H_
