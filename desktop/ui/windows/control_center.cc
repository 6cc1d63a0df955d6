/*
 * Connects a window's web view holder to the engine's state and to the tunnel extension's logs. A
 * state change arrives through StateReceiver, is compared with the last one and may become a
 * notification on a later turn. A log request from the page either sends the zipped container to
 * the extension or asks it for its logs; in the second case the window waits in LogReplyQueue
 * until a reply is posted. Deferred jobs hold a weak pointer to their owner's alive_ and do
 * nothing once the owner is gone.
 */
#include "desktop/ui/windows/control_center.h"

#include <json/reader.h>
#include <json/writer.h>

#include <utility>

#include "PacketTunnel/crash_reporter.h"
#include "desktop/default_context.h"
#include "desktop/ui/brevanto_webview.h"
#include "foundation/notification_center.h"
#include "foundation/system_log.h"

namespace brevanto::desktop {
namespace {

constexpr char kExtensionLogsReceived[] = "extensionLogsReceived";
constexpr char kCommandMessage[] = "commandMessage";
constexpr char kContainerGeneratedLogs[] = "containerGeneratedLogs";
constexpr char kGetSystemExtensionLogs[] = "getSystemExtensionLogs";

void SystemLogOnly(const std::string& line) { foundation::SystemLog::write(line); }

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// Runs `job` on a later turn of the GTK thread while `alive` lasts.
void Later(const std::shared_ptr<bool>& alive, std::function<void()> job) {
  RunOnDefaultContext([alive = std::weak_ptr<bool>(alive), job = std::move(job)] {
    if (!alive.expired()) job();
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// LogReplyQueue

LogReplyQueue::LogReplyQueue(foundation::NotificationCenter& center, WindowsHooks hooks)
    : center_(center), hooks_(std::move(hooks)) {}

// Windows still waiting get no answer; only their references are released.
LogReplyQueue::~LogReplyQueue() {
  if (observer_) center_.RemoveObserver(observer_);
  for (GtkWindow* window : waiting_) g_object_unref(window);
}

void LogReplyQueue::add(GtkWindow* window) {
  waiting_.push_back(GTK_WINDOW(g_object_ref(window)));
  // The first waiting request registers the observer and later ones share it. A second
  // registration would handle each reply twice and use up two requests.
  if (observer_) return;
  // The reply is posted on the client loop, which runs on the GTK thread; a post from
  // another thread is moved there.
  GThread* const gtk_thread = g_thread_self();
  observer_ = center_.AddObserver(
      kExtensionLogsReceived, [this, gtk_thread, alive = std::weak_ptr<bool>(alive_)](const std::string&,
                                                                                      const std::string& object) {
        if (g_thread_self() == gtk_thread) {
          if (!alive.expired()) replied(object);
          return;
        }
        // If the queue is already gone, lock() gives null, the weak pointer made from it counts as
        // expired, and the job is dropped.
        Later(alive.lock(), [this, object] { replied(object); });
      });
}

void LogReplyQueue::replied(const std::string& object) {
  // A reply moved over from another thread can arrive after the last request was answered; it is
  // ignored. With windows A and B waiting, the first reply goes to A and the observer stays, the
  // second goes to B and the observer is removed.
  if (waiting_.empty()) return;
  GtkWindow* window = waiting_.front();
  waiting_.pop_front();
  if (waiting_.empty() && observer_) {
    center_.RemoveObserver(observer_);
    observer_ = 0;
  }
  Json::Value reply;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const bool parsed = reader->parse(object.data(), object.data() + object.size(), &reply, nullptr);
  // A malformed reply has already used up its request, and the hook is simply not called.
  // isObject() must come before the lookup by name, which jsoncpp does not allow on, for example,
  // an array.
  if (parsed && reply.isObject() && reply["logs"].isString() && hooks_.handleExtensionLogs) {
    hooks_.handleExtensionLogs(window, reply["logs"].asString());
  }
  g_object_unref(window);
}

// ---------------------------------------------------------------------------------------
// ControlCenterController

class ControlCenterController::StateReceiver : public client::BrevantoStateDelegate {
 public:
  // The owner is a plain pointer and is not kept alive by the receiver, so the controller must
  // exist whenever a state is delivered.
  explicit StateReceiver(ControlCenterController* owner) : owner_(owner) {}
  void stateDidUpdate(client::State state) override { owner_->stateDidUpdate(static_cast<int64_t>(state)); }

 private:
  ControlCenterController* const owner_;
};

// Sinking the floating reference makes the holder this controller's own, so it survives being
// taken out of one window and put into another.
ControlCenterController::ControlCenterController(Environment environment)
    : env_(std::move(environment)),
      holder_(GTK_WIDGET(g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)))),
      receiver_(std::make_shared<StateReceiver>(this)) {
  gtk_widget_set_hexpand(holder_, TRUE);
  gtk_widget_set_vexpand(holder_, TRUE);
  gtk_widget_show(holder_);
}

ControlCenterController::~ControlCenterController() {
  // The web view is taken out first, because a holder that is destroyed destroys its children too,
  // and the other controller uses the same web view.
  if (env_.webview && env_.webview->widget() &&
      gtk_widget_get_parent(env_.webview->widget()) == holder_) {
    gtk_container_remove(GTK_CONTAINER(holder_), env_.webview->widget());
  }
  if (GtkWidget* parent = gtk_widget_get_parent(holder_)) gtk_container_remove(GTK_CONTAINER(parent), holder_);
  g_object_unref(holder_);
}

void ControlCenterController::Trail(const std::string& line) {
  foundation::SystemLog::write(line);
  if (env_.crash) env_.crash->recordBreadcrumb(line);
}

void ControlCenterController::viewDidLoad() {
  if (env_.webview) env_.webview->setGenLogsDelegate(this);
  if (env_.facade) env_.facade->setStateDelegate(receiver_);
}

bool ControlCenterController::holdsWebview() const {
  return env_.webview && gtk_widget_get_parent(env_.webview->widget()) == holder_;
}

void ControlCenterController::viewWillAppear() {
  if (!env_.webview || holdsWebview()) return;
  GtkWidget* view = env_.webview->widget();
  // The web view keeps its own reference; this one holds it across the move.
  g_object_ref(view);
  // A GTK widget has one parent at most, so it has to leave the other holder before it can be
  // packed here.
  if (GtkWidget* parent = gtk_widget_get_parent(view)) gtk_container_remove(GTK_CONTAINER(parent), view);
  gtk_widget_set_hexpand(view, TRUE);
  gtk_widget_set_vexpand(view, TRUE);
  gtk_box_pack_start(GTK_BOX(holder_), view, TRUE, TRUE, 0);
  gtk_widget_show(view);
  g_object_unref(view);
}

// A repeated state is dropped, so 6, 6 notifies once. The first state always passes, since nothing
// is stored yet.
void ControlCenterController::stateDidUpdate(int64_t state) {
  if (current_state_ && *current_state_ == state) return;
  // The captured pointers refer to static constants and so stay valid until the later turn.
  auto deliver = [this](const char* title, const char* body) {
    Later(alive_, [this, title, body] {
      if (env_.hooks.deliverConnectNotification) env_.hooks.deliverConnectNotification(title, body);
    });
  };
  switch (state) {
    case 6:
      deliver(kConnectedTitle, kConnectedBody);
      break;
    case 5:
      deliver(kDisconnectedTitle, kDisconnectedBody);
      break;
    case 2:
      break;
    default:
      // Logs the previous state, as current_state_ changes only after the switch: going from 6 to
      // 3 writes "Optional(6)", and a first state of 3 writes "nil".
      Trail("State updated " + (current_state_ ? "Optional(" + std::to_string(*current_state_) + ")" : std::string("nil")));
      break;
  }
  current_state_ = state;
}

void ControlCenterController::sendLogsToExtension(const std::string& email, const std::string& message) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(holder_);
  // For a holder that is in no window, gtk_widget_get_toplevel() returns the topmost widget
  // instead of null, hence the type check.
  if (!GTK_IS_WINDOW(toplevel)) {
    Trail("SysExt Current window unavailable for sending logs.");
    return;
  }
  // A non-empty address selects sending the container's logs, which queues no window. An empty one
  // asks the extension for its own logs, and the window waits for them.
  if (!email.empty()) {
    const std::optional<std::string> zip = env_.hooks.zipUsersContainer ? env_.hooks.zipUsersContainer() : std::nullopt;
    if (!zip) {
      SystemLogOnly("SysExt - Failed to create zip data");
      return;
    }
    gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(zip->data()), zip->size());
    Json::Value request(Json::objectValue);
    request["message"] = message;
    request[kCommandMessage] = kContainerGeneratedLogs;
    request["email"] = email;
    request["base64String"] = base64;
    g_free(base64);
    const std::string text = Compact(request);
    // Compact() passes the bytes of the message and the address through as they are, so invalid
    // UTF-8 is caught here before sending.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      SystemLogOnly("SysExt - Failed to create message string");
      return;
    }
    if (env_.facade) env_.facade->sendMessageToExtension(text, false);
    return;
  }
  Json::Value request(Json::objectValue);
  request[kCommandMessage] = kGetSystemExtensionLogs;
  if (env_.facade) env_.facade->sendMessageToExtension(Compact(request), false);
  if (env_.replies) env_.replies->add(GTK_WINDOW(toplevel));
}

}  // namespace brevanto::desktop
