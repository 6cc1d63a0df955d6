/*
 * Adapts the client facade to the interface the desktop utilities call. The calls go through one
 * shared pointer, and the reset's error crosses as plain text, so users of the interface need not
 * know the client's error type.
 */
#ifndef DESKTOP_UTILITIES_BREVANTO_UTILITIES_FACADE_H_
#define DESKTOP_UTILITIES_BREVANTO_UTILITIES_FACADE_H_

#include <memory>

#include "desktop/utilities/utilities_facade.h"

namespace brevanto::client {
// A forward declaration is enough for a shared_ptr member; the source file includes the full class
// to use it.
class Brevanto;
}

namespace brevanto::desktop {

// UtilitiesFacade over the client facade `Brevanto` and the profile manager's start-up
// predicate. Main loop only.
class BrevantoUtilitiesFacade : public UtilitiesFacade {
 public:
  explicit BrevantoUtilitiesFacade(std::shared_ptr<client::Brevanto> facade);

  void setSettingsDelegate(std::weak_ptr<client::BrevantoSettingsDelegate> delegate) override;
  void setLoggerDelegate(std::weak_ptr<client::BrevantoLoggerDelegate> delegate) override;
  void setDisconnectEventDelegate(std::weak_ptr<client::BrevantoDisconnectEventDelegate> delegate) override;
  void setSuppressStartupConnectWhile(std::function<bool()> predicate) override;
  void clearSettings(std::function<void(bool cleared)> completion) override;
  void stopTunnel() override;
  void resetVpnProfile(
      std::function<void(bool succeeded, const std::optional<std::string>& error)> completion) override;
  void generateLogs(std::function<void(bool generated)> completion) override;
  void sendLogReport(const std::string& path, const std::string& message, const std::string& email) override;

 private:
  // Const and shared: it cannot be swapped later and keeps the facade alive for this object's
  // lifetime.
  const std::shared_ptr<client::Brevanto> facade_;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_UTILITIES_BREVANTO_UTILITIES_FACADE_H_
