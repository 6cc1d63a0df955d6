#ifndef DESKTOP_NEWS_NEWS_FACADE_H_
#define DESKTOP_NEWS_NEWS_FACADE_H_

#include <memory>
#include <optional>

#include "clientsdk/facade/slot_delegates.h"
#include "clientsdk/records/state.h"

namespace brevanto::client {
class Brevanto;
}

namespace brevanto::desktop {

// What the news feed uses of the client facade: the engine version last reported and the
// remote-settings delegate slot. Main loop only.
class NewsFacade {
 public:
  virtual ~NewsFacade() = default;
  virtual std::optional<client::Version> version() const = 0;
  // The facade holds the delegate weakly.
  virtual void setVendorRemoteSettingsDelegate(
      std::weak_ptr<client::BrevantoVendorRemoteSettingsDelegate> delegate) = 0;
};

// NewsFacade over the client facade.
class BrevantoNewsFacade : public NewsFacade {
 public:
  explicit BrevantoNewsFacade(std::shared_ptr<client::Brevanto> facade);
  std::optional<client::Version> version() const override;
  void setVendorRemoteSettingsDelegate(std::weak_ptr<client::BrevantoVendorRemoteSettingsDelegate> delegate) override;

 private:
  std::shared_ptr<client::Brevanto> facade_;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_NEWS_NEWS_FACADE_H_
