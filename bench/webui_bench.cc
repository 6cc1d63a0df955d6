// The page channel of the application's web view: a real WebKitGTK view under an Xvfb and a
// session bus of the benchmark's own, showing the tests' page, which answers an envelope
// that carries "reply" by posting that command back.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "desktop/ui/brevanto_webview.h"
#include "desktop/ui/display_session.h"
#include "desktop/ui/notification_names.h"
#include "foundation/notification_center.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Iterates GLib's default context until `done` holds or 20 s pass.
template <class Done>
bool IterateUntil(Done done) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  const guint tick = g_timeout_add(20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = false;
  while (!(held = done()) && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return held;
}

// One host with the test page loaded, shared by the benchmarks (the process's display).
class Page {
 public:
  static Page* Get() {
    static Page* page = [] {
      if (!brevanto_test::DisplaySession::Get()) {
        std::fprintf(stderr, "no display: %s\n", brevanto_test::DisplaySession::reason().c_str());
        return static_cast<Page*>(nullptr);
      }
      // The page, the display and their folders go when the program ends.
      std::atexit([] {
        delete Get();
        brevanto_test::DisplaySession::Stop();
      });
      return new Page();
    }();
    return page;
  }
  ~Page() {
    gtk_widget_destroy(window_);
    host_.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  brevanto::desktop::BrevantoWebview& host() { return *host_; }
  size_t answers() const { return answers_; }

  void Eval(const std::string& script) {
    bool done = false;
    webkit_web_view_evaluate_javascript(
        host_->view(), script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* object, GAsyncResult* result, gpointer done) {
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
          if (value) g_object_unref(value);
          *static_cast<bool*>(done) = true;
        },
        &done);
    IterateUntil([&] { return done; });
  }

  // Reloads the page and waits for it; the page is not ready until it posts getPlatformFlags.
  void Reload() {
    foundation::NotificationCenter::Default().Post(brevanto::desktop::notification::kReloadWebview);
    IterateUntil([&] { return !webkit_web_view_is_loading(host_->view()); });
  }

 private:
  Page() {
    brevanto::desktop::BrevantoWebview::Options options;
    options.resource_dir = DESKTOP_UI_TEST_PAGE_DIR;
    options.website_data_dir = dir_.File("web");
    // The test page announces itself only when a benchmark has it do so.
    options.page_start_timeout_ms = 600000;
    host_ = std::make_unique<brevanto::desktop::BrevantoWebview>(options, brevanto::desktop::UiServices{});
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    gtk_container_add(GTK_CONTAINER(window_), host_->widget());
    gtk_widget_show_all(window_);
    foundation::NotificationCenter::Default().AddObserver(
        brevanto::desktop::notification::kSetWindowLocation,
        [this](const std::string&, const std::string&) { ++answers_; });
    host_->loadWebview();
    IterateUntil([&] { return host_->webviewDidLoad() && !webkit_web_view_is_loading(host_->view()); });
  }

  brevanto_test::TempDir dir_;
  std::unique_ptr<brevanto::desktop::BrevantoWebview> host_;
  GtkWidget* window_ = nullptr;
  size_t answers_ = 0;
};

Json::Value ReplyData() {
  Json::Value data(Json::objectValue);
  data["reply"]["cmd"] = "setWindowLocation";
  data["reply"]["data"]["isFloating"] = true;
  return data;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Native send -> page -> native answer, one message at a time (the page is ready).
void BM_WebUi_RoundTrip(benchmark::State& state) {
  Page* page = Page::Get();
  if (!page) {
    state.SkipWithError("no display");
    return;
  }
  page->Reload();
  page->Eval("window.__post({cmd: 'getPlatformFlags'})");
  IterateUntil([&] { return page->host().isWebviewReady(); });
  const Json::Value data = ReplyData();
  std::vector<double> ms;
  for (auto _ : state) {
    const size_t before = page->answers();
    const auto start = Clock::now();
    page->host().sendMessage("benchEcho", data, false);
    if (!IterateUntil([&] { return page->answers() > before; })) {
      state.SkipWithError("no answer");
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1e3);
  }
  state.counters["median_ms"] = Median(ms);
}
BENCHMARK(BM_WebUi_RoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(500);

// 100 messages queued before the page is ready, delivered and answered after getPlatformFlags.
void BM_WebUi_QueuedHundredAfterPlatformFlags(benchmark::State& state) {
  Page* page = Page::Get();
  if (!page) {
    state.SkipWithError("no display");
    return;
  }
  const Json::Value data = ReplyData();
  std::vector<double> ms;
  for (auto _ : state) {
    page->Reload();
    for (int i = 0; i < 100; ++i) page->host().sendMessage("benchEcho", data, false);
    // The four replies to getPlatformFlags carry no "reply": only the 100 are answered.
    const size_t before = page->answers();
    const auto start = Clock::now();
    page->Eval("window.__post({cmd: 'getPlatformFlags'})");
    if (!IterateUntil([&] { return page->answers() >= before + 100; })) {
      state.SkipWithError("not every queued message was answered");
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1e3);
  }
  state.counters["median_ms"] = Median(ms);
}
BENCHMARK(BM_WebUi_QueuedHundredAfterPlatformFlags)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
