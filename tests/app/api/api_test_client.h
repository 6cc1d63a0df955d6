#ifndef TESTS_APP_API_API_TEST_CLIENT_H_
#define TESTS_APP_API_API_TEST_CLIENT_H_

#include <json/value.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/api/websocket_server.h"
#include "app/packetpath/appmonitor.h"
#include "rtc_base/logging.h"
#include "support/temp_dir.h"

namespace brevanto_test {

// How long a test waits for the server to act before it fails.
constexpr int kWaitMs = 5000;

// A loopback port below the kernel's ephemeral range that nothing holds, for a server that a
// test starts in another process; -1 when there is none.
int FreeLoopbackPort();

// A blocking TCP connection to 127.0.0.1 with timed reads.
class LoopbackConnection {
 public:
  LoopbackConnection() = default;
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  // `receive_buffer` > 0 limits the socket's receive buffer to about that many bytes.
  bool Connect(int port, int receive_buffer = 0);
  void Close();
  // Ends both directions without closing: a send blocked on another thread returns.
  void Shutdown();
  bool SendAll(const std::string& data);
  // Appends what arrives within `timeout_ms` (at least one byte) to `buffer`. False on
  // time-out, close or error; `closed` tells a clean close apart.
  bool ReadSome(std::string* buffer, int timeout_ms, bool* closed = nullptr);
  // True when the peer closed the connection within `timeout_ms` (data before the close
  // is discarded).
  bool WaitClosed(int timeout_ms);

 private:
  int fd_ = -1;
};

// A minimal WebSocket client (RFC 6455) that shows the frames as they arrive.
class TestWsClient {
 public:
  struct Frame {
    bool fin = false;
    int opcode = 0;
    std::string payload;
  };

  // Opens the connection and sends the handshake with the given Host and Origin headers
  // (left out when absent). Returns the HTTP status of the answer (101 when upgraded), or
  // 0 when the server closed the connection without an answer.
  int Connect(int port, const std::optional<std::string>& host, const std::optional<std::string>& origin,
              const std::string& subprotocol = "event-protocol", int receive_buffer = 0);
  // Connects with a Host and Origin that pass the checks.
  bool ConnectDefault(int port, int receive_buffer = 0);

  const std::string& handshake_answer() const { return handshake_answer_; }

  // Sends one masked frame.
  bool SendFrame(int opcode, bool fin, const std::string& payload);
  bool SendText(const std::string& text) { return SendFrame(1, true, text); }

  bool ReadFrame(Frame* frame, int timeout_ms = kWaitMs);
  // Reads frames up to and including the final one of a message.
  bool ReadMessage(std::string* message, int timeout_ms = kWaitMs);
  // True when nothing arrives within `timeout_ms`.
  bool NothingArrives(int timeout_ms);
  // The payload of the next event named `name`, skipping up to 64 others; null when none
  // comes.
  Json::Value NextEvent(const std::string& name);
  bool WaitClosed(int timeout_ms = kWaitMs) { return connection_.WaitClosed(timeout_ms); }
  void Shutdown() { connection_.Shutdown(); }

 private:
  LoopbackConnection connection_;
  std::string buffer_;
  std::string handshake_answer_;
};

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string headers;
  std::string body;
};

// Sends one GET (or `method`) request and reads the answer until the server closes the
// connection or the body of Content-Length has arrived.
HttpAnswer HttpRequest(int port, const std::string& path, const std::vector<std::string>& headers,
                       const std::string& method = "GET", const std::string& body = "");

// Collects log lines for assertions; waits for a line from another thread.
class LogCollector : public rtc::LogSink {
 public:
  LogCollector();
  ~LogCollector() override;

  void OnLogMessage(const std::string& message) override;

  // Lines that contain `text`.
  int Count(const std::string& text) const;
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  // Waits until `count` lines contain `text`.
  bool WaitFor(const std::string& text, int count = 1, int timeout_ms = kWaitMs) const;
  std::string All() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// A local API server on a loopback port of the kernel's choice, with the watchdog the
// event protocol needs, serving files from a fresh temporary folder. Destruction runs the
// engine's orderly exit: the watchdog stops the server, then both go.
class ApiServerHarness {
 public:
  // `port` 0 lets the kernel choose. With `wait_listening` the constructor returns once
  // the server listens. `outcome` is told whether the server came to listen.
  explicit ApiServerHarness(int port = 0, const std::string& socket_path = "", bool wait_listening = true,
                            brevanto::WebsocketServer::ListenOutcome outcome = nullptr);
  ~ApiServerHarness();
  ApiServerHarness(const ApiServerHarness&) = delete;
  ApiServerHarness& operator=(const ApiServerHarness&) = delete;

  // Waits until the server listens; its port, or -1.
  int WaitListening();
  // Waits until the watchdog has begun the engine's exit.
  bool WaitShuttingDown();
  int port() const { return port_; }
  brevanto::WebsocketServer& server() { return *server_; }
  brevanto::AppMonitor& monitor() { return *monitor_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<brevanto::AppMonitor> monitor_;
  std::unique_ptr<brevanto::WebsocketServer> server_;
  int port_ = -1;
};

}  // namespace brevanto_test

#endif  // TESTS_APP_API_API_TEST_CLIENT_H_
