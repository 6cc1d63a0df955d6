#ifndef DESKTOP_DEFAULT_CONTEXT_H_
#define DESKTOP_DEFAULT_CONTEXT_H_

#include <functional>

namespace brevanto::desktop {

// Runs `job` once on a later turn of GLib's default main context (the GTK thread).
void RunOnDefaultContext(std::function<void()> job);

}  // namespace brevanto::desktop

#endif  // DESKTOP_DEFAULT_CONTEXT_H_
