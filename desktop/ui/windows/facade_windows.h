/*
 * Implements WindowsFacade over a shared client object, handing its state out as a plain integer.
 */
#ifndef DESKTOP_UI_WINDOWS_FACADE_WINDOWS_H_
#define DESKTOP_UI_WINDOWS_FACADE_WINDOWS_H_

#include <memory>

#include "desktop/ui/windows/windows_services.h"

namespace brevanto::client {
class Brevanto;
}

namespace brevanto::desktop {

// The windows' calls on the client facade. Main loop (the GTK thread).
class FacadeWindows : public WindowsFacade {
 public:
  // The pointer must not be null: the methods dereference it without a check.
  explicit FacadeWindows(std::shared_ptr<client::Brevanto> facade) : facade_(std::move(facade)) {}

  std::optional<int64_t> state() override;
  void setSuppressSocketLifecycle(bool suppress) override;
  void sendMessageToExtension(const std::string& message, bool useSocket) override;
  void setStateDelegate(std::weak_ptr<client::BrevantoStateDelegate> delegate) override;

 private:
  // Shared ownership keeps the client object alive as long as this adapter; const rules out
  // swapping it.
  const std::shared_ptr<client::Brevanto> facade_;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_UI_WINDOWS_FACADE_WINDOWS_H_
