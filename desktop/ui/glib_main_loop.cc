#include "desktop/ui/glib_main_loop.h"

#include <algorithm>
#include <cstdint>

#include "foundation/main_loop.h"
#include "foundation/system_log.h"

namespace brevanto::desktop {
namespace {

// Jobs run per dispatch before GLib gets its turn again (input, drawing, WebKit's replies).
constexpr int kJobsPerDispatch = 64;

struct LoopSource {
  GSource source;
  foundation::MainLoop* loop;
  gpointer tag;
};

gboolean Prepare(GSource* source, gint* timeout) {
  const int64_t due = reinterpret_cast<LoopSource*>(source)->loop->msUntilNextJob();
  *timeout = due < 0 ? -1 : static_cast<gint>(std::min<int64_t>(due, G_MAXINT));
  return due == 0;
}

gboolean Check(GSource* source) {
  auto* self = reinterpret_cast<LoopSource*>(source);
  return self->loop->msUntilNextJob() == 0 || (g_source_query_unix_fd(source, self->tag) & G_IO_IN) != 0;
}

gboolean Dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<LoopSource*>(source)->loop->runDue(kJobsPerDispatch);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs kFuncs = {Prepare, Check, Dispatch, nullptr, nullptr, nullptr};

}  // namespace

GLibMainLoopSource::GLibMainLoopSource(foundation::MainLoop& loop, GMainContext* context) : loop_(loop) {
  if (!loop_.adoptCurrentThread()) {
    foundation::SystemLog::write("The client loop already runs on another thread; GLib does not drive it");
    return;
  }
  source_ = g_source_new(&kFuncs, sizeof(LoopSource));
  auto* self = reinterpret_cast<LoopSource*>(source_);
  self->loop = &loop_;
  self->tag = g_source_add_unix_fd(source_, loop_.pollDescriptor(), G_IO_IN);
  g_source_set_name(source_, "client-main");
  g_source_attach(source_, context);
}

GLibMainLoopSource::~GLibMainLoopSource() {
  if (!source_) return;
  g_source_destroy(source_);
  g_source_unref(source_);
  loop_.releaseCurrentThread();
}

}  // namespace brevanto::desktop
