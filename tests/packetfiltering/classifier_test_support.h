#ifndef TESTS_PACKETFILTERING_CLASSIFIER_TEST_SUPPORT_H_
#define TESTS_PACKETFILTERING_CLASSIFIER_TEST_SUPPORT_H_

// A packet classifier for tests: its own DNS cache, application records scripted by local
// port instead of the system's lookup, and builders of the user packets it classifies.

#include <arpa/inet.h>
#include <json/json.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "packetfiltering/application_blocker.h"
#include "packetfiltering/dnscache.h"
#include "packetfiltering/payload_builders.h"
#include "packetfiltering/traffic_rule_test_support.h"
#include "support/ip_packet_builder.h"

namespace brevanto_test {

constexpr char kLocalV4[] = "10.202.0.2";
constexpr char kGatewayV4[] = "10.202.0.1";
constexpr char kLocalV6[] = "fd00:202::2";
constexpr uint8_t kSyn = 0x02, kAck = 0x10, kFin = 0x01, kRst = 0x04, kPsh = 0x08;
constexpr uint16_t kTypeA = 1, kTypeAAAA = 28;

inline Bytes UdpTo(const std::string& dst, uint16_t dport, const Bytes& payload = {}, uint16_t sport = 40000,
                   uint8_t tos = 0) {
  IPv4Options options{kLocalV4, dst, tos};
  return IPv4(kUdp, Udp(sport, dport, payload), options);
}

inline Bytes TcpTo(const std::string& dst, uint16_t dport, uint8_t flags, uint16_t sport = 50000,
                   const Bytes& payload = {}, uint8_t tos = 0) {
  IPv4Options options{kLocalV4, dst, tos};
  return IPv4(kTcp, Tcp(sport, dport, 1000, 0, flags, payload), options);
}

inline Bytes Udp6To(const std::string& dst, uint16_t dport, const Bytes& payload = {}, uint16_t sport = 40000) {
  IPv6Options options{kLocalV6, dst};
  return IPv6(kUdp, Udp(sport, dport, payload), options);
}

inline Bytes Tcp6To(const std::string& dst, uint16_t dport, uint8_t flags, uint16_t sport = 50000) {
  IPv6Options options{kLocalV6, dst};
  return IPv6(kTcp, Tcp(sport, dport, 1000, 0, flags), options);
}

// The same datagram coming back from the far end.
inline Bytes UdpFrom(const std::string& src, uint16_t sport, const Bytes& payload = {}, uint16_t dport = 40000) {
  IPv4Options options{src, kLocalV4};
  return IPv4(kUdp, Udp(sport, dport, payload), options);
}

inline Bytes DnsQueryFor(const std::string& name, uint16_t type) {
  return Concat({DnsHeader(kDnsQuery, 1, 0), DnsQuestion(DnsName(name), type)});
}

// "action,name,path" lines.
inline Json::Value BlockList(std::initializer_list<const char*> lines) {
  Json::Value list(Json::arrayValue);
  for (const char* line : lines) list.append(line);
  return list;
}

// An application record as the lookup gives it.
inline Json::Value AppRecord(const std::string& name, unsigned pid = 4242, const std::string& service = "") {
  Json::Value record(Json::objectValue);
  record["pid"] = pid;
  if (!name.empty()) {
    record["name"] = name;
    record["friendlyName"] = name.substr(name.rfind('/') + 1);
  }
  if (!service.empty()) record["service"] = service;
  return record;
}

// A rule list with one rule of `action` on the address `ip`.
inline Json::Value IpRule(const std::string& ip, const std::string& action, const std::string& description = "") {
  return J(R"([{"id":"test_)" + action + R"(","description":")" + description +
           R"(","conditions":[{"type":"ips","value":[")" + ip + R"("]}],"actions":[{"type":")" + action + R"("}]}])");
}

inline Json::Value DomainRule(const std::string& domain, const std::string& action) {
  return J(R"([{"id":"test_)" + action + R"(","conditions":[{"type":"domains","value":[")" + domain +
           R"("]}],"actions":[{"type":")" + action + R"("}]}])");
}

// The classifier with scripted application records (by local port, host order).
class TestClassifier {
 public:
  TestClassifier() : blocker(std::make_unique<brevanto::packetfiltering::AppBlocker>(cache)) {
    blocker->setApplicationLookupForTesting([this](const brevanto::packetfiltering::PacketInformation& info) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = apps_.find(ntohs(info.localPort));
      ++lookups_;
      return it != apps_.end() ? it->second : Json::Value();
    });
  }
  ~TestClassifier() { blocker.reset(); }

  void SetApp(uint16_t localPort, const Json::Value& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    apps_[localPort] = record;
  }
  int lookups() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lookups_;
  }

  brevanto::packetfiltering::PacketVerdict Out(const Bytes& ip,
                                               proxyproto::ProxyMode mode = proxyproto::PROXY_OFF) {
    auto packet = PacketWith(ip);
    return blocker->ShouldBlockPacket(packet.get(), false, mode);
  }
  brevanto::packetfiltering::PacketVerdict In(const Bytes& ip, proxyproto::ProxyMode mode = proxyproto::PROXY_OFF) {
    auto packet = PacketWith(ip);
    return blocker->ShouldBlockPacket(packet.get(), true, mode);
  }

  brevanto::packetfiltering::SniffedDnsCache cache;
  std::unique_ptr<brevanto::packetfiltering::AppBlocker> blocker;

 private:
  std::mutex mutex_;
  std::map<uint16_t, Json::Value> apps_;
  int lookups_ = 0;
};

}  // namespace brevanto_test

#endif  // TESTS_PACKETFILTERING_CLASSIFIER_TEST_SUPPORT_H_
