#ifndef CLIENTSDK_CONNECTION_WEB_SOCKET_CLIENT_H_
#define CLIENTSDK_CONNECTION_WEB_SOCKET_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace foundation {
class MainLoop;
}

namespace brevanto::client {

// One event of a WebSocket client object, delivered on its callback loop.
struct WebSocketEvent {
  enum class Kind {
    connected,           // headers: the response headers
    disconnected,        // the peer closed: text is the reason, code the close code
    text,                // text: one complete text message
    binary,              // text: the bytes of one complete binary message
    ping,
    pong,
    error,               // text: what went wrong
    viabilityChanged,    // flag
    reconnectSuggested,  // flag
    cancelled,           // this side closed the connection
    peerClosed,          // the connection ended without a close message
  };

  Kind kind = Kind::error;
  std::string text;
  uint16_t code = 0;
  bool flag = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A WebSocket client object: one connection at a time to the engine's local API. Its
// methods return at once; events arrive on the callback loop given at creation. Once the
// object is destroyed none of its events is delivered any more, even those already queued.
// Used on the callback loop's thread.
class WebSocketClient {
 public:
  using EventReceiver = std::function<void(const WebSocketEvent& event)>;
  using Factory =
      std::function<std::unique_ptr<WebSocketClient>(int port, foundation::MainLoop& loop, EventReceiver receiver)>;

  virtual ~WebSocketClient() = default;
  virtual void connect() = 0;
  // One text message; dropped unless the connection is open.
  virtual void write(const std::string& text) = 0;
  // Closes the connection with `closeCode`, or abandons the attempt still under way.
  virtual void disconnect(uint16_t closeCode) = 0;
};

// The engine's local API on 127.0.0.1:`port` (Host "localhost:<port>", Origin
// "http://localhost:<port>", subprotocol "event-protocol", version 13) through libwebsockets,
// served by the thread "ws-client". An attempt that has not connected after 5 s fails; a
// message above 64 MiB ends the connection with an error event. Before a connection counts
// as connected the owner of its server end is looked up: only root and this process's user
// are trusted, any other server is closed before a frame is written and reported as an error
// that names its uid.
std::unique_ptr<WebSocketClient> makeLocalApiWebSocket(int port, foundation::MainLoop& loop,
                                                       WebSocketClient::EventReceiver receiver);

inline constexpr char kEventProtocol[] = "event-protocol";
inline constexpr int kConnectTimeoutSeconds = 5;
inline constexpr size_t kMaxMessageBytes = size_t{64} * 1024 * 1024;

}  // namespace brevanto::client

#endif  // CLIENTSDK_CONNECTION_WEB_SOCKET_CLIENT_H_
