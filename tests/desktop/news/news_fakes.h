#ifndef TESTS_DESKTOP_NEWS_NEWS_FAKES_H_
#define TESTS_DESKTOP_NEWS_NEWS_FAKES_H_

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/news/news_facade.h"
#include "desktop/news/news_notice_center.h"
#include "support/log_lines.h"

namespace brevanto_test {

// A settable clock, seconds since 1970.
class NewsClock {
 public:
  explicit NewsClock(double now) : now_(now) {}
  double Now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  void Set(double now) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = now;
  }
  void Advance(double seconds) { Set(Now() + seconds); }
  std::function<double()> Source() {
    return [this] { return Now(); };
  }

 private:
  mutable std::mutex mutex_;
  double now_;
};

class FakeNewsFacade : public brevanto::desktop::NewsFacade {
 public:
  std::optional<brevanto::client::Version> version() const override { return version_; }
  void setVendorRemoteSettingsDelegate(
      std::weak_ptr<brevanto::client::BrevantoVendorRemoteSettingsDelegate> delegate) override {
    delegate_ = std::move(delegate);
    ++registrations_;
  }
  std::optional<brevanto::client::Version> version_;
  std::weak_ptr<brevanto::client::BrevantoVendorRemoteSettingsDelegate> delegate_;
  int registrations_ = 0;
};

// The user-notification center in memory: added requests become pending at once (or the
// add is refused with `refusal`); completions run inside the call.
class FakeNoticeCenter : public brevanto::desktop::NewsNoticeCenter {
 public:
  void add(const brevanto::desktop::NewsNoticeRequest& request,
           std::function<void(std::optional<std::string> error)> completion) override {
    std::optional<std::string> error;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      added_.push_back(request);
      if (refusal_) {
        error = refusal_;
      } else {
        std::erase_if(pending_,
                      [&](const brevanto::desktop::PendingNotice& p) { return p.identifier == request.identifier; });
        pending_.push_back({request.identifier, request.title, request.link});
      }
    }
    if (completion) completion(error);
  }
  void getPendingRequests(std::function<void(std::vector<brevanto::desktop::PendingNotice>)> completion) override {
    std::vector<brevanto::desktop::PendingNotice> pending = Pending();
    if (completion) completion(std::move(pending));
  }
  void removePendingRequests(const std::vector<std::string>& identifiers) override {
    std::lock_guard<std::mutex> lock(mutex_);
    removals_.push_back(identifiers);
    std::erase_if(pending_, [&](const brevanto::desktop::PendingNotice& p) {
      return std::find(identifiers.begin(), identifiers.end(), p.identifier) != identifiers.end();
    });
  }

  void SetPending(std::vector<brevanto::desktop::PendingNotice> pending) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = std::move(pending);
  }
  std::vector<brevanto::desktop::PendingNotice> Pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
  }
  std::vector<std::string> PendingIds() const {
    std::vector<std::string> ids;
    for (const auto& p : Pending()) ids.push_back(p.identifier);
    return ids;
  }
  std::vector<brevanto::desktop::NewsNoticeRequest> Added() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return added_;
  }
  std::vector<std::vector<std::string>> Removals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return removals_;
  }
  void Refuse(std::optional<std::string> refusal) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusal_ = std::move(refusal);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<brevanto::desktop::PendingNotice> pending_;
  std::vector<brevanto::desktop::NewsNoticeRequest> added_;
  std::vector<std::vector<std::string>> removals_;
  std::optional<std::string> refusal_;
};

}  // namespace brevanto_test

#endif  // TESTS_DESKTOP_NEWS_NEWS_FAKES_H_
