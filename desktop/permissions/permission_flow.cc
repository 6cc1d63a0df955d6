/*
 * Gathers the permission list for the UI, carries out VPN and notification requests, and watches
 * for the system extension being switched off and on again. Answers come back through callbacks
 * that do nothing once the flow is gone, and results leave as UI messages and popover
 * notifications. The watch is a small state machine: a disabled answer can start a poll, an
 * enabled one sets off a single re-establish attempt, and a connected tunnel ends the poll. Its
 * flags have no lock, so notification answers, which may come on any thread, are moved to the GTK
 * thread first.
 */
#include "desktop/permissions/permission_flow.h"

#include <glib.h>
#include <json/reader.h>

#include <utility>

#include "desktop/crash/brevanto_sentry.h"
#include "desktop/default_context.h"
#include "desktop/ui/notification_names.h"
#include "desktop/ui/ui_message_type.h"
#include "foundation/notification_center.h"

namespace brevanto::desktop {
namespace {

constexpr char kConnected[] = "Connected";

std::string BoolText(bool value) { return value ? "true" : "false"; }
std::string OptionalText(const std::optional<std::string>& text) { return text ? *text : "nil"; }

Json::Value Single(const char* key, const Json::Value& value) {
  Json::Value object(Json::objectValue);
  object[key] = value;
  return object;
}

// `marker` becomes a key that is always true: Entry("vpn", "isVpn", false) gives
// {"id":"vpn","isVpn":true,"enabled":false}.
Json::Value Entry(const char* id, const char* marker, bool enabled) {
  Json::Value entry(Json::objectValue);
  entry["id"] = id;
  entry[marker] = true;
  entry["enabled"] = enabled;
  return entry;
}

Json::Value CompletePermission(bool allowed) {
  Json::Value data(Json::objectValue);
  data["permissionId"] = "vpn";
  data["allowed"] = allowed;
  return data;
}

// The heap copy belongs to the GLib source, whose destroy function deletes it when the source is
// removed, so the callback must not delete it too. `delay_ms` must not be negative, as guint is
// unsigned.
void RunAfterOnDefaultContext(int64_t delay_ms, std::function<void()> job) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay_ms),
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

// `self_` is a cell that holds this pointer and lives as long as the flow; callbacks keep weak
// references to it. The constructing thread is remembered as the GTK thread, so the flow must be
// created there.
PermissionFlow::PermissionFlow(Environment environment)
    : env_(std::move(environment)), self_(std::make_shared<PermissionFlow*>(this)), gtk_thread_(g_thread_self()) {}

// Expires the weak references first, so that a callback set off while the other members are
// destroyed finds no flow.
PermissionFlow::~PermissionFlow() { self_.reset(); }

// The type_identity_t keeps `job` out of template deduction, so callers name the argument types
// and can pass a plain lambda. Locking keeps the cell alive, not the flow, so the wrapped call
// must run on the thread that destroys the flow.
template <class... Args>
std::function<void(Args...)> PermissionFlow::weak(
    std::type_identity_t<std::function<void(PermissionFlow&, Args...)>> job) {
  return [owner = std::weak_ptr<PermissionFlow*>(self_), job = std::move(job)](Args... args) {
    if (std::shared_ptr<PermissionFlow*> self = owner.lock()) job(**self, args...);
  };
}

template <class... Args>
std::function<void(Args...)> PermissionFlow::weakOnGtkThread(
    std::type_identity_t<std::function<void(PermissionFlow&, Args...)>> job) {
  // A queued run holds its own copies of the arguments, so an error text passed by reference stays
  // valid. The owner is looked up when the job runs, not when it is queued.
  return [owner = std::weak_ptr<PermissionFlow*>(self_), gtk_thread = gtk_thread_, job = std::move(job)](Args... args) {
    std::function<void()> run = [owner, job, args...] {
      if (std::shared_ptr<PermissionFlow*> self = owner.lock()) job(**self, args...);
    };
    if (g_thread_self() == gtk_thread) {
      run();
    } else {
      RunOnDefaultContext(std::move(run));
    }
  };
}

void PermissionFlow::after(int64_t delay_ms, Job job) {
  // Wrapped before a timer is chosen, so with either one a job that outlasts the flow does
  // nothing.
  std::function<void()> run = weak<>(std::function<void(PermissionFlow&)>(std::move(job)));
  if (env_.delayed) {
    env_.delayed->runAfter(delay_ms, std::move(run));
  } else {
    RunAfterOnDefaultContext(delay_ms, std::move(run));
  }
}

void PermissionFlow::send(const char* type, const Json::Value& data) {
  if (env_.sendMessage) env_.sendMessage(type, data);
}

void PermissionFlow::post(const char* name, const std::string& object) {
  foundation::NotificationCenter& center = env_.center ? *env_.center : foundation::NotificationCenter::Default();
  center.Post(name, object);
}

void PermissionFlow::log(const std::string& line) {
  if (env_.log) {
    env_.log(line);
  } else {
    BVLog(line);
  }
}

// ---------------------------------------------------------------------------------------
// Extension state with fallback

void PermissionFlow::checkSystemExtensionEnabled(std::function<void(bool enabled)> done) {
  // The first of the answer and the fallback wins.
  auto fired = std::make_shared<bool>(false);
  // Copies of this lambda go to both the facade and the timer, so the flag is shared through a
  // pointer; a plain bool would let each copy deliver once.
  auto deliver = [fired, done = std::move(done)](bool enabled) {
    if (*fired) return;
    *fired = true;
    done(enabled);
  };
  // An answer of false within kStateFallbackMs is delivered and the later true dropped. A slower
  // answer is itself dropped, and the extension counts as enabled. Without a facade the fallback
  // alone answers.
  if (env_.facade) env_.facade->checkSystemExtensionState(deliver);
  after(kStateFallbackMs, [deliver](PermissionFlow&) { deliver(true); });
}

// ---------------------------------------------------------------------------------------
// Permission list

void PermissionFlow::collectPermissionList() {
  // The questions are asked one after another, each callback capturing the earlier answers, so
  // that one message carries them all. Without a facade the list goes out with VPN false and
  // notDetermined.
  checkSystemExtensionEnabled(weak<bool>([](PermissionFlow& flow, bool extension_enabled) {
    if (!flow.env_.facade) {
      flow.sendPermissionList(extension_enabled, false, NotificationAuthorization::notDetermined);
      return;
    }
    flow.env_.facade->reportVpnPermissionResult(flow.weak<bool, const std::optional<std::string>&>(
        [extension_enabled](PermissionFlow& flow, bool vpn, const std::optional<std::string>&) {
          if (!flow.env_.notifications) {
            flow.sendPermissionList(extension_enabled, vpn, NotificationAuthorization::notDetermined);
            return;
          }
          flow.env_.notifications->getAuthorizationStatus(
              flow.weakOnGtkThread<NotificationAuthorization>(
                  [extension_enabled, vpn](PermissionFlow& flow, NotificationAuthorization status) {
                    flow.sendPermissionList(extension_enabled, vpn, status);
                  }));
        }));
  }));
}

void PermissionFlow::sendPermissionList(bool extension_enabled, bool vpn, NotificationAuthorization status) {
  Json::Value permissions(Json::arrayValue);
  permissions.append(Entry("vpn", "isVpn", vpn));
  permissions.append(Entry("systemExtension", "isSystemExtension", extension_enabled));
  // Only a user who was never asked sees the notification entry.
  if (status == NotificationAuthorization::notDetermined) permissions.append(Entry("push", "isNotification", false));
  // The result is nested twice: {"permissionObject":{"permissions":[...]}}.
  send(UiMessageType::setPermissionList, Single("permissionObject", Single("permissions", permissions)));
}

// ---------------------------------------------------------------------------------------
// Requests

void PermissionFlow::handleVpnPermissionResult(bool granted, const std::string&) {
  if (granted) {
    send(UiMessageType::completePermission, CompletePermission(true));
    send(UiMessageType::setVpnPermissionRequestPending, Single("active", false));
    return;
  }
  // The popover closes and the request is marked pending before anything is asked;
  // vpnRequestFinished() reverses both when the answer comes, whether it succeeded or not.
  post(notification::kClosePopover);
  send(UiMessageType::setVpnPermissionRequestPending, Single("active", true));
  checkSystemExtensionEnabled(weak<bool>([](PermissionFlow& flow, bool extension_enabled) {
    if (!flow.env_.facade) return;
    auto finished = flow.weak<bool, const std::optional<std::string>&>(
        [](PermissionFlow& flow, bool success, const std::optional<std::string>&) { flow.vpnRequestFinished(success); });
    // A state check that ran out of time arrives here as enabled and takes the first branch.
    if (extension_enabled) {
      // The extension is already allowed: no new activation request.
      flow.env_.facade->reestablishTunnelWithoutActivation(kProfileName, finished);
    } else {
      flow.env_.facade->initializeVPNPermission(kProfileName, std::nullopt, true, true, finished);
    }
  }));
}

void PermissionFlow::vpnRequestFinished(bool success) {
  post(notification::kShowPopover);
  send(UiMessageType::completePermission, CompletePermission(success));
  send(UiMessageType::setVpnPermissionRequestPending, Single("active", false));
}

void PermissionFlow::requestPushPermission() {
  // Without a notification service the request ends as a refusal, through the same handler.
  if (!env_.notifications) {
    handlePushPermissionAnswer(false, std::nullopt);
    return;
  }
  env_.notifications->requestAuthorization(weakOnGtkThread<bool, const std::optional<std::string>&>(
      [](PermissionFlow& flow, bool granted, const std::optional<std::string>& error) {
        flow.handlePushPermissionAnswer(granted, error);
      }));
}

void PermissionFlow::handlePushPermissionAnswer(bool granted, const std::optional<std::string>& error) {
  log("Requested push permission granted: " + BoolText(granted) + ". Error " + OptionalText(error));
  // The settings open after a refusal or an error too, not just after a grant.
  if (env_.openNotificationSettings) env_.openNotificationSettings();
}

void PermissionFlow::restart() {
  if (!env_.facade) return;
  // The tunnel and the shim are stopped before the profile is reset; the shim starts again only in
  // the reset's callback.
  env_.facade->stopTunnel();
  env_.facade->stopContainerShim();
  env_.facade->resetVpnProfile(weak<bool, const std::optional<std::string>&>(
      [](PermissionFlow& flow, bool success, const std::optional<std::string>& error) {
        // The reset's outcome does not change the course: the profile is made again.
        flow.log("Reset VPN profile with success: " + BoolText(success) + " Error: " + OptionalText(error));
        flow.env_.facade->runContainerShim(kApiPort);
        flow.send(UiMessageType::setVpnPermissionRequestPending, Single("active", true));
        flow.env_.facade->initializeVPNPermission(
            kProfileName, std::nullopt, true, true,
            flow.weak<bool, const std::optional<std::string>&>(
                [](PermissionFlow& flow, bool done, const std::optional<std::string>&) { flow.vpnRequestFinished(done); }));
      }));
}

// ---------------------------------------------------------------------------------------
// Extension watch

void PermissionFlow::adoptRestartMark() {
  // The host's mark is set once and never cleared; it counts once.
  if (restart_mark_adopted_ || !env_.restartFoundDisabled || !env_.restartFoundDisabled()) return;
  // Without this flag the mark would set system_extension_was_disabled_ again after a recovery had
  // cleared it, and later answers would be handled as new recoveries.
  restart_mark_adopted_ = true;
  system_extension_was_disabled_ = true;
}

void PermissionFlow::applicationDidBecomeActive() {
  adoptRestartMark();
  if (!env_.facade) return;
  // Once the extension was seen disabled, the question is asked even when connected, because
  // extensionStateAnswer() is what clears the flag and ends the poll.
  if (!system_extension_was_disabled_ && env_.facade->currentExtensionState() == kConnected) return;
  askExtensionStateForWatch();
}

void PermissionFlow::extensionStateUpdated(const std::string& object) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  if (!reader->parse(object.data(), object.data() + object.size(), &value, nullptr)) return;
  // The object test comes first because JsonCpp rejects a string key on, say, an array. A missing
  // key yields null, which fails isString().
  if (!value.isObject() || !value["ExtensionState"].isString()) return;
  const std::string state = value["ExtensionState"].asString();
  // {"ExtensionState":"Connected"} stops here. The two other states are only a hint, so the facade
  // is asked before anything changes.
  if (state != "Disconnected" && state != "Invalid") return;
  adoptRestartMark();
  askExtensionStateForWatch();
}

void PermissionFlow::askExtensionStateForWatch() {
  if (!env_.facade) return;
  // Bypasses checkSystemExtensionEnabled(): its fallback of true would pass for a re-enabled
  // extension and could set off a re-establish.
  env_.facade->checkSystemExtensionState(
      weak<bool>([](PermissionFlow& flow, bool enabled) { flow.extensionStateAnswer(enabled); }));
}

void PermissionFlow::extensionStateAnswer(bool enabled) {
  adoptRestartMark();
  if (!enabled) {
    // Read before it is overwritten, since only the change to disabled starts the poll, while the
    // UI message goes out on every disabled answer.
    const bool was_disabled = system_extension_was_disabled_;
    system_extension_was_disabled_ = true;
    extension_reestablish_attempted_ = false;
    send(UiMessageType::systemExtensionDisabled, Single("disabled", true));
    if (!was_disabled) startPoll();
    return;
  }
  if (!system_extension_was_disabled_) return;
  // An enabled extension alone does not end the recovery; the tunnel must be connected as well.
  if (env_.facade && env_.facade->currentExtensionState() == kConnected) {
    system_extension_was_disabled_ = false;
    extension_reestablish_attempted_ = false;
    stopPoll();
    send(UiMessageType::systemExtensionDisabled, Single("disabled", false));
    return;
  }
  // Later ticks land here while the tunnel is still connecting, and must not start a second
  // attempt. A new disabled answer or a failed save clears the flag.
  if (extension_reestablish_attempted_) return;
  extension_reestablish_attempted_ = true;
  send(UiMessageType::systemExtensionDisabled, Single("disabled", false));
  reestablish();
}

void PermissionFlow::startPoll() {
  if (poll_generation_ != 0) return;
  // 0 means no poll, and numbers are not reused: a start gives 1, a stop sets 0, the next start
  // gives 2, and a tick left over from 1 no longer matches.
  poll_generation_ = ++last_poll_generation_;
  schedulePollTick(poll_generation_);
}

void PermissionFlow::schedulePollTick(uint64_t generation) {
  after(kPollIntervalMs, [generation](PermissionFlow& flow) {
    if (flow.poll_generation_ != generation) return;
    // The next tick is set before the question is asked; if the answer stops the poll, that tick
    // finds another generation and ends.
    flow.schedulePollTick(generation);
    flow.askExtensionStateForWatch();
  });
}

// No timer is cancelled: a waiting tick still runs, but does nothing and is not renewed.
void PermissionFlow::stopPoll() { poll_generation_ = 0; }

void PermissionFlow::reestablish() {
  log("System extension re-enabled; re-establishing VPN profile + tunnel (no activation request)");
  if (!env_.facade) return;
  env_.facade->runContainerShim(kApiPort);
  send(UiMessageType::setVpnPermissionRequestPending, Single("active", true));
  env_.facade->reestablishTunnelWithoutActivation(
      kProfileName, weak<bool, const std::optional<std::string>&>(
                        [](PermissionFlow& flow, bool saved, const std::optional<std::string>& error) {
                          flow.log("Re-establish tunnel didSave=" + BoolText(saved) + " error=" + OptionalText(error));
                          // A failed save leaves the pending mark set and sends no completion.
                          if (!saved) {
                            // The next poll tick tries again.
                            flow.extension_reestablish_attempted_ = false;
                            return;
                          }
                          // system_extension_was_disabled_ stays set here, as a saved profile is
                          // not yet a connected tunnel; extensionStateAnswer() clears it on seeing
                          // one.
                          flow.post(notification::kShowPopover);
                          flow.send(UiMessageType::completePermission, CompletePermission(true));
                          flow.send(UiMessageType::setVpnPermissionRequestPending, Single("active", false));
                        }));
}

}  // namespace brevanto::desktop
