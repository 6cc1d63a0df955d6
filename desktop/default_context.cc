/*
 * Moves the job to the heap and gives it to GLib as an idle source, whose destroy notify deletes
 * it after the single run or if the source goes unrun.
 */
#include "desktop/default_context.h"

#include <glib.h>

#include <utility>

namespace brevanto::desktop {

void RunOnDefaultContext(std::function<void()> job) {
  using Job = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<Job*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Job(std::move(job)), +[](gpointer data) { delete static_cast<Job*>(data); });
}

}  // namespace brevanto::desktop
