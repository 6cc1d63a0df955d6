#ifndef TESTS_NET_WEBSOCKET_WEBSOCKET_TEST_SUPPORT_H_
#define TESTS_NET_WEBSOCKET_WEBSOCKET_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/process_paths.h"
#include "net/websocket/async_websocket.h"
#include "net/websocket/test_websocket_server.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/thread.h"
#include "support/pump_for.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/wait_until.h"

namespace brevanto_test {

// The tunnel server's name in these tests: no resolver knows it (".invalid" never resolves),
// so only the pre-resolved address can reach the server.
inline constexpr char kServerHostName[] = "ws-tunnel.brevanto.invalid";

// The server's address as the transport gets it: the host name with its IP already resolved.
inline rtc::SocketAddress ServerAddress(const std::string& ip, int port,
                                        const std::string& host_name = kServerHostName) {
  rtc::SocketAddress address(host_name, port);
  rtc::IPAddress resolved;
  rtc::IPFromString(ip, &resolved);
  address.SetResolvedIP(resolved);
  return address;
}

// One RFC 4571 frame: the 2-byte big-endian length, then the packet.
inline std::string Frame(const std::string& packet) {
  std::string frame;
  frame.push_back(static_cast<char>((packet.size() >> 8) & 0xFF));
  frame.push_back(static_cast<char>(packet.size() & 0xFF));
  return frame + packet;
}

// A packet whose bytes tell its number and position apart.
inline std::string NumberedPacket(uint32_t number, size_t size) {
  std::string packet(size, '\0');
  for (size_t i = 0; i < size; ++i) packet[i] = static_cast<char>((number * 31 + i * 7) & 0xFF);
  for (size_t i = 0; i < 4 && i < size; ++i) packet[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
  return packet;
}

// A resource folder whose "cacert.pem" trusts a CA made for the run, and a server certificate
// from it for kServerHostName (and nothing else); the engine's resource path points at the
// folder while this exists.
class WebSocketTestEnvironment {
 public:
  WebSocketTestEnvironment() : previous_resource_path_(getResourcePath()), ca_(dir_.path()) {
    ca_.WriteCaBundle(dir_.path());
    setResourcePath(dir_.path().c_str());
    server_certificate_ = ca_.IssueServerCertificate({kServerHostName}, {}, "server");
  }
  ~WebSocketTestEnvironment() { setResourcePath(previous_resource_path_.c_str()); }
  WebSocketTestEnvironment(const WebSocketTestEnvironment&) = delete;
  WebSocketTestEnvironment& operator=(const WebSocketTestEnvironment&) = delete;

  bool ok() const { return ca_.ok() && server_certificate_.ok(); }
  TestCa& ca() { return ca_; }
  const TempDir& dir() const { return dir_; }

  // Server options with the certificate for kServerHostName.
  TestWebSocketServer::Options ServerOptions(TestWebSocketServer::Mode mode,
                                             const std::string& listen_address = "127.0.0.1") const {
    TestWebSocketServer::Options options;
    options.listen_address = listen_address;
    options.cert_path = server_certificate_.cert_path;
    options.key_path = server_certificate_.key_path;
    options.mode = mode;
    return options;
  }

 private:
  const std::string previous_resource_path_;
  TempDir dir_;
  TestCa ca_;
  ServerCertificate server_certificate_;
};

// Records what an AsyncWebSocket raises.
class SocketWatcher : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit SocketWatcher(rtc::AsyncPacketSocket* socket) {
    socket->SignalReadPacket.connect(this, &SocketWatcher::OnRead);
    socket->SignalConnect.connect(this, &SocketWatcher::OnConnect);
    socket->SignalReadyToSend.connect(this, &SocketWatcher::OnReadyToSend);
    // The subscription may outlive the watcher (the socket keeps it): it checks first.
    socket->SubscribeCloseEvent(this, [this, alive = alive_](rtc::AsyncPacketSocket*, int error) {
      if (!*alive) return;
      ++closes;
      close_error = error;
    });
  }
  ~SocketWatcher() override { *alive_ = false; }

  void OnRead(rtc::AsyncPacketSocket*, const char* data, size_t size, const rtc::SocketAddress&, const int64_t&) {
    packets.emplace_back(data, size);
    bytes += size;
  }
  void OnConnect(rtc::AsyncPacketSocket*) { ++connects; }
  void OnReadyToSend(rtc::AsyncPacketSocket*) { ++ready_to_send; }

  std::vector<std::string> packets;
  uint64_t bytes = 0;
  int connects = 0;
  int closes = 0;
  int close_error = -1;
  int ready_to_send = 0;

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Waits up to `timeout_ms` for `done`, without running any thread's messages.
inline bool WaitFor(const std::function<bool()>& done, int timeout_ms = 10000) {
  return WaitUntil(done, std::chrono::milliseconds(timeout_ms));
}

}  // namespace brevanto_test

#endif  // TESTS_NET_WEBSOCKET_WEBSOCKET_TEST_SUPPORT_H_
