// The test's hand on the application's page: WebKitGTK's remote inspector (the program runs
// with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port>) over its WebSocket, which evaluates
// scripts in the page the way the inspector's own console does. Test code.
#ifndef TESTS_DESKTOP_UI_E2E_PAGE_INSPECTOR_H_
#define TESTS_DESKTOP_UI_E2E_PAGE_INSPECTOR_H_

#include <json/value.h>

#include <chrono>
#include <optional>
#include <string>

namespace brevanto_test {

class PageInspector {
 public:
  // The inspector of the program that serves it on 127.0.0.1:`port` in network namespace
  // `ns` (empty: the test's own).
  PageInspector(std::string ns, int port) : ns_(std::move(ns)), port_(port) {}
  ~PageInspector();
  PageInspector(const PageInspector&) = delete;
  PageInspector& operator=(const PageInspector&) = delete;

  // Connects to the page that the inspector lists first (of the ui folder); false when none
  // was listed within `timeout`. `error()` says why.
  bool Attach(std::chrono::milliseconds timeout);
  // The value of `expression` in the page (a JSON value: what JSON.stringify gives); nullopt
  // when it threw or no answer came within 10 s.
  std::optional<Json::Value> Evaluate(const std::string& expression);
  // Evaluates `expression` until it gives true, at most `timeout`.
  bool WaitFor(const std::string& expression, std::chrono::milliseconds timeout);
  // The page's viewport as PNG bytes; empty on failure.
  std::string Snapshot(int width, int height);
  const std::string& error() const { return error_; }

 private:
  // Sends `method` to the page target; its result object, or nullopt.
  std::optional<Json::Value> Call(const std::string& method, const Json::Value& params);
  bool SendText(const std::string& text);
  // The next text message within `timeout_ms`; nullopt on time-out or close.
  std::optional<std::string> ReadMessage(int timeout_ms);
  bool ReadBytes(size_t count, int timeout_ms);

  std::string ns_;
  int port_;
  int fd_ = -1;
  std::string buffer_;
  std::string target_;
  int next_id_ = 1;
  std::string error_;
};

}  // namespace brevanto_test

#endif  // TESTS_DESKTOP_UI_E2E_PAGE_INSPECTOR_H_
