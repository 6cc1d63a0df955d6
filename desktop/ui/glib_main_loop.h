#ifndef DESKTOP_UI_GLIB_MAIN_LOOP_H_
#define DESKTOP_UI_GLIB_MAIN_LOOP_H_

#include <glib.h>

namespace foundation {
class MainLoop;
}

namespace brevanto::desktop {

// Drives a foundation::MainLoop from GLib's default main context on the calling (GTK)
// thread: one GSource waits on the loop's epoll descriptor and its next due job, so the
// client layer's posts, timers and descriptor watches run on the GTK thread without a
// second loop or a polling interval. Create and destroy on the GTK thread.
class GLibMainLoopSource {
 public:
  // Adopts the calling thread for `loop`; attached() is false when the loop already runs on
  // another thread.
  explicit GLibMainLoopSource(foundation::MainLoop& loop, GMainContext* context = nullptr);
  ~GLibMainLoopSource();
  GLibMainLoopSource(const GLibMainLoopSource&) = delete;
  GLibMainLoopSource& operator=(const GLibMainLoopSource&) = delete;

  bool attached() const { return source_ != nullptr; }

 private:
  foundation::MainLoop& loop_;
  GSource* source_ = nullptr;
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_UI_GLIB_MAIN_LOOP_H_
