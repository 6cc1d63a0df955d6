#include "sdklibrary/list_payloads.h"

#include <arpa/inet.h>

#include <algorithm>

#include "sdklibrary/calls_common.h"

namespace brevantosdk {
namespace {

constexpr uint16_t kMaxListEntries = 100;

uint16_t Sent(uint16_t count) { return std::min(count, kMaxListEntries); }

template <typename Address>
Json::Value AddressList(int family, uint16_t count, const Address* addresses) {
  Json::Value list(Json::arrayValue);
  for (uint16_t i = 0; i < Sent(count); ++i) {
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(family, &addresses[i], text, sizeof(text));
    list.append(text);
  }
  return list;
}

}  // namespace

const char* portProtocolText(BrevantoSDK_PortProtocol protocol) {
  switch (protocol) {
    case BrevantoSDK_PortProtocol_Tcp:
    case BrevantoSDK_PortProtocol_Udp:
    case BrevantoSDK_PortProtocol_Icmp:
      return BrevantoSDK_PortProtocol_toString(protocol);
    default:
      return nullptr;
  }
}

Json::Value domainListPayload(uint16_t count, const char (*domains)[50]) {
  Json::Value list(Json::arrayValue);
  for (uint16_t i = 0; i < Sent(count); ++i) list.append(fieldText(domains[i]));
  return list;
}

Json::Value ipv4ListPayload(uint16_t count, const struct in_addr* addresses) {
  return AddressList(AF_INET, count, addresses);
}

Json::Value ipv6ListPayload(uint16_t count, const struct in6_addr* addresses) {
  return AddressList(AF_INET6, count, addresses);
}

Json::Value portListPayload(uint16_t count, const BrevantoSDK_ProtocolPortPair* ports) {
  Json::Value list(Json::arrayValue);
  for (uint16_t i = 0; i < Sent(count); ++i) {
    Json::Value entry;
    if (const char* proto = portProtocolText(ports[i].protocol)) entry["proto"] = proto;
    entry["port"] = ports[i].port;
    entry["portRangeEnd"] = ports[i].portRangeEnd;
    list.append(std::move(entry));
  }
  return list;
}

}  // namespace brevantosdk
