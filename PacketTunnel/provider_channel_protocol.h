#ifndef PACKETTUNNEL_PROVIDER_CHANNEL_PROTOCOL_H_
#define PACKETTUNNEL_PROVIDER_CHANNEL_PROTOCOL_H_

#include <cstdint>

// The numbers of the provider channel between the application side and the tunnel host:
// a Unix stream socket carrying frames of a 4-byte big-endian length (of the payload only,
// not the kind byte), one kind byte, then the payload. Requests on one connection are answered
// in order, one reply each (a message without a reply gets none).
namespace brevanto::provider_channel {

// Requests (application to host).
inline constexpr uint8_t kMessageWithReply = 1;     // payload: the message bytes
inline constexpr uint8_t kMessageWithoutReply = 2;  // payload: the message bytes; no reply
inline constexpr uint8_t kStart = 3;                // payload: a JSON object of start options (may be empty)
inline constexpr uint8_t kStop = 4;                 // payload: the stop reason, decimal text
inline constexpr uint8_t kSleep = 5;                // no payload; answered with kDone once the engine was told
inline constexpr uint8_t kWake = 6;                 // no payload; answered with kDone
// Payload empty: answered at once; a status number in decimal: answered once the host's status
// differs from it (a long poll, on a connection of its own). The reply is kReplyData with
// JSON {"status": n, "version": the host's build version}.
inline constexpr uint8_t kStatus = 7;

// Replies (host to application).
inline constexpr uint8_t kReplyData = 0x81;    // payload: the reply bytes (may be empty)
inline constexpr uint8_t kReplyNoData = 0x82;  // no reply bytes (distinct from empty ones)
inline constexpr uint8_t kReplyError = 0x83;   // payload: JSON {"domain", "code", "description"}
inline constexpr uint8_t kReplyDone = 0x84;    // a start that succeeded, a stop, sleep or wake done

// The largest length field of any frame: replies that carry the host's logs, and messages
// that carry the application's log bundle.
inline constexpr uint32_t kMaxFrameLength = 64u * 1024u * 1024u;
inline constexpr uint32_t kFrameHeaderSize = 4;
// The largest payload of a request of each kind; a frame that announces more closes the
// connection before its payload is read. Messages may carry the application's log bundle
// (kMaxFrameLength), but only a complete bundle message may be longer than a command of the
// engine's local API (kMaxCommandLength); start options are such a command; the other
// requests carry a decimal number at most.
inline constexpr uint32_t kMaxCommandLength = 1024u * 1024u;
inline constexpr uint32_t kMaxNumberLength = 32;

// Socket locations and the group allowed to connect.
inline constexpr char kRootSocketPath[] = "/run/brevanto/provider.sock";
inline constexpr char kUserSocketFolder[] = "brevanto";  // inside $XDG_RUNTIME_DIR
inline constexpr char kSocketName[] = "provider.sock";
inline constexpr char kDefaultGroup[] = "brevanto";

}  // namespace brevanto::provider_channel

#endif  // PACKETTUNNEL_PROVIDER_CHANNEL_PROTOCOL_H_
