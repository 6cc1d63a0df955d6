#ifndef TESTS_NET_WEBSOCKET_TEST_WEBSOCKET_SERVER_H_
#define TESTS_NET_WEBSOCKET_TEST_WEBSOCKET_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct lws;
struct lws_context;
struct ssl_ctx_st;

namespace brevanto_test {

// A TLS WebSocket server for tests (the libwebsockets server role) that speaks what the
// tunnel's WebSocket transport expects: path "/", subprotocol "ws-protocol", binary messages
// whose bytes form one stream per connection. It listens on one numeric address of the
// namespace of the thread that makes it, on a port the kernel picks (or a fixed one), with a
// certificate from the test CA.
//
// What it does with a connection's stream:
//   kEcho   - sends every byte back;
//   kSink   - keeps what arrives (see Received);
//   kBridge - hands the test one end of a local stream socket pair per connection
//             (TakeBridgedStream) and relays bytes both ways between it and the WebSocket.
// Send queues bytes to every open connection in any mode.
//
// Runs its own service thread; every public call is safe from any thread.
class TestWebSocketServer {
 public:
  enum class Mode { kEcho, kSink, kBridge };
  enum class TlsVersions { kModern, kOnlyTls11 };

  struct Options {
    std::string listen_address = "127.0.0.1";
    // 0: a port the kernel picks.
    int port = 0;
    std::string cert_path;
    std::string key_path;
    TlsVersions tls = TlsVersions::kModern;
    Mode mode = Mode::kEcho;
    // kSink: keep what arrives (off: count it only).
    bool keep_received = true;
  };

  // What one established connection asked for.
  struct ConnectionRecord {
    std::string host;
    std::string origin;
    std::string path;
    std::string protocol;
    std::string sni;
    std::string peer;
  };

  explicit TestWebSocketServer(const Options& options);
  ~TestWebSocketServer();
  TestWebSocketServer(const TestWebSocketServer&) = delete;
  TestWebSocketServer& operator=(const TestWebSocketServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }

  std::vector<ConnectionRecord> Connections() const;
  // Connections open now.
  size_t OpenConnections() const;
  // Waits up to `timeout_ms` for `count` established connections in total.
  bool WaitForConnections(size_t count, int timeout_ms) const;
  // Waits up to `timeout_ms` until no connection is open.
  bool WaitForNoOpenConnections(int timeout_ms) const;

  // Queues `bytes` to every open connection.
  void Send(const std::string& bytes);
  // Closes every open connection (a WebSocket close from the server).
  void CloseAll();

  uint64_t BytesReceived() const;
  uint64_t BytesSent() const;
  // What arrived in kSink mode, over all connections (up to 64 MiB).
  std::string Received() const;

  // The test's end of the next bridged connection (the caller closes it); -1 after
  // `timeout_ms` without one.
  int TakeBridgedStream(int timeout_ms);

  // The protocol callback (the library's reason as an int).
  static int Callback(struct lws* wsi, int reason, void* user, void* in, size_t len);

 private:
  struct Connection;

  void Run();
  int OnCallback(struct lws* wsi, int reason, void* user, void* in, size_t len);
  Connection* Find(struct lws* wsi);
  void Wake();

  const Options options_;
  struct lws_context* context_ = nullptr;
  struct ssl_ctx_st* client_ctx_ = nullptr;
  int port_ = 0;
  std::thread thread_;
  bool stop_ = false;  // under mutex_

  mutable std::mutex mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::vector<ConnectionRecord> records_;
  std::deque<int> bridged_;
  std::string received_;
  uint64_t bytes_received_ = 0;
  uint64_t bytes_sent_ = 0;
  bool commands_pending_ = false;
};

}  // namespace brevanto_test

#endif  // TESTS_NET_WEBSOCKET_TEST_WEBSOCKET_SERVER_H_
