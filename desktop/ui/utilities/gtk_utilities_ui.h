#ifndef DESKTOP_UI_UTILITIES_GTK_UTILITIES_UI_H_
#define DESKTOP_UI_UTILITIES_GTK_UTILITIES_UI_H_

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/utilities/utilities_ui.h"

namespace brevanto::desktop {

// The maintenance object's desktop: GtkMessageDialog alerts, a GtkFileChooserNative folder
// panel, the web view's website data and the page's messages. GTK thread only; answers that
// arrive after it was destroyed are dropped.
class GtkUtilitiesUi : public UtilitiesUi {
 public:
  struct Options {
    // The web view's data manager (BrevantoWebview::view()); null: no website data to clear.
    std::function<WebKitWebsiteDataManager*()> websiteData;
    // Sends a message to the page (BrevantoWebview::sendMessage, not forced).
    std::function<void(const std::string& type, const Json::Value& data)> sendToPage;
  };

  explicit GtkUtilitiesUi(Options options);
  ~GtkUtilitiesUi() override;
  GtkUtilitiesUi(const GtkUtilitiesUi&) = delete;
  GtkUtilitiesUi& operator=(const GtkUtilitiesUi&) = delete;

  // Modal and transient for `window` when there is one.
  void showAlert(GtkWindow* window, const std::string& title, const std::string& message) override;
  // The panel's title is `message` and its accept button `prompt`.
  void openFolderPanel(GtkWindow* window, const std::string& prompt, const std::string& message,
                       std::function<void(const std::optional<std::string>& folder)> done) override;
  void clearWebsiteData(std::function<void(int kinds)> done) override;
  void sendUiMessage(const std::string& type, const Json::Value& data) override;

  // The panel of openFolderPanel, made but not shown; the panel holds itself until its
  // response.
  static GtkFileChooserNative* makeFolderPanel(GtkWindow* window, const std::string& prompt,
                                               const std::string& message,
                                               std::function<void(const std::optional<std::string>& folder)> done,
                                               std::shared_ptr<bool> alive);

  // The kinds of website data that clearing removes.
  static int websiteDataKinds();

 private:
  Options options_;
  // Shared with the pending callbacks, which do nothing once it is false.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_UI_UTILITIES_GTK_UTILITIES_UI_H_
