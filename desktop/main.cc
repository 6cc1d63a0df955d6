// The desktop application "brevanto_app": one GtkApplication per session. The first
// process owns the name "com.quindlevar.Brevanto" on the session bus and runs the shell; a
// later launch hands its URLs to it ("open") or asks it to come forward ("activate") and
// exits.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app_folders.h"
#include "desktop/app_log.h"
#include "desktop/shell/app_delegate.h"
#include "desktop/ui/app_composition.h"

namespace brevanto::desktop {
namespace {

constexpr char kApplicationId[] = "com.quindlevar.Brevanto";

struct Program {
  GtkApplication* app = nullptr;
  bool held = false;
  std::unique_ptr<AppComposition> composition;
  guint signalSources[2] = {0, 0};
};

void Launch(Program& program) {
  if (program.composition) return;
  // A menu-bar application runs without a window shown.
  g_application_hold(G_APPLICATION(program.app));
  program.held = true;
  configureAppLogger();

  Program* self = &program;
  AppComposition::Environment env;
  env.terminate = [self] {
    if (self->held) {
      self->held = false;
      g_application_release(G_APPLICATION(self->app));
    }
    g_application_quit(G_APPLICATION(self->app));
  };
  program.composition = std::make_unique<AppComposition>(std::move(env));

  // Quit requests from the session: the same hold as the menu's Quit.
  const auto onSignal = +[](gpointer data) -> gboolean {
    if (AppDelegate* delegate = static_cast<Program*>(data)->composition->delegate()) delegate->requestQuit();
    return G_SOURCE_CONTINUE;
  };
  program.signalSources[0] = g_unix_signal_add(SIGTERM, onSignal, &program);
  program.signalSources[1] = g_unix_signal_add(SIGINT, onSignal, &program);

  program.composition->launch();
}

void OnActivate(GApplication*, gpointer data) {
  Program& program = *static_cast<Program*>(data);
  if (!program.composition) {
    Launch(program);
    return;
  }
  // A second plain launch.
  program.composition->delegate()->applicationShouldHandleReopen();
}

void OnOpen(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
  Program& program = *static_cast<Program*>(data);
  Launch(program);
  std::vector<std::string> urls;
  for (gint i = 0; i < count; ++i) {
    gchar* uri = g_file_get_uri(files[i]);
    if (uri) urls.emplace_back(uri);
    g_free(uri);
  }
  program.composition->delegate()->openUrls(urls, true);
}

void OnShutdown(GApplication*, gpointer data) {
  Program& program = *static_cast<Program*>(data);
  for (guint& source : program.signalSources) {
    if (source) g_source_remove(source);
    source = 0;
  }
  if (program.composition && program.composition->delegate()) program.composition->delegate()->applicationWillTerminate();
}

}  // namespace
}  // namespace brevanto::desktop

int main(int argc, char** argv) {
  using brevanto::desktop::Program;
  // Writes on closed sockets return an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  g_set_application_name("Brevanto");
  brevanto::desktop::setLogSubsystem(brevanto::desktop::kApplicationId);
  static Program program;
  program.app = gtk_application_new(brevanto::desktop::kApplicationId, G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(program.app, "activate", G_CALLBACK(brevanto::desktop::OnActivate), &program);
  g_signal_connect(program.app, "open", G_CALLBACK(brevanto::desktop::OnOpen), &program);
  g_signal_connect(program.app, "shutdown", G_CALLBACK(brevanto::desktop::OnShutdown), &program);
  const int status = g_application_run(G_APPLICATION(program.app), argc, argv);
  // Lets the jobs that the termination posted (the tunnel stop) run, a bounded number of turns.
  for (int turn = 0; turn < 100 && g_main_context_pending(nullptr); ++turn) g_main_context_iteration(nullptr, FALSE);
  // The client layer's threads outlive the application object; the process ends here.
  std::fflush(nullptr);
  std::_Exit(status);
}
