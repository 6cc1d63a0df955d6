/*
 * Turns two pair-and-share events into notices: each call checks its switch, gets the center,
 * builds a request and adds it. A new peer passes through createNotificationForNewPeer,
 * AnnounceNewPeer and FinishNewPeer, which share announcing_ and waitingCall_ so that one peer has
 * at most one attempt running. The stored id list decides whether a peer still counts as new. An
 * invitation keeps no such record and is held back only while the center lists a delivered notice
 * with its identifier.
 */
#include "desktop/notices/pas_notifications.h"

#include <algorithm>
#include <utility>

#include "desktop/notices/notice_texts.h"
#include "foundation/defaults_store.h"
#include "foundation/system_log.h"

namespace brevanto::desktop {
namespace {

constexpr char kNewPeerTitle[] = "New Peers Discovered";
constexpr char kNewPeerSubtitle[] = "New Brevanto peers have been discovered. Tap to open up Pair & Share Settings.";
constexpr char kAuthRequestTitle[] = "New Pair & Share Invitation";
constexpr char kAuthRequestSubtitleKey[] = "PairAndShareInvitation";
constexpr char kUuidKey[] = "uuid";
constexpr char kDisplayNameKey[] = "display_name";

constexpr char kNewPeerAdded[] = "Notification for new peer succesfull";
constexpr char kNewPeerFailed[] = "Failed to process new peer available: ";
constexpr char kAuthRequestFailed[] = "Failed to process auth request: ";
constexpr char kRemovingNotification[] = "Removing notification ";
constexpr char kNoCenter[] = "notification center unavailable";

// The texts of a list that holds texts only; nullopt for anything else.
std::optional<std::vector<std::string>> TextList(const Json::Value& value) {
  if (!value.isArray()) return std::nullopt;
  std::vector<std::string> texts;
  for (const Json::Value& element : value) {
    // One element of another type rejects the whole list: ["a", 7] gives nullopt, not ["a"], so
    // callers can tell a malformed value from an empty list.
    if (!element.isString()) return std::nullopt;
    texts.push_back(element.asString());
  }
  return texts;
}

NotificationContent PeerContent(const std::string& title, const std::string& subtitle, const char* category,
                          const std::string& uuid, const std::string& displayName) {
  NotificationContent content;
  content.title = title;
  content.subtitle = subtitle;
  content.categoryIdentifier = category;
  content.userInfo = Json::Value(Json::objectValue);
  content.userInfo[kUuidKey] = uuid;
  content.userInfo[kDisplayNameKey] = displayName;
  content.sound = true;
  return content;
}

}  // namespace

std::shared_ptr<PasNotifications> PasNotifications::create(Environment environment) {
  // The constructor is private, so std::make_shared cannot be used. Shared ownership is required,
  // because AnnounceNewPeer calls weak_from_this.
  return std::shared_ptr<PasNotifications>(new PasNotifications(std::move(environment)));
}

PasNotifications::PasNotifications(Environment environment)
    : appSettings_(std::move(environment.appSettings)),
      defaults_(std::move(environment.defaults)),
      center_(std::move(environment.center)),
      log_(environment.log ? std::move(environment.log)
                           : [](const std::string& line) { foundation::SystemLog::write(line); }) {}

NotificationRequest PasNotifications::newPeerRequest(const std::string& uuid, const std::string& displayName) {
  NotificationRequest request;
  request.identifier = kNewPeerIdentifierPrefix + uuid;
  request.trigger = NotificationTrigger::interval(1);
  request.content = PeerContent(noticeText(kNewPeerTitle), noticeText(kNewPeerSubtitle), kNewPeerCategory, uuid,
                                displayName);
  return request;
}

NotificationRequest PasNotifications::authRequestRequest(const std::string& uuid, const std::string& displayName) {
  NotificationRequest request;
  request.identifier = kAuthRequestIdentifierPrefix + uuid;
  request.trigger = NotificationTrigger::interval(1);
  request.content = PeerContent(noticeText(kAuthRequestTitle),
                                fillPlaceholder(noticeText(kAuthRequestSubtitleKey), displayName),
                                kAuthRequestCategory, uuid, displayName);
  return request;
}

std::vector<std::string> PasNotifications::newPeerArray() const {
  if (!defaults_) return {};
  return TextList(defaults_->get(kNewPeerArrayKey)).value_or(std::vector<std::string>());
}

bool PasNotifications::NewPeerAlertsOn() const {
  const std::optional<AppSettings> settings = appSettings_ ? appSettings_() : std::nullopt;
  return settings && settings->hasPasPeerDiscoveredAlerts;
}

void PasNotifications::createNotificationForNewPeer(const std::string& uuid, const std::string& displayName) {
  if (!NewPeerAlertsOn()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A failed insert means an attempt for this uuid is still running. Only the newest waiting
    // name survives: if "A" is running and calls with "B" and "C" come in, "C" is left.
    if (!announcing_.insert(uuid).second) {
      // The attempt under way decides; this call runs after it, and only if it failed.
      waitingCall_[uuid] = displayName;
      return;
    }
  }
  // The lock is released first, because AnnounceNewPeer can reach FinishNewPeer on this same call
  // stack, and that locks the non-recursive mutex_ again.
  AnnounceNewPeer(uuid, displayName);
}

void PasNotifications::AnnounceNewPeer(const std::string& uuid, const std::string& displayName) {
  // Read again for every attempt, so a waiting call that follows a recorded one finds the uuid
  // here and adds no second notice.
  const std::vector<std::string> announced = newPeerArray();
  if (std::find(announced.begin(), announced.end(), uuid) != announced.end()) {
    FinishNewPeer(uuid);
    return;
  }
  const std::shared_ptr<UserNotificationCenter> center = center_ ? center_() : nullptr;
  if (!center) {
    Log(std::string(kNewPeerFailed) + kNoCenter);
    FinishNewPeer(uuid);
    return;
  }
  // The peer is recorded only once its notice was accepted, so that a failed add leaves it
  // to the next call; the record is written even when this object is gone by then.
  auto recorded = [weak = weak_from_this(), defaults = defaults_, log = log_,
                   uuid](const std::optional<std::string>& error) {
    if (error) {
      log(kNewPeerFailed + *error);
    } else {
      if (defaults) {
        // The list is examined again inside the update, since it may have changed after
        // AnnounceNewPeer read it. A missing or malformed value becomes an empty array before the
        // append; an id already present leaves it untouched.
        defaults->update(kNewPeerArrayKey, [&uuid](Json::Value& value) {
          std::optional<std::vector<std::string>> ids = TextList(value);
          if (!ids) {
            value = Json::Value(Json::arrayValue);
          } else if (std::find(ids->begin(), ids->end(), uuid) != ids->end()) {
            return;
          }
          value.append(uuid);
        });
      }
      log(kNewPeerAdded);
    }
    if (const std::shared_ptr<PasNotifications> self = weak.lock()) self->FinishNewPeer(uuid);
  };
  center->add(newPeerRequest(uuid, displayName), std::move(recorded));
}

// Every path out of AnnounceNewPeer must end here, or the uuid stays in announcing_ and later
// calls for it only wait.
void PasNotifications::FinishNewPeer(const std::string& uuid) {
  std::string displayName;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto waiting = waitingCall_.find(uuid);
    if (waiting == waitingCall_.end()) {
      announcing_.erase(uuid);
      return;
    }
    displayName = std::move(waiting->second);
    // The uuid stays in announcing_ while its waiting call takes over, so a call arriving in
    // between queues instead of starting a parallel attempt.
    waitingCall_.erase(waiting);
  }
  if (!NewPeerAlertsOn()) {
    // Alerts were switched off while the call waited, so it is dropped. Its entry is already gone,
    // so the next pass frees the uuid unless yet another call has queued.
    FinishNewPeer(uuid);
    return;
  }
  AnnounceNewPeer(uuid, displayName);
}

void PasNotifications::createNotificationForAuthRequest(const std::string& uuid, const std::string& displayName) {
  const std::optional<AppSettings> settings = appSettings_ ? appSettings_() : std::nullopt;
  if (!settings || !settings->hasPasIncomingPairingRequestAlerts) return;
  const std::shared_ptr<UserNotificationCenter> center = center_ ? center_() : nullptr;
  if (!center) {
    Log(std::string(kAuthRequestFailed) + kNoCenter);
    return;
  }
  const NotificationRequest request = authRequestRequest(uuid, displayName);
  // The answer comes through a callback, which holds the center, request and log but not this
  // object. The match is by identifier, so an invitation from another peer does not hold this one
  // back.
  center->getDeliveredNotifications(
      [center, request, log = log_](const std::vector<DeliveredNotification>& delivered) {
        bool shown = false;
        for (const DeliveredNotification& notice : delivered) {
          log(notice.request.identifier);
          if (notice.request.identifier == request.identifier) {
            log(kRemovingNotification + notice.request.description());
            shown = true;
          }
        }
        // One invitation notice per peer while it is on screen.
        if (shown) return;
        center->add(request, [log](const std::optional<std::string>& error) {
          if (error) log(kAuthRequestFailed + *error);
        });
      });
}

}  // namespace brevanto::desktop
