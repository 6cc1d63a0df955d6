#ifndef CLIENTSDK_DISCONNECT_REASON_H_
#define CLIENTSDK_DISCONNECT_REASON_H_

#include <optional>
#include <string_view>

namespace brevanto {

// Why a tunnel session ended, as the host records it and the engine files it. The text of
// each case is its own name ("SUPERCEDED" is spelled so); the order is the declared one.
enum class DisconnectReason {
  UNKNOWN,
  CONNECTIVITY,
  AIRPLANE,
  INTERRUPTED,
  REBOOT,
  UPDATE,
  CRASH,
  SLEEP,
  USERINITIATED,
  TORRENT,
  STARTTIMEOUT,
  INACTIVETIMEOUT,
  SETTINGCHANGERECONNECT,
  TUNUNAVAILABLE,
  DNSTIMEOUT,
  TUNNELTIMEOUT,
  OVERQUOTA,
  SAFENETWORK,
  RESOURCES,
  PROVIDERFAILED,
  PROVIDERDISABLED,
  CONFIGURATIONFAILED,
  CONFIGURATIONDISABLED,
  CONFIGURATIONREMOVED,
  SUPERCEDED,
  NONE,
};

inline constexpr int kDisconnectReasonCount = static_cast<int>(DisconnectReason::NONE) + 1;

// The case's name.
std::string_view disconnectReasonText(DisconnectReason reason);
// The case whose name is exactly `text`; nullopt for any other text.
std::optional<DisconnectReason> disconnectReasonFromText(std::string_view text);

}  // namespace brevanto

#endif  // CLIENTSDK_DISCONNECT_REASON_H_
