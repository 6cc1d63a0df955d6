// A status area of a test's own: the StatusNotifierWatcher (and its host) on the session bus,
// which takes an item's registration, reads its properties and clicks its menu entries
// through dbusmenu, as a desktop's panel does. Test code.
#ifndef TESTS_DESKTOP_UI_STATUS_AREA_WATCHER_H_
#define TESTS_DESKTOP_UI_STATUS_AREA_WATCHER_H_

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace brevanto_test {

inline constexpr char kWatcherXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Runs GLib's default context until `done` holds (at most 20 s).
inline bool StatusAreaPump(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const guint tick = g_timeout_add(20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = false;
  while (!(held = done()) && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return held;
}

// The watcher and host of a status area, on a bus connection of its own. Every call is
// asynchronous: the item answers from the same thread, which the test pumps. One serves the
// whole program and stays until its bus goes: an indicator whose watcher left falls back
// to an icon of its own, which is not what these tests look at.
class StatusAreaWatcher {
 public:
  // The program's watcher, started on first use; null when the bus refused it.
  static StatusAreaWatcher* Shared() {
    static StatusAreaWatcher* watcher = [] {
      auto* made = new StatusAreaWatcher();
      return made->Start() ? made : nullptr;
    }();
    return watcher;
  }

  // Owns the watcher's name; false when the bus refused.
  bool Start() {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) return false;
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection_) return false;
    info_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&StatusAreaWatcher::Call, &StatusAreaWatcher::Property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info_->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<StatusAreaWatcher*>(self)->owned_ = true; },
        nullptr, this, nullptr);
    return registration_ && StatusAreaPump([this] { return owned_; });
  }

  // Waits for the item's registration.
  bool WaitForItem() { return StatusAreaPump([this] { return !item_name_.empty(); }); }

  std::optional<std::string> StringProperty(const char* name) {
    GVariant* value = Get(name);
    if (!value) return std::nullopt;
    std::optional<std::string> text;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
      text = g_variant_get_string(value, nullptr);
    }
    g_variant_unref(value);
    return text;
  }

  // Clicks the menu entry with `label`; false when the menu has none.
  bool Click(const std::string& label) {
    const std::optional<std::string> menu = StringProperty("Menu");
    if (!menu) return false;
    GVariant* layout = CallItem(*menu, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!layout) return false;
    GVariant* root = g_variant_get_child_value(layout, 1);
    const std::optional<int> id = FindLabel(root, label);
    g_variant_unref(root);
    g_variant_unref(layout);
    if (!id) return false;
    GVariant* done = CallItem(*menu, "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u));
    if (done) g_variant_unref(done);
    return done != nullptr;
  }

 private:
  static void Call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusAreaWatcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      if (service && service[0] == '/') {
        self->item_name_ = sender;
        self->item_path_ = service;
      } else {
        self->item_name_ = service ? service : "";
        self->item_path_ = "/StatusNotifierItem";
      }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* Property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer data) {
    auto* self = static_cast<StatusAreaWatcher*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    const gchar* items[] = {self->item_name_.c_str(), nullptr};
    return g_variant_new_strv(items, self->item_name_.empty() ? 0 : 1);
  }

  GVariant* Get(const char* name) {
    GVariant* reply = CallItem(item_path_, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return nullptr;
    GVariant* boxed = g_variant_get_child_value(reply, 0);
    GVariant* value = g_variant_get_variant(boxed);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return value;
  }

  GVariant* CallItem(const std::string& path, const char* interface, const char* method, GVariant* parameters) {
    struct Answer {
      bool done = false;
      GVariant* value = nullptr;
    } answer;
    g_dbus_connection_call(
        connection_, item_name_.c_str(), path.c_str(), interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* answer = static_cast<Answer*>(data);
          answer->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          answer->done = true;
        },
        &answer);
    if (!StatusAreaPump([&] { return answer.done; })) return nullptr;
    return answer.value;
  }

  // The id of the layout node (ia{sv}av) labelled `label`, searched depth first.
  static std::optional<int> FindLabel(GVariant* node, const std::string& label) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
    std::optional<int> found;
    const gchar* text = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &text) && label == text) found = id;
    for (gsize i = 0; !found && i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      found = FindLabel(child, label);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return found;
  }

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  std::string item_name_;
  std::string item_path_;
};

}  // namespace brevanto_test

#endif  // TESTS_DESKTOP_UI_STATUS_AREA_WATCHER_H_
