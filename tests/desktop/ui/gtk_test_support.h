#ifndef TESTS_DESKTOP_UI_GTK_TEST_SUPPORT_H_
#define TESTS_DESKTOP_UI_GTK_TEST_SUPPORT_H_

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace brevanto_test {

// Runs GLib's default context until `done` holds (at most `timeout`, a safety bound);
// true when it held.
inline bool PumpGtkUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Wakes the context now and then so that the deadline is seen while nothing happens.
  const guint tick = g_timeout_add(20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = false;
  while (!(held = done()) && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return held;
}

// Runs what is due now on GLib's default context.
inline void DrainGtk() {
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// The visible message dialog with this primary text; null when there is none.
inline GtkWidget* FindMessageDialog(const std::string& text) {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
    gchar* primary = nullptr;
    g_object_get(item->data, "text", &primary, nullptr);
    if (primary && text == primary) found = GTK_WIDGET(item->data);
    g_free(primary);
  }
  g_list_free(windows);
  return found;
}

inline std::string DialogText(GtkWidget* dialog, const char* property) {
  gchar* text = nullptr;
  g_object_get(dialog, property, &text, nullptr);
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

// The buttons of a dialog's action area, in order.
inline std::vector<GtkWidget*> DialogButtons(GtkWidget* dialog) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
  G_GNUC_END_IGNORE_DEPRECATIONS
  std::vector<GtkWidget*> buttons;
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* item = children; item; item = item->next) buttons.push_back(GTK_WIDGET(item->data));
  g_list_free(children);
  return buttons;
}

inline void DestroyMessageDialogs() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data)) gtk_widget_destroy(GTK_WIDGET(item->data));
  }
  g_list_free(windows);
  DrainGtk();
}

}  // namespace brevanto_test

#endif  // TESTS_DESKTOP_UI_GTK_TEST_SUPPORT_H_
