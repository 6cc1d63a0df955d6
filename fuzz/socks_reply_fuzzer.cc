// Bytes from a SOCKS server or its relay: the judgement of the handshake replies as they
// arrive in pieces, the address reader and the relay datagram parser.
//
// The first byte picks what the rest is: bits 0-1 the reply awaited (greeting, user and
// password, request) or 3 for a relay datagram, bit 2 whether credentials were offered.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "socks/socks_proxy.h"

namespace {

// A judgement made on the first bytes must hold once more bytes arrive.
void CheckPrefixes(socks::HandshakeState state, const uint8_t* data, size_t size, bool credentials) {
  const socks::ReplyVerdict whole = socks::JudgeReply(state, data, size, credentials);
  if (whole.kind == socks::ReplyVerdict::kAccept && (whole.length > size || whole.length == 0)) abort();
  for (size_t length = 0; length < size; ++length) {
    const socks::ReplyVerdict part = socks::JudgeReply(state, data, length, credentials);
    if (part.kind == socks::ReplyVerdict::kNeedMore) continue;
    if (part.kind != whole.kind || part.length != whole.length || part.reason != whole.reason) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if ((mode & 3) == 3) {
    const socks::RelayDatagram datagram = socks::ParseRelayDatagram(data, size);
    if (datagram.kind == socks::RelayDatagram::kOk &&
        (datagram.payload < data || datagram.payload + datagram.length != data + size)) {
      abort();
    }
    size_t position = 0;
    volatile uint16_t sink = socks::readSocksAddress(data, size, &position).port();
    if (position > size) abort();
    (void)sink;
    return 0;
  }
  CheckPrefixes(static_cast<socks::HandshakeState>(mode & 3), data, size, (mode & 4) != 0);
  return 0;
}
