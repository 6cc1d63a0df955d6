#ifndef DESKTOP_UTILITIES_UTILITIES_FACADE_H_
#define DESKTOP_UTILITIES_UTILITIES_FACADE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clientsdk/connection/delegates.h"
#include "clientsdk/facade/slot_delegates.h"

namespace brevanto::desktop {

// What the application's maintenance object uses of the client facade: three delegate slots,
// the start-up connect predicate of the profile manager, the engine wipe, the tunnel stop and
// profile reset, log generation and log reports. The adapter over the real facade is
// BrevantoUtilitiesFacade; tests use a fake. Main loop only.
class UtilitiesFacade {
 public:
  virtual ~UtilitiesFacade() = default;

  // The facade holds the delegates weakly.
  virtual void setSettingsDelegate(std::weak_ptr<client::BrevantoSettingsDelegate> delegate) = 0;
  virtual void setLoggerDelegate(std::weak_ptr<client::BrevantoLoggerDelegate> delegate) = 0;
  virtual void setDisconnectEventDelegate(std::weak_ptr<client::BrevantoDisconnectEventDelegate> delegate) = 0;
  // While `predicate` answers true, the tunnel is started with the engine's start-up connect
  // suppressed. Any thread may call the predicate.
  virtual void setSuppressStartupConnectWhile(std::function<bool()> predicate) = 0;

  // Asks the engine to wipe its settings; `completion` gets its answer (main loop).
  virtual void clearSettings(std::function<void(bool cleared)> completion) = 0;
  virtual void stopTunnel() = 0;
  // Removes the application's VPN profile; `completion` gets the outcome and, on failure,
  // the error's description.
  virtual void resetVpnProfile(
      std::function<void(bool succeeded, const std::optional<std::string>& error)> completion) = 0;
  // Has the engine collect its logs; true when it did, false without an answer in time.
  virtual void generateLogs(std::function<void(bool generated)> completion) = 0;
  // Has the engine upload the archive at `path` (only the path travels).
  virtual void sendLogReport(const std::string& path, const std::string& message, const std::string& email) = 0;

};

}  // namespace brevanto::desktop

#endif  // DESKTOP_UTILITIES_UTILITIES_FACADE_H_
