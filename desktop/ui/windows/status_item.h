#ifndef DESKTOP_UI_WINDOWS_STATUS_ITEM_H_
#define DESKTOP_UI_WINDOWS_STATUS_ITEM_H_

#include <gtk/gtk.h>

#include <functional>
#include <string>

typedef struct _AppIndicator AppIndicator;

namespace brevanto::desktop {

// The application's item in the desktop's status area: a StatusNotifierItem (through
// libayatana-appindicator) whose icon tells whether the tunnel is connected. An indicator
// reports neither clicks nor its place, so its menu carries the two kinds of click: "Open
// Brevanto" (the plain click) and "Options" (the secondary click). A desktop without an
// indicator host shows nothing; the window is then reached by launching the program again.
// GTK thread.
class StatusItem {
 public:
  static constexpr char kEnabledIcon[] = "STATUS-ENABLED";
  static constexpr char kDisabledIcon[] = "STATUS-DISABLED";
  static constexpr char kOpenTitle[] = "Open Brevanto";
  static constexpr char kOptionsTitle[] = "Options";

  struct Actions {
    std::function<void()> open;     // "Open Brevanto"
    std::function<void()> options;  // "Options"
  };

  // `icon_folder` holds the two icons (any format the icon theme reads).
  StatusItem(const std::string& icon_folder, Actions actions);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  void setIcon(const std::string& name);
  const std::string& icon() const { return icon_; }
  void setVisible(bool visible);
  bool visible() const { return visible_; }
  // Calls `changed` whenever the desktop's theme changes, until the item goes.
  void onThemeChange(std::function<void()> changed) { theme_changed_ = std::move(changed); }

 private:
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  Actions actions_;
  std::string icon_ = kDisabledIcon;
  bool visible_ = false;
  std::function<void()> theme_changed_;
  gulong theme_handler_ = 0;
  gulong dark_handler_ = 0;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_UI_WINDOWS_STATUS_ITEM_H_
