#ifndef TESTS_PACKETFILTERING_PAYLOAD_BUILDERS_H_
#define TESTS_PACKETFILTERING_PAYLOAD_BUILDERS_H_

// Crafts the application payloads that the packet sniffers and the DNS parser read: TLS
// ClientHellos, Google QUIC client hellos, HTTP requests and DNS messages, written here from
// the published wire formats.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/ip_packet_builder.h"

namespace brevanto_test {

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

inline void AppendBE16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A TLS extension: type, length, data.
inline Bytes TlsExtension(uint16_t type, const Bytes& data) {
  Bytes b;
  AppendBE16(b, type);
  AppendBE16(b, data.size());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The server_name extension naming `name` (one host_name entry).
inline Bytes SniExtension(const std::string& name) {
  Bytes list;
  AppendBE16(list, name.size() + 3);
  list.push_back(0);  // host_name
  AppendBE16(list, name.size());
  list.insert(list.end(), name.begin(), name.end());
  return TlsExtension(0, list);
}

// A ClientHello record with `extensions` (already encoded) behind a session id of
// `session_id` bytes, two cipher suites and one compression method.
inline Bytes ClientHello(const Bytes& extensions, size_t session_id = 32) {
  Bytes body;
  body.push_back(3);
  body.push_back(3);
  body.insert(body.end(), 32, 0x11);  // random
  body.push_back(static_cast<uint8_t>(session_id));
  body.insert(body.end(), session_id, 0x22);
  AppendBE16(body, 4);
  body.insert(body.end(), {0x13, 0x01, 0x13, 0x02});
  body.push_back(1);
  body.push_back(0);
  AppendBE16(body, extensions.size());
  body.insert(body.end(), extensions.begin(), extensions.end());

  Bytes handshake = {1, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  handshake.insert(handshake.end(), body.begin(), body.end());
  Bytes record = {22, 3, 1};
  AppendBE16(record, handshake.size());
  record.insert(record.end(), handshake.begin(), handshake.end());
  return record;
}

// The usual shape: another extension, the server name, then one more, so that the name does
// not end the packet.
inline Bytes ClientHelloFor(const std::string& name) {
  return ClientHello(Concat({TlsExtension(10, {0, 2, 0, 29}), SniExtension(name), TlsExtension(23, {})}));
}

// A Google QUIC client hello in clear with the given (tag, value) pairs, followed by `padding`
// bytes.
inline Bytes QuicHello(const std::vector<std::pair<std::string, std::string>>& tags, size_t padding = 16) {
  Bytes b(30, 0);
  b[0] = 0x09;                                   // version present, 8-byte connection id
  for (int i = 1; i <= 8; ++i) b[i] = 0xC0 + i;  // connection id
  b[9] = 'Q';
  b[10] = '0';
  b[11] = '4';
  b[12] = '3';
  b[13] = 1;     // packet number
  b[26] = 0xA0;  // stream frame with a data length
  b[27] = 1;     // stream id
  b.insert(b.end(), {'C', 'H', 'L', 'O'});
  b.push_back(static_cast<uint8_t>(tags.size()));
  b.push_back(static_cast<uint8_t>(tags.size() >> 8));
  b.insert(b.end(), {0, 0});
  uint32_t end = 0;
  std::string values;
  for (const auto& [tag, value] : tags) {
    end += static_cast<uint32_t>(value.size());
    values += value;
    Bytes entry(tag.begin(), tag.end());
    entry.resize(4, 0);
    for (int i = 0; i < 4; ++i) entry.push_back(static_cast<uint8_t>(end >> (8 * i)));
    b.insert(b.end(), entry.begin(), entry.end());
  }
  b.insert(b.end(), values.begin(), values.end());
  b.insert(b.end(), padding, 0x2D);
  return b;
}

// ---- DNS messages.

// An uncompressed name: length-prefixed labels and the zero byte.
inline Bytes DnsName(const std::string& dotted) {
  Bytes b;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    b.push_back(static_cast<uint8_t>(dot - start));
    b.insert(b.end(), dotted.begin() + start, dotted.begin() + dot);
    start = dot + 1;
  }
  b.push_back(0);
  return b;
}

inline Bytes DnsPointer(size_t offset) {
  return {static_cast<uint8_t>(0xC0 | (offset >> 8)), static_cast<uint8_t>(offset)};
}

// Flags: 0x8180 for a standard response, 0x0100 for a standard query.
inline Bytes DnsHeader(uint16_t flags, size_t questions, size_t answers) {
  Bytes b = {0x12, 0x34};
  AppendBE16(b, flags);
  AppendBE16(b, questions);
  AppendBE16(b, answers);
  AppendBE16(b, 0);
  AppendBE16(b, 0);
  return b;
}

inline Bytes DnsQuestion(const Bytes& name, uint16_t type) {
  Bytes b = name;
  AppendBE16(b, type);
  AppendBE16(b, 1);
  return b;
}

inline Bytes DnsRecord(const Bytes& name, uint16_t type, const Bytes& data) {
  Bytes b = name;
  AppendBE16(b, type);
  AppendBE16(b, 1);
  b.insert(b.end(), {0, 0, 0x0E, 0x10});  // TTL
  AppendBE16(b, data.size());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

constexpr uint16_t kDnsResponse = 0x8180;
constexpr uint16_t kDnsQuery = 0x0100;

// A response to one question for `name` whose answers are (owner, type, data) records with
// uncompressed owners.
inline Bytes DnsResponse(const std::string& name, uint16_t type,
                         const std::vector<std::tuple<std::string, uint16_t, Bytes>>& answers,
                         uint16_t flags = kDnsResponse) {
  Bytes b = Concat({DnsHeader(flags, 1, answers.size()), DnsQuestion(DnsName(name), type)});
  for (const auto& [owner, record_type, data] : answers) {
    const Bytes record = DnsRecord(DnsName(owner), record_type, data);
    b.insert(b.end(), record.begin(), record.end());
  }
  return b;
}

}  // namespace brevanto_test

#endif  // TESTS_PACKETFILTERING_PAYLOAD_BUILDERS_H_
