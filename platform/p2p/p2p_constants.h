#ifndef PLATFORM_P2P_P2P_CONSTANTS_H_
#define PLATFORM_P2P_P2P_CONSTANTS_H_

#include <cstdint>

namespace cricket {

// Protocol names of candidates; "https" is the WebSocket transport.
inline constexpr char UDP_PROTOCOL_NAME[] = "udp";
inline constexpr char TCP_PROTOCOL_NAME[] = "tcp";
inline constexpr char SSLTCP_PROTOCOL_NAME[] = "ssltcp";
inline constexpr char TLS_PROTOCOL_NAME[] = "tls";
inline constexpr char HTTPS_PROTOCOL_NAME[] = "https";

// Candidate types.
inline constexpr char LOCAL_PORT_TYPE[] = "local";
inline constexpr char STUN_PORT_TYPE[] = "stun";
inline constexpr char PRFLX_PORT_TYPE[] = "prflx";
inline constexpr char RELAY_PORT_TYPE[] = "relay";

// TCP candidate types (RFC 6544).
inline constexpr char TCPTYPE_ACTIVE_STR[] = "active";
inline constexpr char TCPTYPE_PASSIVE_STR[] = "passive";
inline constexpr char TCPTYPE_SIMOPEN_STR[] = "so";

// The port an active TCP candidate announces: it only connects out, so no real port.
inline constexpr int DISCARD_PORT = 9;

inline constexpr int ICE_CANDIDATE_COMPONENT_RTP = 1;
inline constexpr int ICE_CANDIDATE_COMPONENT_DEFAULT = ICE_CANDIDATE_COMPONENT_RTP;

// Type preferences of the candidate priority (RFC 8445 section 5.1.2).
inline constexpr uint32_t ICE_TYPE_PREFERENCE_HOST = 126;
inline constexpr uint32_t ICE_TYPE_PREFERENCE_PRFLX = 110;
inline constexpr uint32_t ICE_TYPE_PREFERENCE_HOST_TCP = 90;

// Connection timing, in milliseconds.
// Unanswered checks for this long make a writable connection write-unreliable.
inline constexpr int CONNECTION_WRITE_CONNECT_TIMEOUT = 5 * 1000;
// Unanswered checks for this long make a connection write-timed-out.
inline constexpr int CONNECTION_WRITE_TIMEOUT = 15 * 1000;
// A connection younger than this is not judged by its failures yet.
inline constexpr int MIN_CONNECTION_LIFETIME = 10 * 1000;
// A connection whose receiving timeout was not set stops receiving after this long.
inline constexpr int WEAK_CONNECTION_RECEIVE_TIMEOUT = 5 * 1000;
// One check is sent again at these offsets from its first send and given up at the last.
inline constexpr int STUN_REQUEST_RESEND_OFFSETS_MS[] = {500, 1500, 3500};
inline constexpr int STUN_REQUEST_TIMEOUT_MS = 5000;

}  // namespace cricket

#endif  // PLATFORM_P2P_P2P_CONSTANTS_H_
