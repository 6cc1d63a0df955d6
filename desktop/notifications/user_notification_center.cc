/*
 * Keeps scheduled notices on timers and shows them through the desktop's D-Bus notification
 * server. A request enters the pending list, is written to the store and armed on a clock; when
 * due it moves to the shown list and goes out by a Notify call, whose reply brings the server's
 * id. Signals for clicks and closes are matched by that id and may reach the delegate. There are
 * no locks: the code counts on one GLib main context. Replies arrive later in that loop, so
 * callbacks hold the center weakly and look entries up again by serial or identifier.
 */
#include "desktop/notifications/user_notification_center.h"

#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "desktop/crash/brevanto_sentry.h"
#include "desktop/notifications/local_calendar.h"
#include "foundation/defaults_store.h"

namespace brevanto::desktop {

NotificationTrigger NotificationTrigger::interval(double seconds) {
  NotificationTrigger trigger;
  trigger.kind = Kind::timeInterval;
  trigger.timeInterval = seconds;
  return trigger;
}

NotificationTrigger NotificationTrigger::calendar(const DateComponents& components) {
  NotificationTrigger trigger;
  trigger.kind = Kind::calendar;
  trigger.dateComponents = components;
  return trigger;
}

// Gives log text: an interval of 90 seconds reads "<timeInterval: 90.0 s>" and a calendar trigger
// reads like "<calendar: 2030-01-05 09:07>". snprintf cuts text that would not fit the buffer.
std::string NotificationTrigger::description() const {
  char text[96];
  if (kind == Kind::timeInterval) {
    std::snprintf(text, sizeof(text), "<timeInterval: %.1f s>", timeInterval);
  } else {
    const DateComponents& c = dateComponents;
    std::snprintf(text, sizeof(text), "<calendar: %04d-%02d-%02d %02d:%02d>", c.year, c.month, c.day, c.hour,
                  c.minute);
  }
  return text;
}

std::string NotificationRequest::description() const {
  return "<NotificationRequest identifier: " + identifier + ", title: " + content.title +
         ", trigger: " + trigger.description() + ">";
}

namespace {

// Used both as the bus name of the server and as the name of its interface.
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kObjectPath[] = "/org/freedesktop/Notifications";
// Limits how long a server call can stay open. After it the call ends with an error, so a notice
// waiting for its id is settled even when the server hangs.
constexpr int kCallTimeoutMs = 5000;
// Calendar triggers look at the wall clock at least this often, so that a changed clock or
// a sleep does not make them late by more.
constexpr double kLongestWait = 60;
// The reason code in the NotificationClosed signal for a notice that the user dismissed, as
// opposed to one that expired or was closed by a call.
constexpr uint32_t kClosedByUser = 2;

// Timeouts of the thread-default GLib main context and the system's wall clock.
class GLibNotificationClock : public NotificationClock {
 public:
  GLibNotificationClock() : context_(g_main_context_ref_thread_default()) {}
  // Jobs that have not run are dropped, not run. Destroying the sources also frees their callback
  // data, which points back to this clock and must not outlive it in the main context.
  ~GLibNotificationClock() override {
    for (auto& entry : sources_) g_source_destroy(entry.second);
    for (auto& entry : sources_) g_source_unref(entry.second);
    g_main_context_unref(context_);
  }

  // Microseconds to seconds since 1970. This is wall time, which can jump when the clock is set.
  double now() override { return static_cast<double>(g_get_real_time()) / 1e6; }

  uint64_t runAfter(double seconds, std::function<void()> job) override {
    const uint64_t handle = next_handle_++;
    // A wait in the past becomes 0, and the upper bound of one day (86,400,000 ms) keeps the cast
    // to guint in range. Rounding up avoids asking for less than the wait: 0.0004 s is 0.4 ms and
    // becomes 1 ms, not 0.
    const double ms = std::clamp(seconds * 1000.0, 0.0, 24.0 * 3600 * 1000);
    GSource* source = g_timeout_source_new(static_cast<guint>(std::ceil(ms)));
    struct Fire {
      GLibNotificationClock* clock;
      uint64_t handle;
      std::function<void()> job;
    };
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          Fire* fire = static_cast<Fire*>(data);
          // The job is moved out and the entry dropped before the job runs, because the job may
          // cancel timers, start new ones or end the clock's life. Nothing after the job touches
          // the clock.
          std::function<void()> job = std::move(fire->job);
          auto found = fire->clock->sources_.find(fire->handle);
          if (found != fire->clock->sources_.end()) {
            // Gives up only the map's reference; GLib holds its own while it dispatches the
            // source, and G_SOURCE_REMOVE then makes it destroy the source.
            g_source_unref(found->second);
            fire->clock->sources_.erase(found);
          }
          if (job) job();
          return G_SOURCE_REMOVE;
        },
        new Fire{this, handle, std::move(job)}, [](gpointer data) { delete static_cast<Fire*>(data); });
    // The context takes a reference of its own. The one from creation stays with sources_, which
    // is why cancel both destroys and unrefs.
    g_source_attach(source, context_);
    sources_[handle] = source;
    return handle;
  }

  // A handle that has fired or was cancelled is no longer in the map, so cancelling it again does
  // nothing. Handles start at 1, which leaves 0 free to mean "no timer".
  void cancel(uint64_t handle) override {
    auto found = sources_.find(handle);
    if (found == sources_.end()) return;
    g_source_destroy(found->second);
    g_source_unref(found->second);
    sources_.erase(found);
  }

 private:
  GMainContext* context_;
  uint64_t next_handle_ = 1;
  std::map<uint64_t, GSource*> sources_;
};

// Writes the form that RequestFromJson reads back; the two must change together. A calendar
// trigger becomes an array in the order year, month, day, hour, minute, such as [2030, 1, 5, 9,
// 7].
Json::Value RequestToJson(const NotificationRequest& request, double fireDate) {
  Json::Value entry(Json::objectValue);
  entry["identifier"] = request.identifier;
  entry["title"] = request.content.title;
  entry["subtitle"] = request.content.subtitle;
  entry["body"] = request.content.body;
  entry["sound"] = request.content.sound;
  entry["category"] = request.content.categoryIdentifier;
  // Null user info is left out, and the reader turns the missing key into null again.
  if (!request.content.userInfo.isNull()) entry["userInfo"] = request.content.userInfo;
  Json::Value trigger(Json::objectValue);
  if (request.trigger.kind == NotificationTrigger::Kind::timeInterval) {
    trigger["interval"] = request.trigger.timeInterval;
  } else {
    const DateComponents& c = request.trigger.dateComponents;
    Json::Value calendar(Json::arrayValue);
    for (int part : {c.year, c.month, c.day, c.hour, c.minute}) calendar.append(part);
    trigger["calendar"] = calendar;
  }
  entry["trigger"] = trigger;
  // The absolute date is kept beside the trigger so that a restart does not start an interval
  // over: 600 s requested at time 1000 gives 1600, and a program started again at 1200 waits the
  // remaining 400 s.
  entry["fireDate"] = fireDate;
  return entry;
}

// Reads one kept request; false for an entry of another shape.
bool RequestFromJson(const Json::Value& entry, NotificationRequest* request, double* fireDate) {
  if (!entry.isObject()) return false;
  const char* texts[] = {"identifier", "title", "subtitle", "body", "category"};
  for (const char* key : texts) {
    // A key missing from a const object reads as null, so this rejects missing texts as well as
    // values of another type.
    if (!entry[key].isString()) return false;
  }
  // JsonCpp's isDouble also accepts integers, so a date stored as a whole number still passes.
  if (!entry["sound"].isBool() || !entry["fireDate"].isDouble() || !entry["trigger"].isObject()) return false;
  request->identifier = entry["identifier"].asString();
  request->content.title = entry["title"].asString();
  request->content.subtitle = entry["subtitle"].asString();
  request->content.body = entry["body"].asString();
  request->content.sound = entry["sound"].asBool();
  request->content.categoryIdentifier = entry["category"].asString();
  request->content.userInfo = entry.isMember("userInfo") ? entry["userInfo"] : Json::Value();
  *fireDate = entry["fireDate"].asDouble();
  // An infinite date would never come due and its timer would be armed again without end.
  if (!std::isfinite(*fireDate)) return false;
  const Json::Value& trigger = entry["trigger"];
  // An interval decides the kind of trigger; without one the entry must hold a calendar array of
  // exactly five ints. On failure the output request may already be partly filled, so the caller
  // has to discard it.
  if (trigger["interval"].isDouble()) {
    request->trigger = NotificationTrigger::interval(trigger["interval"].asDouble());
    return true;
  }
  const Json::Value& calendar = trigger["calendar"];
  if (!calendar.isArray() || calendar.size() != 5) return false;
  int parts[5];
  for (Json::ArrayIndex i = 0; i < 5; ++i) {
    if (!calendar[i].isInt()) return false;
    parts[i] = calendar[i].asInt();
  }
  request->trigger = NotificationTrigger::calendar(DateComponents{parts[0], parts[1], parts[2], parts[3], parts[4]});
  return true;
}

bool Contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Holds requests in two lists: pending_ until their time comes, then shown_ until the server or a
// caller closes them. It must be owned by a shared_ptr before Start, because timers, posted jobs
// and server calls all take weak_from_this.
class DbusNotificationCenter final : public UserNotificationCenter,
                                     public std::enable_shared_from_this<DbusNotificationCenter> {
 public:
  explicit DbusNotificationCenter(Environment environment);
  ~DbusNotificationCenter() override;
  void Start();

  void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) override { delegate_ = delegate; }
  void add(NotificationRequest request,
           std::function<void(const std::optional<std::string>& error)> completion) override;
  void getPendingNotificationRequests(std::function<void(std::vector<PendingNotification>)> completion) override;
  void removePendingNotificationRequests(const std::vector<std::string>& identifiers) override;
  void removeAllPendingNotificationRequests() override;
  void getDeliveredNotifications(std::function<void(std::vector<DeliveredNotification>)> completion) override;
  void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override;
  void removeAllDeliveredNotifications() override;
  void setNotificationCategories(std::vector<NotificationCategory> categories) override {
    categories_ = std::move(categories);
  }
  void addNotificationCategory(NotificationCategory category) override {
    // Takes out the category of the same identifier first, because Deliver collects the actions of
    // every category that matches and would otherwise offer an action twice.
    std::erase_if(categories_, [&](const NotificationCategory& other) { return other.identifier == category.identifier; });
    categories_.push_back(std::move(category));
  }
  void getNotificationCategories(std::function<void(std::vector<NotificationCategory>)> completion) override;
  NotificationAuthorizationStatus authorizationStatus() override;
  void requestAuthorization(std::function<void(bool granted)> completion) override;
  void deliverLegacyNotification(const std::string& title, const std::string& body) override;
  void removeAllDeliveredLegacyNotifications() override;

 private:
  struct Pending {
    NotificationRequest request;
    // Seconds since 1970, the value that timers are checked against.
    double fireDate = 0;
    // Handle from the clock; 0 while no timer is armed.
    uint64_t timer = 0;
  };
  // A notice sent to the server; serverId is 0 until Notify answers.
  struct Shown {
    // The notice's own number, given before the server knows it. Entries move within the vector
    // and may be erased, so replies find theirs by this number and not by a pointer.
    uint64_t serial = 0;
    NotificationRequest request;
    double date = 0;
    uint32_t serverId = 0;
    // The keys as they stood at delivery. Only these are accepted from the server later, even if
    // the categories change in the meantime.
    std::vector<std::string> actionKeys;
    bool customDismiss = false;
    // An action was invoked: the close that servers send after it is no dismissal.
    bool answered = false;
    bool legacy = false;
    // The notice that takes this one's place once the server has named this one, so that
    // it can replace it there; 0 when none waits.
    uint64_t successor = 0;
    // Whether the entry still stands for its identifier. Legacy banners and notices that have a
    // successor are left out of listings, removals by identifier and the search for a notice to
    // replace.
    bool current() const { return !legacy && successor == 0; }
  };
  // Carries the callback through GLib's C interface as a heap object. The weak pointer lets a
  // reply arrive after the center is gone.
  struct CallData {
    std::weak_ptr<DbusNotificationCenter> center;
    std::function<void(DbusNotificationCenter&, GVariant* reply, GError* error)> done;
  };

  void Log(const std::string& line) const { env_.log ? env_.log(line) : BVLog(line); }
  // Runs `job` on the main loop after the current call, while the center exists.
  void Post(std::function<void()> job);
  // Calls a method of the notification server; `done` runs on the main loop.
  void Call(const char* method, GVariant* parameters,
            std::function<void(DbusNotificationCenter&, GVariant* reply, GError* error)> done);
  // Runs the job at once when the capabilities are known, otherwise after the server has answered,
  // so callers must not count on either order.
  void WithCapabilities(std::function<void(DbusNotificationCenter&)> job);

  void Arm(Pending& pending);
  void TimerFired(const std::string& identifier, uint64_t timer);
  void SavePending();
  void ErasePending(const std::string& identifier);
  void Deliver(const NotificationRequest& request);
  void SendNotify(uint64_t serial, uint32_t replacesId);
  // Sends the notice `successor` in place of the server's notice `serverId` (0: none).
  void PassOn(uint64_t successor, uint32_t serverId);
  void Close(uint32_t serverId);
  std::vector<Shown>::iterator FindShown(uint32_t serverId);

  static void OnSignal(GDBusProxy*, gchar*, gchar* name, GVariant* parameters, gpointer self);
  static void OnOwnerChanged(GObject*, GParamSpec*, gpointer self);
  void ActionInvoked(uint32_t id, const std::string& key);
  void NotificationClosed(uint32_t id, uint32_t reason);

  Environment env_;
  // Declared before clock_, which may be initialised from it; members are initialised in the order
  // of declaration.
  std::unique_ptr<NotificationClock> own_clock_;
  NotificationClock* clock_;
  GMainContext* context_;
  GCancellable* cancellable_;
  // Null when the bus could not be reached. A null proxy_ makes each server call end with an
  // error.
  GDBusConnection* connection_ = nullptr;
  GDBusProxy* proxy_ = nullptr;
  gulong signal_handler_ = 0;
  gulong owner_handler_ = 0;

  std::weak_ptr<UserNotificationCenterDelegate> delegate_;
  // Holds at most one request for an identifier; add and Start erase an earlier one before they
  // append.
  std::vector<Pending> pending_;
  std::vector<Shown> shown_;  // request notices and legacy banners, in the order shown
  // Starts at 1 because a successor of 0 means that none waits.
  uint64_t next_serial_ = 1;
  std::vector<NotificationCategory> categories_;
  // No value means that the server still has to be asked. An empty set means that it offers
  // nothing or that the question failed.
  std::optional<std::set<std::string>> capabilities_;
  bool capabilities_asked_ = false;
  std::vector<std::function<void(DbusNotificationCenter&)>> waiting_for_capabilities_;
  std::optional<NotificationAuthorizationStatus> authorization_;  // when no defaults keep it
};

DbusNotificationCenter::DbusNotificationCenter(Environment environment)
    : env_(std::move(environment)),
      own_clock_(env_.clock ? nullptr : std::make_unique<GLibNotificationClock>()),
      clock_(env_.clock ? env_.clock : own_clock_.get()),
      context_(g_main_context_ref_thread_default()),
      cancellable_(g_cancellable_new()) {}

// Timers are cancelled one by one because a clock from the environment can outlive the center. The
// signal handlers hold a raw pointer to it and must be disconnected before it goes; cancelled
// calls still finish, but find their weak pointer expired.
DbusNotificationCenter::~DbusNotificationCenter() {
  for (Pending& pending : pending_) clock_->cancel(pending.timer);
  g_cancellable_cancel(cancellable_);
  if (proxy_) {
    g_signal_handler_disconnect(proxy_, signal_handler_);
    g_signal_handler_disconnect(proxy_, owner_handler_);
    g_object_unref(proxy_);
  }
  if (connection_) {
    // A connection opened for a given address belongs to this object and is closed. The session
    // bus connection is shared within the process, so it is only released.
    if (!env_.busAddress.empty()) g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_object_unref(cancellable_);
  g_main_context_unref(context_);
}

// Connects to the server first and then brings back the kept requests. Without a bus the requests
// are still kept and timed; only showing them fails, with a log line for each.
void DbusNotificationCenter::Start() {
  GError* error = nullptr;
  if (env_.busAddress.empty()) {
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  } else {
    connection_ = g_dbus_connection_new_for_address_sync(
        env_.busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  if (connection_) {
    // The proxy passes on only the signals of the name's current owner, so no other client of
    // the bus can answer for the server.
    proxy_ = g_dbus_proxy_new_sync(connection_, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr, kService,
                                   kObjectPath, kService, nullptr, &error);
  }
  if (proxy_) {
    signal_handler_ = g_signal_connect(proxy_, "g-signal", G_CALLBACK(&DbusNotificationCenter::OnSignal), this);
    owner_handler_ =
        g_signal_connect(proxy_, "notify::g-name-owner", G_CALLBACK(&DbusNotificationCenter::OnOwnerChanged), this);
  } else {
    Log(std::string("No session bus for notifications: ") + (error ? error->message : "unknown error"));
  }
  g_clear_error(&error);

  // Without a store the pending requests live only as long as this object.
  if (!env_.pendingStore) return;
  const Json::Value kept = env_.pendingStore->get(kPendingRequestsKey);
  if (!kept.isArray()) return;
  for (const Json::Value& entry : kept) {
    Pending pending;
    if (!RequestFromJson(entry, &pending.request, &pending.fireDate)) continue;
    // If the stored list names an identifier twice, the later entry wins.
    ErasePending(pending.request.identifier);
    pending_.push_back(std::move(pending));
  }
  // A date that passed while the application was not running comes due at once.
  for (Pending& pending : pending_) Arm(pending);
  // Writes the list back so that unreadable and duplicate entries leave the store too.
  SavePending();
}

// Queues the job as an idle source on the context taken at construction. Completions go through
// here, so they do not run inside the call that asked for them and callers can finish their own
// work first.
void DbusNotificationCenter::Post(std::function<void()> job) {
  struct Idle {
    std::weak_ptr<DbusNotificationCenter> center;
    std::function<void()> job;
  };
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        Idle* idle = static_cast<Idle*>(data);
        if (idle->center.lock() && idle->job) idle->job();
        return G_SOURCE_REMOVE;
      },
      new Idle{weak_from_this(), std::move(job)}, [](gpointer data) { delete static_cast<Idle*>(data); });
  g_source_attach(source, context_);
  // The context now holds the source. No handle is kept, so a posted job cannot be cancelled; it
  // is skipped instead if the center is gone.
  g_source_unref(source);
}

// Takes over floating parameters. The reply and the error belong to this function and are valid
// only while the callback runs; on failure the reply is null. The callback is dropped if the
// center no longer exists.
void DbusNotificationCenter::Call(const char* method, GVariant* parameters,
                                  std::function<void(DbusNotificationCenter&, GVariant*, GError*)> done) {
  if (!proxy_) {
    // g_dbus_proxy_call would have consumed the floating variant. Without a proxy it has to be
    // taken and released here, or it would leak.
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    // The failure is posted rather than reported at once, so that callbacks run after Call
    // returns, just as they do with a bus.
    Post([weak = weak_from_this(), done = std::move(done)] {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, "no session bus");
      if (auto self = weak.lock()) done(*self, nullptr, error);
      g_error_free(error);
    });
    return;
  }
  g_dbus_proxy_call(
      proxy_, method, parameters, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // GLib invokes this once for each call, also after a timeout or a cancel, so the call data
        // is freed here on every path.
        std::unique_ptr<CallData> call(static_cast<CallData*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
        // The locked pointer keeps the center alive until the callback returns.
        if (auto self = call->center.lock()) call->done(*self, reply, error);
        if (reply) g_variant_unref(reply);
        g_clear_error(&error);
      },
      new CallData{weak_from_this(), std::move(done)});
}

void DbusNotificationCenter::WithCapabilities(std::function<void(DbusNotificationCenter&)> job) {
  if (capabilities_) {
    job(*this);
    return;
  }
  // Jobs queue up behind a single question, however many notices are waiting for the answer.
  waiting_for_capabilities_.push_back(std::move(job));
  if (capabilities_asked_) return;
  capabilities_asked_ = true;
  Call("GetCapabilities", nullptr, [](DbusNotificationCenter& self, GVariant* reply, GError*) {
    // A failed or odd reply leaves the set empty and the jobs still run, so a notice is not held
    // back by a server that cannot list its capabilities.
    std::set<std::string> capabilities;
    if (reply && g_variant_is_of_type(reply, G_VARIANT_TYPE("(as)"))) {
      GVariantIter* list = nullptr;
      g_variant_get(reply, "(as)", &list);
      // The "&s" format lends a pointer into the reply; the set makes its own copy.
      const gchar* capability = nullptr;
      while (g_variant_iter_next(list, "&s", &capability)) capabilities.insert(capability);
      g_variant_iter_free(list);
    }
    self.capabilities_ = std::move(capabilities);
    self.capabilities_asked_ = false;
    std::vector<std::function<void(DbusNotificationCenter&)>> waiting;
    // The queue is emptied before the jobs run, because a job may call WithCapabilities again and
    // must not change the vector being walked.
    waiting.swap(self.waiting_for_capabilities_);
    for (auto& job : waiting) job(self);
  });
}

void DbusNotificationCenter::add(NotificationRequest request,
                                 std::function<void(const std::optional<std::string>&)> completion) {
  const double now = clock_->now();
  std::optional<std::string> error;
  double fireDate = 0;
  if (request.trigger.kind == NotificationTrigger::Kind::timeInterval) {
    // Written as a negated comparison so that NaN is refused along with 0 and negative values.
    if (!(request.trigger.timeInterval > 0) || !std::isfinite(request.trigger.timeInterval)) {
      error = "the time interval must be more than 0";
    } else {
      fireDate = now + request.trigger.timeInterval;
    }
  } else if (std::optional<double> start = local_calendar::startOfMinute(request.trigger.dateComponents)) {
    fireDate = *start;
    // A calendar trigger stays valid for its whole minute. A trigger for 12:05 added at 12:05:30
    // is accepted and comes due at once; added at 12:06:00 it is refused.
    if (fireDate + 60 <= now) error = "the trigger's date has passed";
  } else {
    error = "the trigger's date components name no date";
  }
  if (!error) {
    // Reached only for a valid request, so a refused one leaves the earlier request with its
    // identifier in place.
    ErasePending(request.identifier);
    pending_.push_back(Pending{std::move(request), fireDate, 0});
    // Armed after it has been stored, since Arm writes the timer handle into the list's own entry.
    Arm(pending_.back());
    SavePending();
  }
  if (completion) Post([completion = std::move(completion), error] { completion(error); });
}

// Starts the entry's timer, replacing one that may be running. A long wait is cut into pieces: 150
// s becomes waits of 60, 60 and 30 s, with TimerFired arming again after each of the first two.
void DbusNotificationCenter::Arm(Pending& pending) {
  clock_->cancel(pending.timer);
  const double wait = std::min(pending.fireDate - clock_->now(), kLongestWait);
  const std::string identifier = pending.request.identifier;
  // The handle is known only after runAfter returns; the job reads it from the entry.
  auto handle = std::make_shared<uint64_t>(0);
  // The job carries the identifier and not a reference, since the vector may move or drop the
  // entry before the timer fires.
  pending.timer = clock_->runAfter(wait, [weak = weak_from_this(), identifier, handle] {
    if (auto self = weak.lock()) self->TimerFired(identifier, *handle);
  });
  *handle = pending.timer;
}

void DbusNotificationCenter::TimerFired(const std::string& identifier, uint64_t timer) {
  auto found = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& pending) {
    // The handle must match too: a late timer of a replaced request must not set off the new
    // request with the same identifier.
    return pending.request.identifier == identifier && pending.timer == timer;
  });
  if (found == pending_.end()) return;
  // This timer is spent, so Arm has nothing left to cancel.
  found->timer = 0;
  // Still early, either because the wait was cut short or because the wall clock was set back.
  if (clock_->now() < found->fireDate) {
    Arm(*found);
    return;
  }
  NotificationRequest request = std::move(found->request);
  pending_.erase(found);
  // Saved before the notice goes out, so that a request already handed on is not loaded as pending
  // at the next start.
  SavePending();
  Deliver(request);
}

void DbusNotificationCenter::SavePending() {
  if (!env_.pendingStore) return;
  Json::Value list(Json::arrayValue);
  // Writes the complete list each time. If the store refuses it, the requests stay in memory and
  // their timers keep running.
  for (const Pending& pending : pending_) list.append(RequestToJson(pending.request, pending.fireDate));
  if (!env_.pendingStore->set(kPendingRequestsKey, list)) Log("Could not keep the pending notification requests");
}

// Cancels the timer along with the entry. It does not write the store; callers save once when they
// are done.
void DbusNotificationCenter::ErasePending(const std::string& identifier) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->request.identifier == identifier) {
      clock_->cancel(it->timer);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

void DbusNotificationCenter::getPendingNotificationRequests(
    std::function<void(std::vector<PendingNotification>)> completion) {
  std::vector<PendingNotification> list;
  // Copied now and delivered later, so the completion sees the requests as they were at the time
  // of the call.
  for (const Pending& pending : pending_) list.push_back(PendingNotification{pending.request, pending.fireDate});
  Post([completion = std::move(completion), list = std::move(list)]() mutable { completion(std::move(list)); });
}

void DbusNotificationCenter::removePendingNotificationRequests(const std::vector<std::string>& identifiers) {
  for (const std::string& identifier : identifiers) ErasePending(identifier);
  // One write after the loop covers all the identifiers.
  SavePending();
}

void DbusNotificationCenter::removeAllPendingNotificationRequests() {
  for (Pending& pending : pending_) clock_->cancel(pending.timer);
  pending_.clear();
  SavePending();
}

// Puts the notice in the shown list and sends it in place of an earlier one with the same
// identifier. At most one entry is current for an identifier, so the search stops at the first
// match.
void DbusNotificationCenter::Deliver(const NotificationRequest& request) {
  uint32_t replaces = 0;
  bool waits = false;
  const uint64_t serial = next_serial_++;
  for (auto it = shown_.begin(); it != shown_.end(); ++it) {
    if (it->current() && it->request.identifier == request.identifier) {
      if (it->serverId != 0) {
        // The id is handed to Notify as the notice to replace. The old entry goes at once, so that
        // two entries never claim the same server notice.
        replaces = it->serverId;
        shown_.erase(it);
      } else {
        // The server has not named the earlier notice yet: this one goes out once it has.
        it->successor = serial;
        waits = true;
      }
      break;
    }
  }
  Shown shown;
  shown.serial = serial;
  shown.request = request;
  shown.date = clock_->now();
  shown.actionKeys.push_back(NotificationResponse::kDefaultActionIdentifier);
  for (const NotificationCategory& category : categories_) {
    // An empty identifier means "no category" and must not match a category that was registered
    // with an empty one.
    if (category.identifier != request.content.categoryIdentifier || category.identifier.empty()) continue;
    for (const NotificationAction& action : category.actions) shown.actionKeys.push_back(action.identifier);
    shown.customDismiss = category.customDismissAction;
  }
  shown_.push_back(std::move(shown));
  // The reply to the earlier notice's Notify call will send this one through PassOn.
  if (waits) return;
  // SendNotify has to know whether the server reads markup before it can write the body.
  WithCapabilities([serial, replaces](DbusNotificationCenter& self) { self.SendNotify(serial, replaces); });
}

// Example: A waits for its id while B and then C replace it. When A gets id 7, B is skipped and
// erased because C follows it, and C is sent to replace 7.
void DbusNotificationCenter::PassOn(uint64_t successor, uint32_t serverId) {
  // Skips notices that were replaced in turn while they waited.
  for (int hops = 0; successor != 0 && hops < 1000; ++hops) {
    auto next = std::find_if(shown_.begin(), shown_.end(), [&](const Shown& shown) { return shown.serial == successor; });
    if (next == shown_.end()) {
      // The waiting notice was removed meanwhile, so the server's notice that it was to replace
      // has to go as well. An id of 0 makes Close do nothing.
      Close(serverId);
      return;
    }
    if (next->successor == 0) {
      SendNotify(successor, serverId);
      return;
    }
    successor = next->successor;
    shown_.erase(next);
  }
}

void DbusNotificationCenter::SendNotify(uint64_t serial, uint32_t replacesId) {
  auto found = std::find_if(shown_.begin(), shown_.end(), [&](const Shown& shown) { return shown.serial == serial; });
  // The notice may have been removed while the capabilities were being asked for; then nothing is
  // sent.
  if (found == shown_.end()) return;
  const NotificationContent& content = found->request.content;
  // The server takes one body text, so the subtitle becomes its first line: "Trial" and "2 days
  // left" give "Trial", a line break and "2 days left".
  std::string body = content.subtitle;
  if (!content.body.empty()) body += (body.empty() ? "" : "\n") + content.body;
  // Titles, peer names and server texts are plain text, never markup.
  if (capabilities_ && capabilities_->count("body-markup")) {
    // Turns "A & B" into "A &amp; B". It is done only for a server that reads markup, since
    // another would show the escape itself.
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    body = escaped;
    g_free(escaped);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (!found->legacy) {
    const std::string& category = content.categoryIdentifier;
    for (const std::string& key : found->actionKeys) {
      // Remains the label of a key that no registered action names, such as the default one.
      std::string label = "Open";
      for (const NotificationCategory& registered : categories_) {
        if (registered.identifier != category) continue;
        for (const NotificationAction& action : registered.actions) {
          if (action.identifier == key) label = action.title;
        }
      }
      // Notify takes a flat list in which each key is followed by its label, so these two lines
      // must stay together and in this order.
      g_variant_builder_add(&actions, "s", key.c_str());
      g_variant_builder_add(&actions, "s", label.c_str());
    }
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(env_.desktopEntry.c_str()));
  if (!content.sound) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  // g_variant_new uses up both builders. A replacesId of 0 asks for a new notice, and the final -1
  // leaves the display time to the server.
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", kApplicationName, replacesId, "", content.title.c_str(),
                                       body.c_str(), &actions, &hints, -1);
  Call("Notify", parameters, [serial](DbusNotificationCenter& self, GVariant* reply, GError* error) {
    auto entry =
        std::find_if(self.shown_.begin(), self.shown_.end(), [&](const Shown& shown) { return shown.serial == serial; });
    guint32 id = 0;
    const bool shown = reply && g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)"));
    if (shown) {
      g_variant_get(reply, "(u)", &id);
    } else {
      self.Log(std::string("The notification server did not show a notice: ") +
               (error ? error->message : "unexpected answer"));
    }
    if (entry == self.shown_.end()) {
      // Removed while the server was answering.
      if (shown) self.Close(id);
      return;
    }
    // The successor goes out even if this notice failed; the id is then 0 and it is sent as a new
    // notice.
    if (entry->successor != 0) {
      const uint64_t successor = entry->successor;
      self.shown_.erase(entry);
      self.PassOn(successor, id);
      return;
    }
    if (!shown) {
      // A notice that the server did not show must not stay in the list of delivered ones.
      self.shown_.erase(entry);
      return;
    }
    // From here on signals and closes can be matched to this entry.
    entry->serverId = id;
  });
}

void DbusNotificationCenter::Close(uint32_t serverId) {
  // 0 means that the server has not named the notice yet; the Notify reply handler closes it if
  // its entry is gone by then.
  if (serverId == 0) return;
  Call("CloseNotification", g_variant_new("(u)", serverId), [](DbusNotificationCenter&, GVariant*, GError*) {});
}

void DbusNotificationCenter::getDeliveredNotifications(
    std::function<void(std::vector<DeliveredNotification>)> completion) {
  std::vector<DeliveredNotification> list;
  // Also lists notices that have been sent but not yet confirmed by the server.
  for (const Shown& shown : shown_) {
    if (shown.current()) list.push_back(DeliveredNotification{shown.request, shown.date});
  }
  Post([completion = std::move(completion), list = std::move(list)]() mutable { completion(std::move(list)); });
}

void DbusNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
  for (auto it = shown_.begin(); it != shown_.end();) {
    if (it->current() && Contains(identifiers, it->request.identifier)) {
      Close(it->serverId);
      // Erased without waiting for the server, so the NotificationClosed signal that follows finds
      // no entry and the delegate hears of no dismissal.
      it = shown_.erase(it);
    } else {
      ++it;
    }
  }
}

void DbusNotificationCenter::removeAllDeliveredNotifications() {
  for (auto it = shown_.begin(); it != shown_.end();) {
    if (it->current()) {
      Close(it->serverId);
      it = shown_.erase(it);
    } else {
      ++it;
    }
  }
}

void DbusNotificationCenter::getNotificationCategories(
    std::function<void(std::vector<NotificationCategory>)> completion) {
  Post([completion = std::move(completion), list = categories_]() mutable { completion(std::move(list)); });
}

NotificationAuthorizationStatus DbusNotificationCenter::authorizationStatus() {
  if (!env_.appDefaults) return authorization_.value_or(NotificationAuthorizationStatus::notDetermined);
  const std::optional<std::string> kept = env_.appDefaults->getString(kAuthorizationKey);
  if (kept == "authorized") return NotificationAuthorizationStatus::authorized;
  if (kept == "denied") return NotificationAuthorizationStatus::denied;
  // Reached when nothing is kept and also for a kept text other than the two above.
  return NotificationAuthorizationStatus::notDetermined;
}

// Asks no question of the user: permission counts as granted when a notification server answers
// with its information. The result is kept for authorizationStatus before the completion runs, and
// a refusal is kept as well.
void DbusNotificationCenter::requestAuthorization(std::function<void(bool granted)> completion) {
  Call("GetServerInformation", nullptr,
       [completion = std::move(completion)](DbusNotificationCenter& self, GVariant* reply, GError* error) {
         const bool granted = reply && g_variant_is_of_type(reply, G_VARIANT_TYPE("(ssss)"));
         if (!granted) {
           self.Log(std::string("No notification server answers: ") + (error ? error->message : "unexpected answer"));
         }
         const auto status = granted ? NotificationAuthorizationStatus::authorized : NotificationAuthorizationStatus::denied;
         if (self.env_.appDefaults) {
           self.env_.appDefaults->setString(kAuthorizationKey, granted ? "authorized" : "denied");
         } else {
           self.authorization_ = status;
         }
         if (completion) completion(granted);
       });
}

void DbusNotificationCenter::deliverLegacyNotification(const std::string& title, const std::string& body) {
  Shown shown;
  shown.serial = next_serial_++;
  shown.legacy = true;
  shown.request.content.title = title;
  shown.request.content.body = body;
  shown.date = clock_->now();
  const uint64_t serial = shown.serial;
  shown_.push_back(std::move(shown));
  // Sent with 0, so banners add up on the server until removeAllDeliveredLegacyNotifications
  // clears them.
  WithCapabilities([serial](DbusNotificationCenter& self) { self.SendNotify(serial, 0); });
}

void DbusNotificationCenter::removeAllDeliveredLegacyNotifications() {
  for (auto it = shown_.begin(); it != shown_.end();) {
    if (it->legacy) {
      Close(it->serverId);
      it = shown_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<DbusNotificationCenter::Shown>::iterator DbusNotificationCenter::FindShown(uint32_t serverId) {
  // Notices still waiting for their id all hold 0, so a search for 0 would return one of them by
  // mistake.
  if (serverId == 0) return shown_.end();
  return std::find_if(shown_.begin(), shown_.end(), [&](const Shown& shown) { return shown.serverId == serverId; });
}

void DbusNotificationCenter::OnSignal(GDBusProxy*, gchar*, gchar* name, GVariant* parameters, gpointer self) {
  auto* center = static_cast<DbusNotificationCenter*>(self);
  const std::string signal = name ? name : "";
  // The type is checked before unpacking, because g_variant_get requires a format that fits the
  // value. Signals of other names or shapes are ignored.
  if (signal == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &key);
    center->ActionInvoked(id, key);
  } else if (signal == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    center->NotificationClosed(id, reason);
  }
}

void DbusNotificationCenter::OnOwnerChanged(GObject*, GParamSpec*, gpointer self) {
  auto* center = static_cast<DbusNotificationCenter*>(self);
  // Another server may offer other capabilities; the old one's notices are gone.
  if (!center->capabilities_asked_) center->capabilities_.reset();
  // Entries without an id stay, since the reply or failure of their own Notify call settles them.
  for (auto it = center->shown_.begin(); it != center->shown_.end();) {
    it = it->serverId != 0 ? center->shown_.erase(it) : std::next(it);
  }
}

void DbusNotificationCenter::ActionInvoked(uint32_t id, const std::string& key) {
  auto found = FindShown(id);
  // Unknown ids are ignored, as are clicks on legacy banners and keys that were not offered with
  // the notice.
  if (found == shown_.end() || found->legacy || !Contains(found->actionKeys, key)) return;
  found->answered = true;
  // The response holds its own copy of the request, because the delegate may remove notices and so
  // invalidate the iterator.
  NotificationResponse response{key, found->request};
  if (auto delegate = delegate_.lock()) delegate->didReceive(response);
}

void DbusNotificationCenter::NotificationClosed(uint32_t id, uint32_t reason) {
  auto found = FindShown(id);
  if (found == shown_.end()) return;
  // A dismissal is reported only if the user closed the notice, its category asked to be told, and
  // no action was taken first. A notice closed after a click is therefore reported once, as the
  // action.
  const bool dismissed = reason == kClosedByUser && found->customDismiss && !found->answered;
  NotificationResponse response{NotificationResponse::kDismissActionIdentifier, found->request};
  // The response was copied before this. Erasing ahead of the delegate call means that the
  // delegate no longer finds the notice among the delivered ones.
  shown_.erase(found);
  if (!dismissed) return;
  if (auto delegate = delegate_.lock()) delegate->didReceive(response);
}

}  // namespace

std::shared_ptr<UserNotificationCenter> UserNotificationCenter::create(Environment environment) {
  auto center = std::make_shared<DbusNotificationCenter>(std::move(environment));
  // Start cannot be part of the constructor, since weak_from_this works only once make_shared has
  // returned.
  center->Start();
  return center;
}

}  // namespace brevanto::desktop
