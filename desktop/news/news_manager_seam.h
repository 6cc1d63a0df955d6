#ifndef DESKTOP_NEWS_NEWS_MANAGER_SEAM_H_
#define DESKTOP_NEWS_NEWS_MANAGER_SEAM_H_

#include <functional>
#include <memory>
#include <string>

#include "desktop/settings/news_services.h"

namespace brevanto::desktop {

class EventManager;
class NewsNotifications;

// The settings store's news manager, carried out by the news feed; the shell's pull entry
// may use it as well. The settings call it from their worker; the request is handed to the
// main loop, where the feed talks to the facade, and the completion runs there too.
class EventManagerNewsSeam : public NewsManager {
 public:
  // `onMain` runs a job on the main loop.
  EventManagerNewsSeam(std::weak_ptr<EventManager> manager, std::function<void(std::function<void()>)> onMain);

  bool pullGateAllows() override;
  // `completion` gets whether the feed was fetched; it is not called when the gate is closed.
  void getNewsAndEvents(int timeoutSeconds, std::function<void(bool fetched)> completion) override;

 private:
  std::weak_ptr<EventManager> manager_;
  std::function<void(std::function<void()>)> on_main_;
};

// The settings store's remover of a topic's pending notices, carried out by the news
// notices' marketing removal.
class NewsNoticeRemoverSeam : public PendingNoticeRemover {
 public:
  explicit NewsNoticeRemoverSeam(std::weak_ptr<NewsNotifications> notifications);
  // `done` runs on the center's thread once the notices are gone, also when the news
  // notices no longer exist.
  void removePendingNotices(const std::string& topic, std::function<void()> done) override;

 private:
  std::weak_ptr<NewsNotifications> notifications_;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_NEWS_NEWS_MANAGER_SEAM_H_
