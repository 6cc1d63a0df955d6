#include "desktop/ui/windows/status_item.h"

#include <libayatana-appindicator/app-indicator.h>

#include <utility>

namespace brevanto::desktop {
namespace {

constexpr char kIndicatorId[] = "brevanto";
constexpr char kTitle[] = "Brevanto";

GtkWidget* MenuItem(GtkWidget* menu, const char* title, std::function<void()>* action) {
  GtkWidget* item = gtk_menu_item_new_with_label(title);
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     auto* action = static_cast<std::function<void()>*>(data);
                     if (*action) (*action)();
                   }),
                   action);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

// An indicator without the library's tray-icon fallback. That fallback, made when no status
// area answers on the bus, reads past the end of the icon theme's search path once an icon
// folder is set (and crashes where the memory after it is zero); a desktop without a status
// area reaches the window by launching the program again.
struct QuietIndicator {
  AppIndicator parent;
};
struct QuietIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(QuietIndicator, quiet_indicator, APP_INDICATOR_TYPE)
void quiet_indicator_class_init(QuietIndicatorClass* klass) {
  klass->parent_class.fallback = nullptr;
  klass->parent_class.unfallback = nullptr;
}
void quiet_indicator_init(QuietIndicator*) {}

// The process's one indicator. It is never released: the library's pending bus calls and
// timers refer to it without holding it, so a released one can be used after it is gone.
AppIndicator* ProcessIndicator() {
  static AppIndicator* indicator = APP_INDICATOR(g_object_new(quiet_indicator_get_type(), "id", kIndicatorId, "category",
                                                              "ApplicationStatus", "icon-name",
                                                              StatusItem::kDisabledIcon, nullptr));
  return indicator;
}

}  // namespace

StatusItem::StatusItem(const std::string& icon_folder, Actions actions) : actions_(std::move(actions)) {
  indicator_ = ProcessIndicator();
  app_indicator_set_icon_full(indicator_, kDisabledIcon, kTitle);
  // Set once: every change adds a folder to the icon theme's search path.
  if (g_strcmp0(app_indicator_get_icon_theme_path(indicator_), icon_folder.c_str()) != 0) {
    app_indicator_set_icon_theme_path(indicator_, icon_folder.c_str());
  }
  app_indicator_set_title(indicator_, kTitle);
  menu_ = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
  MenuItem(menu_, kOpenTitle, &actions_.open);
  MenuItem(menu_, kOptionsTitle, &actions_.options);
  gtk_widget_show_all(menu_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);

  if (GtkSettings* settings = gtk_settings_get_default()) {
    auto changed = G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
      auto* item = static_cast<StatusItem*>(self);
      if (item->theme_changed_) item->theme_changed_();
    });
    theme_handler_ = g_signal_connect(settings, "notify::gtk-theme-name", changed, this);
    dark_handler_ = g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", changed, this);
  }
}

StatusItem::~StatusItem() {
  if (GtkSettings* settings = gtk_settings_get_default()) {
    if (theme_handler_) g_signal_handler_disconnect(settings, theme_handler_);
    if (dark_handler_) g_signal_handler_disconnect(settings, dark_handler_);
  }
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  // The indicator outlives this item: it gets an empty menu in place of the one whose
  // entries call here.
  app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu_new()));
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

void StatusItem::setIcon(const std::string& name) {
  icon_ = name;
  app_indicator_set_icon_full(indicator_, name.c_str(), kTitle);
}

void StatusItem::setVisible(bool visible) {
  visible_ = visible;
  app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

}  // namespace brevanto::desktop
