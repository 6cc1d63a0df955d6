/*
 * Converts a disconnect reason to its name and back through one table indexed by the enum's value,
 * so both directions agree.
 */
#include "clientsdk/disconnect_reason.h"

#include <array>

namespace brevanto {
namespace {

// Must follow the enum's order. A forgotten entry still compiles: later names shift and the last
// one is empty.
constexpr std::array<std::string_view, kDisconnectReasonCount> kNames = {
    "UNKNOWN",
    "CONNECTIVITY",
    "AIRPLANE",
    "INTERRUPTED",
    "REBOOT",
    "UPDATE",
    "CRASH",
    "SLEEP",
    "USERINITIATED",
    "TORRENT",
    "STARTTIMEOUT",
    "INACTIVETIMEOUT",
    "SETTINGCHANGERECONNECT",
    "TUNUNAVAILABLE",
    "DNSTIMEOUT",
    "TUNNELTIMEOUT",
    "OVERQUOTA",
    "SAFENETWORK",
    "RESOURCES",
    "PROVIDERFAILED",
    "PROVIDERDISABLED",
    "CONFIGURATIONFAILED",
    "CONFIGURATIONDISABLED",
    "CONFIGURATIONREMOVED",
    "SUPERCEDED",
    "NONE",
};

}  // namespace

std::string_view disconnectReasonText(DisconnectReason reason) {
  const auto index = static_cast<size_t>(reason);
  // A negative value becomes a huge index, so it too gives empty text.
  return index < kNames.size() ? kNames[index] : std::string_view();
}

std::optional<DisconnectReason> disconnectReasonFromText(std::string_view text) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<DisconnectReason>(i);
  }
  return std::nullopt;
}

}  // namespace brevanto
