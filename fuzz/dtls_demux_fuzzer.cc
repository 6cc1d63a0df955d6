// Datagrams on a tunnel connection, as the receive path sorts them: whether a datagram is a
// DTLS record, the length of the records it holds and a ClientHello's random.

#include <cstddef>
#include <cstdint>

#include "webrtc/dtls_session_wrapper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using brevanto::DtlsSessionWrapper;
  const char* bytes = reinterpret_cast<const char*>(data);
  volatile uint64_t sink = DtlsSessionWrapper::IsDtlsPacket(bytes, size) + DtlsSessionWrapper::GetDtlsLength(bytes, size);
  if (const uint8_t* random = DtlsSessionWrapper::ClientHelloRandom(bytes, size)) sink = sink + random[0] + random[31];
  return 0;
}
