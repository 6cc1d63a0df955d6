#ifndef CLIENTSDK_VPN_PROVIDER_FRAMES_H_
#define CLIENTSDK_VPN_PROVIDER_FRAMES_H_

// The application's side of the provider channel's framing: a connection to the
// host's socket, and one frame (four length bytes, a kind byte, the payload)
// written or read whole.

#include <cstdint>
#include <string>

namespace brevanto::client {

// A connected Unix stream socket to `path`, or -1 with errno set.
int ConnectProviderSocket(const std::string &path);
// Writes one frame in as few calls as the socket takes; false when the peer
// went away.
bool WriteProviderFrame(int fd, uint8_t kind, const std::string &payload);
// Reads one frame; false when the connection ended first or the payload is
// longer than `max_length`. `started`, when given, tells whether any byte of
// the frame came.
bool ReadProviderFrame(int fd, uint32_t max_length, uint8_t *kind,
                       std::string *payload, bool *started = nullptr);

} // namespace brevanto::client

#endif // CLIENTSDK_VPN_PROVIDER_FRAMES_H_
