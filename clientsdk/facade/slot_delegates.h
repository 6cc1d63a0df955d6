#ifndef CLIENTSDK_FACADE_SLOT_DELEGATES_H_
#define CLIENTSDK_FACADE_SLOT_DELEGATES_H_

#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

#include "clientsdk/connection/delegates.h"
#include "clientsdk/records/enumerations.h"
#include "clientsdk/vpn/vpn_profile.h"

// The interfaces of the facade's delegate slots that the command handler does not already
// define: one per slot, each implemented by the embedding program's objects. The facade
// calls them on the main loop, synchronously, one event at a time.
namespace brevanto::client {

class BrevantoVendorUserDataDelegate {
 public:
  virtual ~BrevantoVendorUserDataDelegate() = default;
  virtual void vendorUserDataDidUpdate(const std::string& vendorUserData) = 0;
};

class BrevantoSettingsErrorDelegate {
 public:
  virtual ~BrevantoSettingsErrorDelegate() = default;
  virtual void settingError(const std::string& settingAction, BrevantoErrorType errorType,
                            const std::string& message) = 0;
  // Nothing calls the two lock errors yet; they are there for implementers.
  virtual void settingsLockError() {}
  virtual void settingsLockError(const std::string& /*settingAction*/, SettingsLockReason /*lockReason*/) {}
};

class BrevantoVendorLocalSettingsDelegate {
 public:
  virtual ~BrevantoVendorLocalSettingsDelegate() = default;
  virtual void localSettingsDidUpdate(const Json::Value& localSettings) = 0;
};

class BrevantoVendorRemoteSettingsDelegate {
 public:
  virtual ~BrevantoVendorRemoteSettingsDelegate() = default;
  virtual void remoteSettingsDidUpdate(const Json::Value& remoteSettings) = 0;
};

class BrevantoStreamingStatsDelegate {
 public:
  virtual ~BrevantoStreamingStatsDelegate() = default;
  virtual void streamingStatsDidUpdate(const StreamingStats& sessionStats) = 0;
};

class BrevantoTunnelDelegate {
 public:
  virtual ~BrevantoTunnelDelegate() = default;
  virtual void profileDidFail(const std::optional<PlatformError>& error) = 0;
};

class BrevantoLocalProxySettingsDelegate {
 public:
  virtual ~BrevantoLocalProxySettingsDelegate() = default;
  virtual void localProxySettingsDelegateDidUpdate(const LocalProxySettings& localProxySettings) = 0;
};

class BrevantoDirectoryDomainDelegate {
 public:
  virtual ~BrevantoDirectoryDomainDelegate() = default;
  virtual void directoryDomainDidUpdate(const DirectorySettings& directory) = 0;
};

class BrevantoConnectedServerDelegate {
 public:
  virtual ~BrevantoConnectedServerDelegate() = default;
  virtual void serverInformationDidUpdate(const ServerInformation& serverInformation) = 0;
};

class BrevantoLogSettingsDelegate {
 public:
  virtual ~BrevantoLogSettingsDelegate() = default;
  virtual void logSettingsDidUpdate(const DaemonLogSettings& daemonLogSettings) = 0;
};

class BrevantoStreamingSettingsDelegate {
 public:
  virtual ~BrevantoStreamingSettingsDelegate() = default;
  virtual void streamingSettingsDidUpdate(const StreamingSettings& settings) = 0;
};

class BrevantoSpeedTestResultsDelegate {
 public:
  virtual ~BrevantoSpeedTestResultsDelegate() = default;
  virtual void performanceTestDidStart() = 0;
  virtual void performanceTestDidCancel() = 0;
  virtual void resultsDidUpdate(const std::vector<SpeedTestResultsData>& results) = 0;
};

class BrevantoServerSettingsDelegate {
 public:
  virtual ~BrevantoServerSettingsDelegate() = default;
  virtual void serverSettingsDidUpdate(const ServerSettings& serverSettings) = 0;
};

class BrevantoTrafficRulesDelegate {
 public:
  virtual ~BrevantoTrafficRulesDelegate() = default;
  virtual void trafficRulesDidUpdate(const std::vector<Json::Value>& rules) = 0;
};

class BrevantoIspActionsDelegate {
 public:
  virtual ~BrevantoIspActionsDelegate() = default;
  virtual void ispActionsDidUpdate(const std::string& adapterID, const std::vector<IspAction>& actions) = 0;
};

class BrevantoDisconnectEventDelegate {
 public:
  virtual ~BrevantoDisconnectEventDelegate() = default;
  virtual void eventDidUpdate(const DisconnectEvent& disconnectReason) = 0;
};

class BrevantoCaptivePortalDelegate {
 public:
  virtual ~BrevantoCaptivePortalDelegate() = default;
  virtual void cpNetworksDidUpdate(const std::vector<std::string>& networks) = 0;
};

class BrevantoLoginErrorDelegate {
 public:
  virtual ~BrevantoLoginErrorDelegate() = default;
  virtual void loginErrorDidUpdate(const ErrorType& loginError) = 0;
};

class BrevantoLoggerDelegate {
 public:
  virtual ~BrevantoLoggerDelegate() = default;
  virtual void resultReported(const ErrorType& error) = 0;
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_FACADE_SLOT_DELEGATES_H_
