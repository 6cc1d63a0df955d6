// Stand-in for the notification center's value-type helpers until the center's own sources
// are in this branch; removed when they are.
#include <cstdio>

#include "desktop/notifications/user_notification_center.h"

namespace brevanto::desktop {

NotificationTrigger NotificationTrigger::interval(double seconds) {
  NotificationTrigger trigger;
  trigger.kind = Kind::timeInterval;
  trigger.timeInterval = seconds;
  return trigger;
}

std::string NotificationTrigger::description() const {
  char text[64];
  std::snprintf(text, sizeof text, "<timeInterval: %.1f s>", timeInterval);
  return text;
}

std::string NotificationRequest::description() const {
  return "<" + identifier + " " + content.title + " " + trigger.description() + ">";
}

}  // namespace brevanto::desktop
