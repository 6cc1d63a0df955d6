#ifndef SOCKS_SOCKS_PROXY_H_
#define SOCKS_SOCKS_PROXY_H_

// The SOCKS5 wire format (RFC 1928, with the user and password exchange of RFC 1929) as the
// client speaks it: the message buffer, the address reader, the judgement of the server's
// replies and the parsing of relay datagrams. No sockets: any thread.

#include <cstddef>
#include <cstdint>

#include "rtc_base/socket_address.h"

namespace rtc {
class AsyncPacketSocket;
}  // namespace rtc

namespace socks {

inline constexpr uint8_t SOCKS_VERSION = 0x05;
inline constexpr uint8_t AUTH_VERSION = 0x01;
inline constexpr uint8_t METHOD_NO_AUTH = 0x00;
inline constexpr uint8_t METHOD_USER_PASSWORD = 0x02;
inline constexpr uint8_t CMD_CONNECT = 0x01;
inline constexpr uint8_t CMD_UDP_ASSOCIATE = 0x03;
// Relays ICMP payloads through the relay like UDP ASSOCIATE does datagrams; our own command.
inline constexpr uint8_t CMD_ICMP_ASSOCIATE = 0xF1;
inline constexpr uint8_t ATYP_IPV4 = 0x01;
inline constexpr uint8_t ATYP_DOMAIN = 0x03;
inline constexpr uint8_t ATYP_IPV6 = 0x04;

// Every message and relay datagram is assembled in a buffer of this size.
inline constexpr size_t SOCKS_PACKET_SIZE = 10240;
// A user name or password fits one length byte.
inline constexpr size_t MAX_CREDENTIAL_LENGTH = 255;

// One SOCKS message or relay datagram being assembled. Appends that do not fit change
// nothing and return false.
class SocksPacketT {
 public:
  bool put(uint8_t byte) { return append(&byte, 1); }
  bool append(const void* data, size_t size);
  bool putPort(uint16_t port);
  // Address type, address and port: type 1 with 4 bytes for IPv4, type 4 with 16 bytes for
  // anything else.
  bool putAddress(const rtc::SocketAddress& address);
  void clear() { length_ = 0; }
  // Writes the assembled bytes to `socket` and empties the buffer; what the socket's Send
  // returns, or -1 (logged) without a socket.
  int send(rtc::AsyncPacketSocket* socket);

 private:
  uint8_t buffer_[SOCKS_PACKET_SIZE];
  size_t length_ = 0;
};

// Reads the address type at offset 3 and the address and port after it, as both the request
// reply (version, reply, reserved, type, ...) and the relay datagram header (reserved,
// reserved, fragment, type, ...) carry them. A nil address when the type is unknown, the name
// empty or the bytes end early; otherwise `payloadPosition`, when given, is where the bytes after the port
// begin. A domain name becomes the host text (a numeric one sets the IP too).
rtc::SocketAddress readSocksAddress(const uint8_t* data, size_t length, size_t* payloadPosition = nullptr);

// The client's handshake states; the replies it waits for in the first three.
enum class HandshakeState : int { WaitMethod = 0, WaitAuth = 1, WaitConnect = 2, WaitRelay = 3, Ready = 4 };

// What the client makes of the reply bytes received so far in a state.
struct ReplyVerdict {
  enum Kind { kNeedMore, kAccept, kRefuse };
  Kind kind = kNeedMore;
  // kAccept: the bytes the reply takes (any bytes after it are the next message or payload);
  // for WaitMethod, the method the server chose; for WaitConnect, the bound address.
  size_t length = 0;
  uint8_t method = 0;
  rtc::SocketAddress bound;
  // kRefuse: the log text, the value logged after it (-1 for none) and the error that closes
  // the connection.
  const char* reason = nullptr;
  int value = -1;
  int error = 0;
};

// Judges the reply to the greeting (WaitMethod), to the user and password (WaitAuth) or to the
// request (WaitConnect). A reply split over reads needs more bytes; the version, status and
// reserved bytes are judged as soon as they arrive. No reply is awaited in the other states.
ReplyVerdict JudgeReply(HandshakeState state, const uint8_t* data, size_t length, bool haveCredentials);

// A relay datagram taken apart: the payload points into the datagram.
struct RelayDatagram {
  enum Kind { kOk, kTooShort, kReserved, kFragment, kUnreadable };
  Kind kind = kOk;
  rtc::SocketAddress source;
  const uint8_t* payload = nullptr;
  size_t length = 0;
};
RelayDatagram ParseRelayDatagram(const uint8_t* data, size_t length);

}  // namespace socks

#endif  // SOCKS_SOCKS_PROXY_H_
