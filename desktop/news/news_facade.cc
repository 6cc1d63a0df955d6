/*
 * Passes the news feed's calls straight on to the shared client facade, which must not be null
 * because it is dereferenced without a check.
 */
#include "desktop/news/news_facade.h"

#include <utility>

#include "clientsdk/facade/brevanto.h"

namespace brevanto::desktop {

BrevantoNewsFacade::BrevantoNewsFacade(std::shared_ptr<client::Brevanto> facade) : facade_(std::move(facade)) {}

std::optional<client::Version> BrevantoNewsFacade::version() const { return facade_->version(); }

void BrevantoNewsFacade::setVendorRemoteSettingsDelegate(
    std::weak_ptr<client::BrevantoVendorRemoteSettingsDelegate> delegate) {
  facade_->vendorRemoteSettingsDelegate = std::move(delegate);
}

}  // namespace brevanto::desktop
