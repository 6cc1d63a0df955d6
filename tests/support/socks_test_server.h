#ifndef TESTS_SUPPORT_SOCKS_TEST_SERVER_H_
#define TESTS_SUPPORT_SOCKS_TEST_SERVER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rtc_base/sigslot.h"
#include "rtc_base/socket.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/thread.h"

namespace brevanto_test {

// A SOCKS5 server on loopback for tests, written apart from the client so that each checks
// the other. It is served by the loop of the thread it is made on, where the client under test
// runs too. It records every byte it receives, takes the client's greeting, user and password
// and request apart, and answers as a plain server would, or with the bytes a test scripts.
// Its relay echoes every datagram back to the client with the destination as source. One
// client at a time.
class ScriptedSocksServer : public sigslot::has_slots<> {
 public:
  struct Script {
    // The user name and password the server asks for; unset: no authentication.
    std::optional<std::pair<std::string, std::string>> credentials;
    // Replies sent instead of the server's own: each element is one write.
    std::vector<std::string> methodReply;
    std::vector<std::string> authReply;
    std::vector<std::string> requestReply;
    // Written in the same write as the (last piece of the) request reply.
    std::string afterReply;
    // Echo stream bytes back down the connection.
    bool echoStream = false;
    // Echo relay datagrams back to the client.
    bool echoRelay = true;
    // Keep what arrives (off for long runs).
    bool record = true;
    // Hold the replies (each piece apart) until the test sends them with TakeHeldReplies.
    bool holdReplies = false;
  };

  // What the client asked for.
  struct Request {
    uint8_t command = 0;
    uint8_t addressType = 0;
    rtc::SocketAddress destination;
  };

  ScriptedSocksServer(rtc::Thread* thread, int family, Script script);
  ~ScriptedSocksServer() override;

  rtc::SocketAddress address() const;
  rtc::SocketAddress relayAddress() const;

  // Every byte received on the control connection, in order.
  const std::string& controlBytes() const { return control_bytes_; }
  // The client's messages as they came, each whole.
  const std::string& greeting() const { return greeting_; }
  const std::string& authRequest() const { return auth_; }
  const std::string& requestBytes() const { return request_bytes_; }
  const std::optional<Request>& request() const { return request_; }
  // Bytes after the request (the stream of a CONNECT).
  const std::string& streamBytes() const { return stream_bytes_; }
  // Relay datagrams received, header included.
  const std::vector<std::string>& datagrams() const { return datagrams_; }
  size_t datagramCount() const { return datagram_count_; }
  // Where the client's control connection and relay datagrams come from.
  rtc::SocketAddress clientControlAddress() const;
  rtc::SocketAddress clientRelayAddress() const { return client_relay_; }
  bool clientConnected() const { return connection_ != nullptr; }
  // The client closed its control connection.
  bool clientClosed() const { return client_closed_; }

  // Queues bytes on the control connection; they go out as the socket takes them.
  void SendControl(const std::string& bytes);
  // Nothing queued or unacknowledged on the control connection: the client's kernel holds all
  // of it.
  bool ControlDelivered() const;
  // Sends each piece alone: each is in the client's socket before the loop runs once, so the
  // client reads it in a read of its own.
  bool SendControlPiecewise(const std::vector<std::string>& pieces);
  // Closes the control connection once everything queued was sent.
  void CloseControlWhenSent();
  // The replies held so far, each piece apart; the server holds none afterwards.
  std::vector<std::string> TakeHeldReplies();
  // Sends a raw datagram from the relay to the client's relay socket.
  void SendToClientRelay(const std::string& datagram);

 private:
  enum class Stage { kGreeting, kAuth, kRequest, kStream };

  void OnAccept(rtc::Socket* socket);
  void OnControlRead(rtc::Socket* socket);
  void OnControlWrite(rtc::Socket* socket);
  void OnControlClose(rtc::Socket* socket, int error);
  void OnRelayRead(rtc::Socket* socket);
  void Consume();
  // The server's own reply, or the scripted one.
  void Reply(const std::vector<std::string>& scripted, const std::string& own, const std::string& after = "");
  void Flush();

  rtc::Thread* const thread_;
  Script script_;
  std::unique_ptr<rtc::Socket> listener_;
  std::unique_ptr<rtc::Socket> relay_;
  std::unique_ptr<rtc::Socket> connection_;
  Stage stage_ = Stage::kGreeting;
  std::string pending_;  // control bytes not yet taken apart
  std::string out_;      // control bytes not yet written
  std::vector<std::string> held_;
  bool close_when_sent_ = false;
  bool client_closed_ = false;
  std::string control_bytes_;
  std::string greeting_;
  std::string auth_;
  std::string request_bytes_;
  std::optional<Request> request_;
  std::string stream_bytes_;
  std::vector<std::string> datagrams_;
  size_t datagram_count_ = 0;
  rtc::SocketAddress client_relay_;
};

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_SOCKS_TEST_SERVER_H_
