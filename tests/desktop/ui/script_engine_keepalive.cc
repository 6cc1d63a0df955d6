// Keeps the web views' shared script context of this process alive until the program ends.
//
// WebKit drops that context after some seconds without use, and with it the script engine's
// VM. The engine is not instrumented: its release of shared_ptr control blocks binds to the
// C++ library's inline release compiled (instrumented) into this program, whose vptr check
// cannot see the engine's types and reports every block as an invalid vptr. Tests that pump
// the main loop long after an earlier test evaluated a script would end there. Holding one
// script value from the start keeps the context, so the VM is only torn down with the process.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "desktop/ui/display_session.h"
#include "desktop/ui/signin/gtk_test_support.h"

namespace brevanto_test {
namespace {

class ScriptEngineKeepAlive : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!DisplaySession::Get()) return;
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    g_object_ref_sink(view);
    bool done = false;
    webkit_web_view_evaluate_javascript(
        view, "0", -1, nullptr, nullptr, nullptr,
        +[](GObject* object, GAsyncResult* result, gpointer data) {
          // Never released: the value holds the shared context for the process's life.
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
          static JSCValue* const kept = value;
          (void)kept;
          *static_cast<bool*>(data) = true;
        },
        &done);
    PumpGtkUntil([&] { return done; });
    gtk_widget_destroy(GTK_WIDGET(view));
    g_object_unref(view);
  }
};
const auto* const kScriptEngineKeepAlive = ::testing::AddGlobalTestEnvironment(new ScriptEngineKeepAlive);

}  // namespace
}  // namespace brevanto_test
