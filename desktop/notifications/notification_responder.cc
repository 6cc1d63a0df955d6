/*
 * Reacts to the user's response to a notification: didReceive opens the popover, then picks a
 * message for the page, or a link to open, from the request's identifier, category and user info.
 * Most kinds are recognised by a marker found anywhere in the identifier. A deep link taken from
 * the user info ends the handling; the other branches fall through to the tests after them.
 */
#include "desktop/notifications/notification_responder.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "desktop/crash/brevanto_sentry.h"
#include "desktop/ui/notification_names.h"
#include "desktop/ui/ui_message_type.h"
#include "foundation/notification_center.h"

namespace brevanto::desktop {
namespace {

constexpr char kMarketing[] = "marketing";
constexpr char kBrevantoLive[] = "brevantoLive";
constexpr char kStarlinkCategory[] = "starlinkError";
constexpr char kDisconnect[] = "disconnect";
constexpr char kPairingNotification[] = "BREVANTO_PAIRING_NOTIFICATION:";
constexpr char kNewPeer[] = "PAIR_AND_SHARE_NEW_PEER:";
constexpr char kAuthRequest[] = "PAIR_AND_SHARE_AUTH_REQUEST:";
constexpr char kInAppPath[] = "/in-app/";
constexpr char kPasSettingsPath[] = "/in-app/pasSettings";

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::string Lower(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The user info as a dictionary of texts: its "link" when every value is text and the
// link is an absolute URL; nullopt otherwise.
std::optional<std::string> TextDictionaryLink(const Json::Value& info) {
  if (!info.isObject()) return std::nullopt;
  // One value that is not text voids the whole dictionary: a valid link beside a numeric "count"
  // of 3 still gives nullopt.
  for (const std::string& key : info.getMemberNames()) {
    if (!info[key].isString()) return std::nullopt;
  }
  if (!info["link"].isString()) return std::nullopt;
  const std::string link = info["link"].asString();
  // g_uri_parse fails on a relative reference, which is how links that are not absolute are turned
  // away.
  GUri* uri = g_uri_parse(link.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  g_uri_unref(uri);
  return link;
}

// uuid and display name when both are texts.
bool PeerOf(const Json::Value& info, std::string* uuid, std::string* name) {
  // The outputs are written only when both fields are texts, so a false result leaves them
  // unchanged.
  if (!info.isObject() || !info["uuid"].isString() || !info["display_name"].isString()) return false;
  *uuid = info["uuid"].asString();
  *name = info["display_name"].asString();
  return true;
}

bool OpenWithDefaultHandler(const std::string& link) {
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(link.c_str(), nullptr, &error);
  if (!opened) {
    BVLog(std::string("Could not open a notification's link: ") + (error ? error->message : "unknown error"));
  }
  // Frees the error if there is one and does nothing when it is still null.
  g_clear_error(&error);
  return opened;
}

}  // namespace

NotificationResponder::NotificationResponder(Environment environment) : env_(std::move(environment)) {}

void NotificationResponder::Log(const std::string& line) const { env_.log ? env_.log(line) : BVLog(line); }

void NotificationResponder::Send(const std::string& type, const Json::Value& data) const {
  if (env_.sendMessage) env_.sendMessage(type, data);
}

bool NotificationResponder::isInAppLink(const std::string& link) {
  GUri* uri = g_uri_parse(link.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  // The host is null for a URI without an authority part; it then becomes an empty name, which
  // does not match the domain.
  const char* host = g_uri_get_host(uri);
  const std::string name = host ? Lower(host) : std::string();
  // Path and host belong to the GUri, so both are copied into strings before it is released.
  const std::string path = g_uri_get_path(uri);
  g_uri_unref(uri);
  const std::string domain = kServiceWebDomain;
  // The leading dot makes the suffix match only at a label boundary. The length test beside the
  // comparison also keeps the unsigned subtraction from wrapping around on a short host.
  const std::string suffix = "." + domain;
  // Equal, or a subdomain: "brevanto.example.evil.test" and "notbrevanto.example" are not ours.
  const bool ours = name == domain || (name.size() > suffix.size() &&
                                       name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
  return ours && Has(path, kInAppPath);
}

void NotificationResponder::didReceive(const NotificationResponse& response) {
  Log("==== didReceive");
  // The popover is requested before any message is sent, whatever the notification's kind, even if
  // no branch below matches.
  if (env_.showPopover) {
    env_.showPopover();
  } else {
    foundation::NotificationCenter::Default().Post(notification::kShowPopover);
  }
  const std::string& identifier = response.request.identifier;
  const std::string& category = response.request.content.categoryIdentifier;
  const Json::Value& info = response.request.content.userInfo;
  const std::optional<std::string> link = TextDictionaryLink(info);

  // An in-app link goes to the page and ends the handling. Any other link may be opened outside,
  // and control then continues with the tests below.
  if ((Has(identifier, kMarketing) || Has(identifier, kBrevantoLive)) && link) {
    if (isInAppLink(*link)) {
      Json::Value data(Json::objectValue);
      data["url"] = *link;
      Send(UiMessageType::handleDeepLink, data);
      return;
    }
    // Only web links leave the application; a file or other scheme is never opened.
    GUri* uri = g_uri_parse(link->c_str(), G_URI_FLAGS_NONE, nullptr);
    const std::string scheme = uri ? Lower(g_uri_get_scheme(uri)) : std::string();
    if (uri) g_uri_unref(uri);
    if (scheme == "http" || scheme == "https") {
      // The log line is written only when the handler reports success; with no openLink set, the
      // desktop's default application is asked.
      const bool opened = env_.openLink ? env_.openLink(*link) : OpenWithDefaultHandler(*link);
      if (opened) Log(kBrowserOpenedLine);
    }
  }
  const bool dishAlert = category == kStarlinkCategory;
  // Dish alerts are known by their exact category, disconnect notices by their identifier. Unlike
  // the marketing branch, this one adds isNative to the message and does nothing with a link that
  // is not in-app.
  if ((dishAlert || Has(identifier, kDisconnect)) && link && isInAppLink(*link)) {
    Json::Value data(Json::objectValue);
    data["url"] = *link;
    data["isNative"] = true;
    Send(UiMessageType::handleDeepLink, data);
    return;
  }
  std::string uuid;
  std::string name;
  // Without both peer fields the response is passed over here and no prompt is sent.
  if (Has(identifier, kPairingNotification) && PeerOf(info, &uuid, &name)) {
    Json::Value data(Json::objectValue);
    data["uuid"] = uuid;
    data["displayName"] = name;
    Send(UiMessageType::networkSharePromptNewPeer, data);
  }
  // The new-peer notices carry the uuid in their identifier, so their category names them.
  if (identifier == kNewPeer || category == kNewPeer) {
    Json::Value data(Json::objectValue);
    // The target is built from constants, so this branch needs nothing from the user info.
    data["url"] = std::string(kServiceSiteAddress) + kPasSettingsPath;
    data["isNative"] = true;
    Send(UiMessageType::handleDeepLink, data);
  }
  // This takes the same two fields as the pairing branch but sends networkShareAuthRequest. The
  // peer tests are independent, so an identifier with several markers can send several messages.
  if (Has(identifier, kAuthRequest) && PeerOf(info, &uuid, &name)) {
    Json::Value data(Json::objectValue);
    data["uuid"] = uuid;
    data["displayName"] = name;
    Send(UiMessageType::networkShareAuthRequest, data);
  }
}

}  // namespace brevanto::desktop
