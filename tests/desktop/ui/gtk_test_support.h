#ifndef TESTS_DESKTOP_UI_GTK_TEST_SUPPORT_H_
#define TESTS_DESKTOP_UI_GTK_TEST_SUPPORT_H_

#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

// Whether a WebKit network process that this program started is still at work. It writes
// its caches (the HSTS list, the disk cache) into the web view's data folder as it shuts
// down, after the view and its context are gone. One that has exited and waits to be
// reaped has written all it will.
inline bool WebKitNetworkProcessRunning() {
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  const long self = static_cast<long>(getpid());
  bool running = false;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    // A process may end between the listing and the read: its file then cannot be read.
    char buffer[512];
    const int fd = open((std::string("/proc/") + entry->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t length = read(fd, buffer, sizeof(buffer) - 1);
    close(fd);
    if (length <= 0) continue;
    const std::string stat(buffer, static_cast<size_t>(length));
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const size_t name_start = stat.find('(');
    const size_t name_end = stat.rfind(')');
    if (name_start == std::string::npos || name_end == std::string::npos || name_end < name_start ||
        name_end + 4 > stat.size()) {
      continue;
    }
    const char state = stat[name_end + 2];
    const long parent = std::strtol(stat.c_str() + name_end + 4, nullptr, 10);
    if (parent == self && state != 'Z' && stat.compare(name_start + 1, 13, "WebKitNetwork") == 0) {
      running = true;
      break;
    }
  }
  closedir(proc);
  return running;
}

// Runs GLib's default context until the web views' network processes have ended, so that
// the data folder they were given can go; false when one still runs at the safety bound.
inline bool WaitForWebKitNetworkProcesses() {
  return PumpGtkUntil([] { return !WebKitNetworkProcessRunning(); });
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
