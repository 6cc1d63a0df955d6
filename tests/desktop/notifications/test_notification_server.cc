/*
 * Plays a desktop notification server on a D-Bus connection of its own and supplies the fake
 * timers that tests use with it. The constructor starts a thread that connects, exports the object
 * and asks for the bus name, and it returns once the outcome is known. From then on client calls
 * arrive in HandleCall on that thread, which records them under the mutex, while tests read copies
 * of the records from their own thread. The methods that play the user emit signals on the same
 * connection. RunContextUntil polls in real time, whereas FakeNotificationClock moves only in
 * advance().
 */
#include "desktop/notifications/test_notification_server.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <limits>

namespace brevanto_test {
namespace notification_server_detail {

constexpr char kObjectPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
// GDBus checks incoming arguments against this description before HandleCall runs, so the format
// strings there can unpack without checks of their own. A changed signature here needs the same
// change in the matching g_variant_get and g_variant_new calls.
constexpr char kIntrospection[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "</interface></node>";


// Maps a hint to the nearest JSON type. The comparison with 0 keeps a boolean from being stored as
// a number, since gboolean is an int. Other types are printed with their type annotation, so a
// 64-bit unsigned 5 becomes the text "uint64 5".
Json::Value HintValue(GVariant* value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return Json::Value(g_variant_get_boolean(value) != 0);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return Json::Value(g_variant_get_string(value, nullptr));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTE)) return Json::Value(g_variant_get_byte(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return Json::Value(g_variant_get_int32(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return Json::Value(g_variant_get_uint32(value));
  gchar* text = g_variant_print(value, TRUE);
  Json::Value result(text);
  g_free(text);
  return result;
}

}  // namespace notification_server_detail

namespace detail = notification_server_detail;

// Blocks until Run has finished on the new thread. owned_ is written before the promise is set,
// and the wait orders that write before any later read, so ok() needs no lock. When the name was
// not obtained the thread skips the loop and goes straight to its cleanup; the object still
// exists, with ok() false.
TestNotificationServer::TestNotificationServer(const std::string& busAddress, std::vector<std::string> capabilities)
    : capabilities_(std::move(capabilities)) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<bool> ready;
  std::future<bool> owned = ready.get_future();
  thread_ = std::thread([this, busAddress, &ready] {
    // Must come before Run: GDBus delivers the calls of a registered object to the context that
    // was the thread's default at registration. Without it they would go to the global default
    // context, which this thread does not run.
    g_main_context_push_thread_default(context_);
    Run(busAddress);
    ready.set_value(owned_);
    if (owned_) g_main_loop_run(loop_);
    // Tests connection_ and not owned_, because the connection can succeed while the registration
    // or the name request fails.
    if (connection_) {
      // Replies and signals may still be queued, so they are written out before the connection
      // closes.
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      connection_ = nullptr;
    }
    // Let the connection's last sources run before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  });
  owned.wait();
}

TestNotificationServer::~TestNotificationServer() {
  // The quit runs inside the loop, as a source of its context: a quit that came before the
  // thread entered the loop would be lost (running a loop clears it), and the join would
  // wait for ever. A short test can end in that gap when the cores are busy.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  // The context takes its own reference to the source, so the local one can be dropped right
  // after. If the loop never ran because the name was not obtained, the quit has no effect and the
  // join still ends.
  g_source_attach(quit, context_);
  g_source_unref(quit);
  thread_.join();
  // The thread uses the loop and the context up to its last step, so they are released only after
  // the join.
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Connects, exports the object, then requests the name. Each failure returns early and leaves
// owned_ false. The object is registered before the name is requested, so a client that sees the
// name owned also finds the object behind it.
void TestNotificationServer::Run(const std::string& busAddress) {
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection_) {
    g_clear_error(&error);
    return;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(detail::kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<TestNotificationServer*>(self)->HandleCall(method, parameters, invocation);
      },
      nullptr, nullptr, {nullptr}};
  const guint registered = g_dbus_connection_register_object(connection_, detail::kObjectPath, node->interfaces[0],
                                                             &vtable, this, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  if (registered == 0) return;
  // A synchronous call works here although the loop is not running yet, because GDBus reads and
  // writes on a worker thread. It waits at most 10000 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", detail::kInterface, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // With the flag 4 a name that is already taken is answered with 3 and no place in a queue, so
  // owned_ stays false.
  owned_ = result == 1;  // primary owner
}

// Runs on the server thread. Each branch answers the invocation exactly once, and the answer gives
// up ownership of it, so neither it nor the parameters may be touched afterwards. The lock is
// released before each call into GDBus.
void TestNotificationServer::HandleCall(const std::string& method, void* raw_parameters, void* raw_invocation) {
  GVariant* parameters = static_cast<GVariant*>(raw_parameters);
  GDBusMethodInvocation* invocation = static_cast<GDBusMethodInvocation*>(raw_invocation);
  if (method == "GetCapabilities") {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++capabilities_calls_;
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const std::string& capability : capabilities_) g_variant_builder_add(&builder, "s", capability.c_str());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &builder));
  } else if (method == "GetServerInformation") {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++server_information_calls_;
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "brevanto_test_notifyd", "test", "1", "1.2"));
  } else if (method == "Notify") {
    Notice notice;
    const gchar* app_name = nullptr;
    const gchar* app_icon = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    // The "&s" strings point into the parameters and are not freed, while the two iterators are
    // allocated and must be.
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &notice.replacesId, &app_icon, &summary, &body,
                  &actions, &hints, &notice.expireTimeout);
    // The texts are copied into the notice here because the borrowed pointers may not outlive the
    // reply below.
    notice.appName = app_name;
    notice.appIcon = app_icon;
    notice.summary = summary;
    notice.body = body;
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) notice.actions.push_back(action);
    g_variant_iter_free(actions);
    // Starts as an empty object, so that a call without hints is recorded as {} and not as null.
    notice.hints = Json::Value(Json::objectValue);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
      notice.hints[key] = detail::HintValue(value);
      // "{&sv}" hands out a new reference to the value on each round, while the key is only
      // borrowed.
      g_variant_unref(value);
    }
    g_variant_iter_free(hints);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Keeps the replaced id only while that notice is still shown. With notice 1 shown and
      // next_id_ at 2, replacing 1 yields 1 again; once 1 is closed, the same request yields 2.
      notice.id = notice.replacesId != 0 && shown_.count(notice.replacesId) ? notice.replacesId : next_id_++;
    }
    // The answer is queued before the test can see the notice, so that a signal the test
    // emits for it reaches the client after the id.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", notice.id));
    std::lock_guard<std::mutex> lock(mutex_);
    // The map serves as a set: an entry means shown, and its value is not read. Its key order
    // gives shown() the ascending ids.
    shown_[notice.id] = true;
    notified_.push_back(notice);
  } else if (method == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    bool was_shown = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded even for an id that is unknown or already closed, so repeated calls stay visible
      // to the test. Only an erase that removed something leads to the signal.
      close_calls_.push_back(id);
      was_shown = shown_.erase(id) > 0;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (was_shown) {
      g_dbus_connection_emit_signal(connection_, nullptr, detail::kObjectPath, detail::kInterface,
                                    "NotificationClosed", g_variant_new("(uu)", id, 3u), nullptr);
    }
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
  }
}

std::vector<TestNotificationServer::Notice> TestNotificationServer::notified() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notified_;
}

TestNotificationServer::Notice TestNotificationServer::lastWithSummary(const std::string& summary) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Walks from the newest call back, so a summary sent twice yields the later notice.
  for (auto it = notified_.rbegin(); it != notified_.rend(); ++it) {
    if (it->summary == summary) return *it;
  }
  return Notice();
}

std::vector<uint32_t> TestNotificationServer::closeCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return close_calls_;
}

std::vector<uint32_t> TestNotificationServer::shown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint32_t> ids;
  for (const auto& entry : shown_) ids.push_back(entry.first);
  return ids;
}

int TestNotificationServer::serverInformationCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_information_calls_;
}

int TestNotificationServer::capabilitiesCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capabilities_calls_;
}

// Does not check the id or the key against what was recorded, so a test can send a key that the
// notice never offered. The flush writes the signal out before returning.
void TestNotificationServer::invokeAction(uint32_t id, const std::string& actionKey) {
  g_dbus_connection_emit_signal(connection_, nullptr, detail::kObjectPath, detail::kInterface, "ActionInvoked",
                                g_variant_new("(us)", id, actionKey.c_str()), nullptr);
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

void TestNotificationServer::closeByUser(uint32_t id, uint32_t reason) {
  {
    // The entry goes before the signal is emitted, so a test that reacts to the signal no longer
    // finds the id in shown(). The lock ends here and is not held during the flush.
    std::lock_guard<std::mutex> lock(mutex_);
    shown_.erase(id);
  }
  g_dbus_connection_emit_signal(connection_, nullptr, detail::kObjectPath, detail::kInterface, "NotificationClosed",
                                g_variant_new("(uu)", id, reason), nullptr);
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

// Checks `done` before iterating, so a condition that already holds returns true without
// dispatching anything. The iteration does not block, because `done` may depend on what the server
// thread records, and that does not wake this context.
bool RunContextUntil(GMainContext* context, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(context, FALSE)) {
      // Nothing was ready: wait for the context's descriptors for a moment.
      g_usleep(1000);
    }
  }
  return true;
}

uint64_t FakeNotificationClock::runAfter(double seconds, std::function<void()> job) {
  const uint64_t handle = next_handle_++;
  // A negative delay counts as 0. Even then the job waits for the next advance() and does not run
  // inside this call.
  jobs_[handle] = Job{now_ + std::max(0.0, seconds), std::move(job)};
  return handle;
}

double FakeNotificationClock::nextDue() const {
  double due = -1;
  for (const auto& entry : jobs_) {
    if (due < 0 || entry.second.due < due) due = entry.second.due;
  }
  return due;
}

// Sets the clock to each job's time before running it. From 0 with jobs due at 0.5 and 1,
// advance(1) runs both in that order, and a job posted for 0.5 s later by the first also runs,
// since a due time equal to `until` counts.
void FakeNotificationClock::advance(double seconds) {
  const double until = now_ + seconds;
  // Bounded: a job that keeps re-posting itself at the same time stops the loop.
  for (int round = 0; round < 100000; ++round) {
    auto next = jobs_.end();
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      // The strict comparison keeps the first entry found among equal times, and as handles only
      // grow, that is the one posted first.
      if (it->second.due <= until && (next == jobs_.end() || it->second.due < next->second.due)) next = it;
    }
    if (next == jobs_.end()) break;
    now_ = std::max(now_, next->second.due);
    std::function<void()> job = std::move(next->second.job);
    // Removed before it runs, since the job may post or cancel others, or cancel its own handle,
    // which is then simply not found.
    jobs_.erase(next);
    job();
  }
  now_ = until;
}

}  // namespace brevanto_test
