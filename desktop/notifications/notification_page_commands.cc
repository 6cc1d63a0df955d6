/*
 * Carries out the page's notification commands, chosen by name in handleCommand. Showing, hiding
 * and clearing act directly on the notification center, while the disconnect and pending-list
 * commands go through the Notifications object, which is fetched on each use and may be absent.
 * Results that come back later hold a weak reference to alive_ and are dropped once this object is
 * gone.
 */
#include "desktop/notifications/notification_page_commands.h"

#include <json/reader.h>

#include <memory>
#include <utility>

#include "desktop/ui/ui_message_type.h"
#include "foundation/system_log.h"

namespace brevanto::desktop {
namespace {

// Show and hide share this fallback, so a notification shown without an id can be hidden by a
// command without one.
constexpr char kUnknownId[] = "unknown";
// How long after the command a page notification shows.
constexpr double kShowDelaySeconds = 0.5;

// A value that is missing or not text gives the fallback. The caller must have checked that
// `object` is an object, since JsonCpp does not allow a member lookup on an array or number.
std::string TextOr(const Json::Value& object, const char* key, const std::string& fallback) {
  const Json::Value& value = object[key];
  return value.isString() ? value.asString() : fallback;
}

}  // namespace

// The environment must supply a center, which is used without a test; notifications, sendMessage
// and log may be empty.
NotificationPageCommands::NotificationPageCommands(Environment environment) : env_(std::move(environment)) {}

void NotificationPageCommands::Log(const std::string& line) const {
  if (env_.log) {
    env_.log(line);
  } else {
    foundation::SystemLog::write(line);
  }
}

// An unknown command matches no branch and is ignored without a log line.
void NotificationPageCommands::handleCommand(const std::string& command, const Json::Value& data) {
  if (command == "showNotification") {
    ShowNotification(data);
  } else if (command == "hideNotification") {
    HideNotification(data);
  } else if (command == "clearNotifications") {
    ClearNotifications();
  } else if (command == "showDisconnectNotification") {
    // isObject comes first because the lookup of "notification" is valid only on an object.
    if (!data.isObject() || !data["notification"].isObject()) return;
    if (auto notifications = env_.notifications ? env_.notifications() : nullptr) {
      notifications->scheduleDisconnectNotification(data["notification"]);
    }
  } else if (command == "getPendingNotifications") {
    GetPendingNotifications();
  } else if (command == "cancelDisconnectNotifications") {
    if (auto notifications = env_.notifications ? env_.notifications() : nullptr) {
      notifications->cancelDisconnectNotifications();
    }
  }
}

void NotificationPageCommands::ShowNotification(const Json::Value& data) {
  if (!data.isObject()) {
    Log("[Notifications] showNotification called with no data");
    return;
  }
  const std::string id = TextOr(data, "id", kUnknownId);
  const std::string title = TextOr(data, "title", "");
  const std::string caption = TextOr(data, "caption", "");
  // Only a JSON true counts; the number 1 or the text "true" reads as false.
  const bool replaceCurrent = data["replaceCurrent"].isBool() && data["replaceCurrent"].asBool();
  const bool hasActivateCallback = data["activateCallbackId"].isString();
  // A list with anything but objects in it counts as no list.
  const Json::Value& given = data["actions"];
  bool actionsValid = given.isArray();
  if (actionsValid) {
    // One bad element rejects the whole list: an object followed by the number 5 gives no actions,
    // not one.
    for (const Json::Value& action : given) actionsValid = actionsValid && action.isObject();
  }
  const Json::Value actions = actionsValid ? given : Json::Value(Json::arrayValue);
  Log("[Notifications] showNotification: id=" + id + ", title=" + title + ", caption=" + caption +
      ", replaceCurrent=" + (replaceCurrent ? "true" : "false") +
      ", hasActivateCallback=" + (hasActivateCallback ? "true" : "false") +
      ", actionsCount=" + std::to_string(actions.size()));

  UserNotificationCenter& center = *env_.center;
  // Both lists are cleared because the earlier notification may already be on show or still be
  // waiting for its trigger.
  if (replaceCurrent) {
    center.removeDeliveredNotifications({id});
    center.removePendingNotificationRequests({id});
  }
  NotificationRequest request;
  request.identifier = id;
  request.content.title = title;
  request.content.body = caption;
  request.content.sound = true;
  // The request and its category share the id, which is what links the notification to its action
  // buttons.
  request.content.categoryIdentifier = id;
  request.content.userInfo = Json::Value(Json::objectValue);
  request.content.userInfo["notifId"] = id;
  if (hasActivateCallback) request.content.userInfo["activateCallbackId"] = data["activateCallbackId"].asString();
  NotificationCategory category;
  category.identifier = id;
  for (Json::ArrayIndex i = 0; i < actions.size(); ++i) {
    const Json::Value& action = actions[i];
    // The position in the page's list ties "action_1" to "actionCallbackId_1". If only the second
    // of two actions has a callbackId, the user info holds just "actionCallbackId_1" and both
    // buttons still appear. An action without text is labelled by its index, such as "Action 0".
    const std::string index = std::to_string(i);
    if (action["callbackId"].isString()) {
      request.content.userInfo["actionCallbackId_" + index] = action["callbackId"].asString();
    }
    category.actions.push_back(NotificationAction{"action_" + index, TextOr(action, "text", "Action " + index)});
  }
  // The page's category joins those registered before (a dish alert keeps its actions); an
  // earlier one with the same identifier is replaced.
  if (!category.actions.empty()) center.addNotificationCategory(std::move(category));
  request.trigger = NotificationTrigger::interval(kShowDelaySeconds);
  center.add(std::move(request), [this, alive = std::weak_ptr<bool>(alive_), id](
                                     const std::optional<std::string>& error) {
    // Must come before any use of `this`, including Log, because the completion can outlive the
    // object.
    if (!alive.lock()) return;
    if (error) {
      Log("[Notifications] Error showing notification '" + id + "': " + *error);
    } else {
      Log("[Notifications] Successfully scheduled notification '" + id + "'");
    }
  });
}

void NotificationPageCommands::HideNotification(const Json::Value& data) {
  if (!data.isObject()) return;
  const std::string id = TextOr(data, "id", kUnknownId);
  Log("[Notifications] hideNotification: id=" + id);
  env_.center->removeDeliveredNotifications({id});
  env_.center->removePendingNotificationRequests({id});
}

// Empties the center completely, including notifications that the page did not show.
void NotificationPageCommands::ClearNotifications() {
  Log("[Notifications] clearNotifications: removing all delivered and pending notifications");
  env_.center->removeAllDeliveredNotifications();
  env_.center->removeAllPendingNotificationRequests();
}

void NotificationPageCommands::GetPendingNotifications() {
  auto notifications = env_.notifications ? env_.notifications() : nullptr;
  if (!notifications) return;
  notifications->getPendingNotifications([this, alive = std::weak_ptr<bool>(alive_)](const std::string& text) {
    if (!alive.lock()) return;
    Json::Value parsed;
    std::string errors;
    Json::CharReaderBuilder builder;
    // newCharReader returns an object the caller owns, so it goes straight into a unique_ptr.
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Text that does not parse is dropped, and the page then gets no notificationsUpdated message.
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) return;
    Json::Value message(Json::objectValue);
    message["notifications"] = parsed;
    if (env_.sendMessage) env_.sendMessage(UiMessageType::notificationsUpdated, message);
  });
}

}  // namespace brevanto::desktop
