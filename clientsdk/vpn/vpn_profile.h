#ifndef CLIENTSDK_VPN_VPN_PROFILE_H_
#define CLIENTSDK_VPN_VPN_PROFILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

// The VPN profiles of the client side and the errors of their store and of the tunnel start.
namespace brevanto::client {

// The connection states of a profile; the numbers are those of the provider channel's status
// request.
enum class NEVPNStatus : int {
  invalid = 0,
  disconnected = 1,
  connecting = 2,
  connected = 3,
  reasserting = 4,
  disconnecting = 5,
};
// "Invalid", "Disconnected", "Connecting", "Connected", "Reasserting", "Disconnecting", or
// "Unknown" for any other number.
std::string statusDescription(int status);
inline std::string statusDescription(NEVPNStatus status) { return statusDescription(static_cast<int>(status)); }

// An error of the profile store, the tunnel start or the profile manager.
struct PlatformError {
  std::string domain;
  int code = 0;
  // A JSON object; "message" says what went wrong when nothing else does.
  Json::Value userInfo = Json::Value(Json::objectValue);
  // "<message> (<domain> error <code>)".
  std::string localizedDescription() const;
};

inline constexpr char kVpnErrorDomain[] = "NEVPNErrorDomain";
inline constexpr int kVpnErrorConfigurationInvalid = 1;
inline constexpr int kVpnErrorConfigurationDisabled = 2;
inline constexpr int kVpnErrorConfigurationStale = 4;
inline constexpr int kVpnErrorConfigurationReadWriteFailed = 5;
PlatformError vpnError(int code, const std::string& message);

// The tunnel-provider settings of a profile: the address the user sees (a label here: the
// tunnel host is always local), the tunnel host's service unit and the six routing flags,
// which the Linux tunnel host keeps but does not act on.
struct TunnelProviderProtocol {
  std::optional<std::string> serverAddress;
  std::optional<std::string> providerBundleIdentifier;
  bool disconnectOnSleep = false;
  bool includeAllNetworks = false;
  bool excludeLocalNetworks = false;
  bool enforceRoutes = false;
  bool excludeCellularServices = true;
  bool excludeDeviceCommunication = true;
  // One line for the logs.
  std::string description() const;
};

// One stored VPN profile. The on-demand flag and rules (JSON objects) are only kept: Linux
// has no on-demand connect.
struct VpnProfile {
  // Given by the store at the first save; empty until then.
  std::string identifier;
  std::optional<std::string> localizedDescription;
  bool enabled = false;
  bool onDemandEnabled = false;
  Json::Value onDemandRules = Json::Value(Json::arrayValue);
  std::optional<TunnelProviderProtocol> protocolConfiguration;
  std::vector<std::string> excludedDomains;
  // The profile's revision when it was loaded or last saved; 0 before the first save.
  int64_t revision = 0;

  Json::Value toJson() const;
  // Nullopt for a record that is no profile (no identifier, fields of the wrong type).
  static std::optional<VpnProfile> fromJson(const Json::Value& record);
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_VPN_VPN_PROFILE_H_
