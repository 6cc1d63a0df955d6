/*
 * Supplies default news services that do no network or notice work: each request is logged and its
 * callback, if given, is called before the method returns.
 */
#include "desktop/settings/news_services.h"

#include <utility>

#include "foundation/system_log.h"

namespace brevanto::desktop {

bool NewsManager::pullGateAllows() { return true; }

void NewsManager::getNewsAndEvents(int timeoutSeconds, std::function<void(bool fetched)> completion) {
  foundation::SystemLog::write("News requests are not available; no news fetched (time-out " +
                               std::to_string(timeoutSeconds) + " s)");
  // Reports false at once, so a caller waiting for the completion is not left hanging.
  if (completion) completion(false);
}

void PendingNoticeRemover::removePendingNotices(const std::string& topic, std::function<void()> done) {
  foundation::SystemLog::write("No pending notices of the topic " + topic + " to remove");
  if (done) done();
}

}  // namespace brevanto::desktop
