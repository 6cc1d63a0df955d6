#ifndef SDKLIBRARY_LIST_PAYLOADS_H_
#define SDKLIBRARY_LIST_PAYLOADS_H_

#include <json/value.h>
#include <netinet/in.h>

#include <cstdint>

#include "sdklibrary/types.h"

// The list payloads that the firewall, local-proxy and streaming setters send: the first
// min(count, 100) entries, in order, as a JSON array (empty when count is 0).
namespace brevantosdk {

// "tcp", "udp" or "icmp"; null for any other protocol value, which is sent without a word.
const char* portProtocolText(BrevantoSDK_PortProtocol protocol);

Json::Value domainListPayload(uint16_t count, const char (*domains)[50]);
// Addresses as inet_ntop writes them.
Json::Value ipv4ListPayload(uint16_t count, const struct in_addr* addresses);
Json::Value ipv6ListPayload(uint16_t count, const struct in6_addr* addresses);
// {"proto", "port", "portRangeEnd"} per entry; "portRangeEnd" also when it is 0.
Json::Value portListPayload(uint16_t count, const BrevantoSDK_ProtocolPortPair* ports);

}  // namespace brevantosdk

#endif  // SDKLIBRARY_LIST_PAYLOADS_H_
