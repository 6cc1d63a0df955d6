#include "socks/socks_proxy.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "rtc_base/async_packet_socket.h"
#include "rtc_base/logging.h"

namespace socks {
namespace {

constexpr size_t kIPv4Length = 4;
constexpr size_t kIPv6Length = 16;
constexpr size_t kPortLength = 2;
// Version (or the two reserved bytes), reply (or fragment), reserved, address type.
constexpr size_t kAddressOffset = 4;

uint16_t ReadPort(const uint8_t* data) { return static_cast<uint16_t>((data[0] << 8) | data[1]); }

// The bytes a reply or datagram header with the type at offset 3 takes: 0 while more bytes are
// needed to tell, SIZE_MAX for an unknown type.
size_t AddressedLength(const uint8_t* data, size_t length) {
  if (length <= 3) return 0;
  switch (data[3]) {
    case ATYP_IPV4:
      return kAddressOffset + kIPv4Length + kPortLength;
    case ATYP_IPV6:
      return kAddressOffset + kIPv6Length + kPortLength;
    case ATYP_DOMAIN:
      return length <= kAddressOffset ? 0 : kAddressOffset + 1 + data[kAddressOffset] + kPortLength;
    default:
      return SIZE_MAX;
  }
}

ReplyVerdict Refuse(const char* reason, int value, int error) {
  ReplyVerdict verdict;
  verdict.kind = ReplyVerdict::kRefuse;
  verdict.reason = reason;
  verdict.value = value;
  verdict.error = error;
  return verdict;
}

ReplyVerdict Accept(size_t length) {
  ReplyVerdict verdict;
  verdict.kind = ReplyVerdict::kAccept;
  verdict.length = length;
  return verdict;
}

}  // namespace

bool SocksPacketT::append(const void* data, size_t size) {
  if (size > SOCKS_PACKET_SIZE - length_) return false;
  if (size > 0) std::memcpy(buffer_ + length_, data, size);
  length_ += size;
  return true;
}

bool SocksPacketT::putPort(uint16_t port) {
  const uint8_t bytes[kPortLength] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
  return append(bytes, sizeof(bytes));
}

bool SocksPacketT::putAddress(const rtc::SocketAddress& address) {
  const rtc::IPAddress& ip = address.ipaddr();
  bool fits;
  if (ip.family() == AF_INET) {
    const in_addr v4 = ip.ipv4_address();
    fits = put(ATYP_IPV4) && append(&v4, sizeof(v4));
  } else {
    const in6_addr v6 = ip.ipv6_address();
    fits = put(ATYP_IPV6) && append(&v6, sizeof(v6));
  }
  return fits && putPort(address.port());
}

int SocksPacketT::send(rtc::AsyncPacketSocket* socket) {
  if (!socket) {
    RTC_LOG(LS_ERROR) << "no socket";
    length_ = 0;
    return -1;
  }
  const int sent = socket->Send(buffer_, length_, rtc::PacketOptions());
  length_ = 0;
  return sent;
}

rtc::SocketAddress readSocksAddress(const uint8_t* data, size_t length, size_t* payloadPosition) {
  rtc::SocketAddress address;
  const size_t needed = AddressedLength(data, length);
  if (needed != 0 && needed != SIZE_MAX && length >= needed) {
    const uint8_t* at = data + kAddressOffset;
    if (data[3] == ATYP_IPV4) {
      in_addr v4;
      std::memcpy(&v4, at, sizeof(v4));
      address = rtc::SocketAddress(rtc::IPAddress(v4), ReadPort(at + kIPv4Length));
    } else if (data[3] == ATYP_IPV6) {
      in6_addr v6;
      std::memcpy(&v6, at, sizeof(v6));
      address = rtc::SocketAddress(rtc::IPAddress(v6), ReadPort(at + kIPv6Length));
    } else if (at[0] != 0) {
      const size_t nameLength = at[0];
      const std::string name(reinterpret_cast<const char*>(at + 1), nameLength);
      address = rtc::SocketAddress(name, ReadPort(at + 1 + nameLength));
    }
    if (payloadPosition && !address.IsNil()) *payloadPosition = needed;
  }
  if (length >= kAddressOffset) RTC_LOG(LS_VERBOSE) << "readSocksAddress " << address.ToSensitiveString();
  return address;
}

ReplyVerdict JudgeReply(HandshakeState state, const uint8_t* data, size_t length, bool haveCredentials) {
  if (length < 2) return ReplyVerdict();
  switch (state) {
    case HandshakeState::WaitMethod: {
      if (data[0] != SOCKS_VERSION) return Refuse("invalid socks version ", data[0], EPROTO);
      const uint8_t method = data[1];
      if (method == METHOD_NO_AUTH || (method == METHOD_USER_PASSWORD && haveCredentials)) {
        ReplyVerdict verdict = Accept(2);
        verdict.method = method;
        return verdict;
      }
      return Refuse("invalid auth method ", method, EACCES);
    }
    case HandshakeState::WaitAuth:
      if (data[0] != AUTH_VERSION) return Refuse("invalid auth version ", data[0], EPROTO);
      if (data[1] != 0) return Refuse("authentication failure ", data[1], EACCES);
      return Accept(2);
    case HandshakeState::WaitConnect: {
      if (data[0] != SOCKS_VERSION) return Refuse("invalid socks version ", data[0], EPROTO);
      if (data[1] != 0) return Refuse("connection denied ", data[1], ECONNREFUSED);
      if (length > 2 && data[2] != 0) return Refuse("invalid reserved ", data[2], EPROTO);
      const size_t needed = AddressedLength(data, length);
      if (needed == SIZE_MAX) return Refuse("address incompatible", -1, EPROTO);
      if (needed == 0 || length < needed) return ReplyVerdict();
      ReplyVerdict verdict = Accept(needed);
      verdict.bound = readSocksAddress(data, needed);
      if (verdict.bound.IsNil()) return Refuse("address incompatible", -1, EPROTO);
      return verdict;
    }
    case HandshakeState::WaitRelay:
    case HandshakeState::Ready:
      break;
  }
  return ReplyVerdict();
}

RelayDatagram ParseRelayDatagram(const uint8_t* data, size_t length) {
  RelayDatagram datagram;
  if (length < kAddressOffset + kIPv4Length + kPortLength) {
    datagram.kind = RelayDatagram::kTooShort;
  } else if (data[0] != 0 || data[1] != 0) {
    datagram.kind = RelayDatagram::kReserved;
  } else if (data[2] != 0) {
    datagram.kind = RelayDatagram::kFragment;
  } else {
    size_t position = 0;
    datagram.source = readSocksAddress(data, length, &position);
    if (datagram.source.IsNil()) {
      datagram.kind = RelayDatagram::kUnreadable;
    } else {
      datagram.payload = data + position;
      datagram.length = length - position;
    }
  }
  return datagram;
}

}  // namespace socks
