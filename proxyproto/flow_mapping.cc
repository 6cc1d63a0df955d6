#include "proxyproto/flow_mapping.h"

#include <arpa/inet.h>

#include <cstring>
#include <string_view>

#include "base/inner_ip.h"
#include "packetfiltering/packetmangling.h"
#include "proxyproto/proxy_addresses.h"

namespace proxyproto {
namespace {

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Store16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

}  // namespace

struct FlowMapping::Slot {
  bool used;
  bool established;  // the application acknowledged the handshake
  bool closing;      // a FIN or reset was seen
  bool syn_ack_seen;
  uint16_t client_port;
  uint16_t server_port;
  int64_t last_active;
  int64_t started;  // when the SYN came
  uint8_t client[16];
  uint8_t server[16];
};

struct FlowMapping::Family {
  Family(uint8_t version, const char* alias_text, const char* pool_text) : version(version) {
    const int af = version == 4 ? AF_INET : AF_INET6;
    address_length = version == 4 ? 4 : 16;
    inet_pton(af, alias_text, alias);
    // The pool's text carries a prefix length; the address in front of it is all that counts.
    const std::string pool_address(pool_text, std::strchr(pool_text, '/'));
    inet_pton(af, pool_address.c_str(), pool);
    // Zeroed pages cost nothing until a flow lands on them.
    slots.reset(static_cast<Slot*>(std::calloc(kPoolSlots, sizeof(Slot))));
  }

  bool InPool(const uint8_t* address) const { return std::memcmp(address, pool, address_length - 2) == 0; }
  uint32_t OffsetOf(const uint8_t* address) const {
    return Load16(address + address_length - 2);
  }

  const uint8_t version;
  size_t address_length;
  uint8_t alias[16] = {};
  uint8_t pool[16] = {};
  uint16_t listener_port = 0;
  uint32_t cursor = 0;  // the offset taken last
  std::unique_ptr<Slot, FreeDeleter> slots;
};

bool FlowMapping::Tuple::operator==(const Tuple& other) const { return std::memcmp(this, &other, sizeof(Tuple)) == 0; }

size_t FlowMapping::TupleHash::operator()(const Tuple& tuple) const {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(&tuple), sizeof(Tuple)));
}

FlowMapping::FlowMapping()
    : v4_(std::make_unique<Family>(4, kClientAliasV4, kFlowPoolV4)),
      v6_(std::make_unique<Family>(6, kClientAliasV6, kFlowPoolV6)) {}

FlowMapping::~FlowMapping() = default;

void FlowMapping::SetListenerPort(int family, uint16_t port) {
  (family == AF_INET ? *v4_ : *v6_).listener_port = port;
}

bool FlowMapping::ReadFrame(uint8_t* ip, size_t length, Frame* frame) {
  if (length < brevanto::kIPv4MinHeaderLength) return false;
  size_t header = 0;
  const uint8_t version = ip[0] >> 4;
  if (version == 4) {
    header = size_t{ip[0] & 0x0Fu} * 4;
    frame->ip_length = Load16(ip + 2);
    // Fragments never reach the kernel's stack through here: only whole segments are mapped.
    if (header < brevanto::kIPv4MinHeaderLength || ip[9] != brevanto::ipproto::kTcp || (Load16(ip + 6) & 0x3FFF) != 0)
      return false;
    frame->family = v4_.get();
    frame->address_offset = 12;
  } else if (version == 6) {
    header = brevanto::kIPv6HeaderLength;
    if (length < header || ip[6] != brevanto::ipproto::kTcp) return false;
    frame->ip_length = header + Load16(ip + 4);
    frame->family = v6_.get();
    frame->address_offset = 8;
  } else {
    return false;
  }
  if (frame->ip_length > length || frame->ip_length < header + brevanto::kTcpMinHeaderLength) return false;
  frame->tcp = ip + header;
  const size_t tcp_header = static_cast<size_t>(frame->tcp[12] >> 4) * 4;
  if (tcp_header < brevanto::kTcpMinHeaderLength || header + tcp_header > frame->ip_length) return false;
  frame->address_length = frame->family->address_length;
  return true;
}

FlowMapping::In FlowMapping::MapIn(uint8_t* ip, size_t length, int64_t now) {
  Frame frame;
  if (!ReadFrame(ip, length, &frame)) return In::kInvalid;
  Family& family = *frame.family;
  const size_t n = frame.address_length;
  uint8_t* source = ip + frame.address_offset;
  uint8_t* destination = source + n;
  uint8_t* tcp = frame.tcp;
  const uint8_t flags = tcp[13];
  const bool syn = (flags & (kSyn | kAck | kRst)) == kSyn;

  Tuple tuple;
  tuple.family = family.version;
  tuple.client_port = Load16(tcp);
  tuple.server_port = Load16(tcp + 2);
  std::memcpy(tuple.client, source, n);
  std::memcpy(tuple.server, destination, n);
  auto found = by_tuple_.find(tuple);
  // A new SYN on a tuple whose flow ended starts a new flow with an address of its own.
  if (found != by_tuple_.end() && syn && family.slots.get()[found->second].closing) {
    Release(family, found->second);
    by_tuple_.erase(found);
    found = by_tuple_.end();
  }
  uint32_t offset;
  if (found != by_tuple_.end()) {
    offset = found->second;
  } else {
    if (!syn) return In::kNoFlow;
    offset = 0;
    for (uint32_t tried = 0; tried < kPoolSlots; ++tried) {
      family.cursor = (family.cursor + 1) % kPoolSlots;
      if (family.cursor == 0 || family.cursor == kPoolSlots - 1) continue;
      if (!family.slots.get()[family.cursor].used) {
        offset = family.cursor;
        break;
      }
    }
    if (offset == 0) return In::kPoolEmpty;
    Slot& fresh = family.slots.get()[offset];
    std::memset(&fresh, 0, sizeof(Slot));
    fresh.used = true;
    fresh.started = now;
    fresh.client_port = tuple.client_port;
    fresh.server_port = tuple.server_port;
    std::memcpy(fresh.client, source, n);
    std::memcpy(fresh.server, destination, n);
    by_tuple_.emplace(tuple, offset);
  }
  Slot& slot = family.slots.get()[offset];
  slot.last_active = now;
  if (flags & (kFin | kRst)) {
    slot.closing = true;
  } else if ((flags & (kAck | kSyn)) == kAck) {
    slot.established = true;
  }

  brevanto::packetfiltering::RewriteSums sums;
  sums.addresses_before = brevanto::packetfiltering::OnesComplementSum(source, 2 * n, 0);
  sums.ports_before = brevanto::packetfiltering::OnesComplementSum(tcp + 2, 2, 0);
  std::memcpy(source, family.alias, n);
  std::memcpy(destination, family.pool, n - 2);
  Store16(destination + n - 2, static_cast<uint16_t>(offset));
  Store16(tcp + 2, family.listener_port);
  sums.addresses_after = brevanto::packetfiltering::OnesComplementSum(source, 2 * n, 0);
  sums.ports_after = brevanto::packetfiltering::OnesComplementSum(tcp + 2, 2, 0);
  brevanto::packetfiltering::UpdateChecksumsAfterRewrite(ip, frame.ip_length, sums);
  return In::kMapped;
}

bool FlowMapping::MapOut(uint8_t* ip, size_t length, int64_t now) {
  Frame frame;
  if (!ReadFrame(ip, length, &frame)) return false;
  Family& family = *frame.family;
  const size_t n = frame.address_length;
  uint8_t* source = ip + frame.address_offset;
  uint8_t* destination = source + n;
  uint8_t* tcp = frame.tcp;
  if (!family.InPool(source) || std::memcmp(destination, family.alias, n) != 0) return false;
  Slot& slot = family.slots.get()[family.OffsetOf(source)];
  if (!slot.used || Load16(tcp) != family.listener_port || Load16(tcp + 2) != slot.client_port) return false;
  const uint8_t flags = tcp[13];
  slot.last_active = now;
  if ((flags & (kSyn | kAck)) == (kSyn | kAck)) slot.syn_ack_seen = true;
  if (flags & (kFin | kRst)) slot.closing = true;

  brevanto::packetfiltering::RewriteSums sums;
  sums.addresses_before = brevanto::packetfiltering::OnesComplementSum(source, 2 * n, 0);
  sums.ports_before = brevanto::packetfiltering::OnesComplementSum(tcp, 2, 0);
  std::memcpy(source, slot.server, n);
  std::memcpy(destination, slot.client, n);
  Store16(tcp, slot.server_port);
  sums.addresses_after = brevanto::packetfiltering::OnesComplementSum(source, 2 * n, 0);
  sums.ports_after = brevanto::packetfiltering::OnesComplementSum(tcp, 2, 0);
  brevanto::packetfiltering::UpdateChecksumsAfterRewrite(ip, frame.ip_length, sums);
  return true;
}

const FlowMapping::Slot* FlowMapping::SlotOf(const rtc::SocketAddress& local) const {
  uint8_t bytes[16];
  const Family* family;
  const rtc::IPAddress address = local.ipaddr();
  if (address.family() == AF_INET) {
    const in_addr v4 = address.ipv4_address();
    std::memcpy(bytes, &v4, 4);
    family = v4_.get();
  } else if (address.family() == AF_INET6) {
    const in6_addr v6 = address.ipv6_address();
    std::memcpy(bytes, &v6, 16);
    family = v6_.get();
  } else {
    return nullptr;
  }
  if (!family->InPool(bytes) || local.port() != family->listener_port) return nullptr;
  const Slot& slot = family->slots.get()[family->OffsetOf(bytes)];
  return slot.used ? &slot : nullptr;
}

bool FlowMapping::FindFlow(const rtc::SocketAddress& local, rtc::SocketAddress* target,
                           rtc::SocketAddress* client) const {
  const Slot* slot = SlotOf(local);
  if (!slot) return false;
  auto to_address = [&local](const uint8_t* bytes, uint16_t port) {
    if (local.ipaddr().family() == AF_INET) {
      in_addr v4;
      std::memcpy(&v4, bytes, 4);
      return rtc::SocketAddress(rtc::IPAddress(v4), port);
    }
    in6_addr v6;
    std::memcpy(&v6, bytes, 16);
    return rtc::SocketAddress(rtc::IPAddress(v6), port);
  };
  if (target) *target = to_address(slot->server, slot->server_port);
  if (client) *client = to_address(slot->client, slot->client_port);
  return true;
}

bool FlowMapping::HasSynUnansweredSince(int64_t before) const {
  for (const auto& [tuple, offset] : by_tuple_) {
    const Slot& slot = (tuple.family == 4 ? *v4_ : *v6_).slots.get()[offset];
    if (!slot.syn_ack_seen && !slot.closing && slot.started <= before) return true;
  }
  return false;
}

void FlowMapping::Release(Family& family, uint32_t offset) { family.slots.get()[offset].used = false; }

size_t FlowMapping::Sweep(int64_t now, int64_t idle_ms) {
  size_t freed = 0;
  for (auto it = by_tuple_.begin(); it != by_tuple_.end();) {
    Family& family = it->first.family == 4 ? *v4_ : *v6_;
    const Slot& slot = family.slots.get()[it->second];
    if ((slot.closing || !slot.established) && now - slot.last_active >= idle_ms) {
      Release(family, it->second);
      it = by_tuple_.erase(it);
      ++freed;
    } else {
      ++it;
    }
  }
  return freed;
}

}  // namespace proxyproto
