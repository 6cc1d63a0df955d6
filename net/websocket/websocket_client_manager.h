#ifndef NET_WEBSOCKET_WEBSOCKET_CLIENT_MANAGER_H_
#define NET_WEBSOCKET_WEBSOCKET_CLIENT_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "net/websocket/base_websocket_manager.h"

struct lws;
struct lws_context;

namespace rtc {
class Thread;
}  // namespace rtc

namespace brevanto {

class AsyncWebSocket;

// The process-wide owner of the WebSocket transport's client side. Every AsyncWebSocket is a
// pair of local stream sockets; this manager serves the private end of each on its own thread,
// "https-transport": it gives the socket a libwebsockets virtual host, opens a TLS WebSocket
// client connection from it to the server's pre-resolved address (the host name drives SNI,
// the certificate name check and the Host header), and once the WebSocket is up adopts the
// private descriptor as a raw file connection whose parent is the WebSocket connection. Its
// protocol callback then moves bytes both ways, pausing whichever side is ahead. Sockets hear
// of the progress through MSG_WS_* messages posted to their own thread.
//
// The thread starts with the first socket and ends when nothing is active or pending any more;
// a later socket starts a new one. Certificates and host names are always verified against
// getResourcePath() + "/cacert.pem"; TLS 1.0 and 1.1 are refused. When the socket names an
// interface, its virtual host pins the client socket to it (SO_BINDTODEVICE) before the
// connect, and a failed pin fails the attempt; the engine's socket mark goes on the TCP
// socket as soon as the library reports it.
//
// AddConnection and external removals come from the network thread; everything that touches
// the library, except lws_cancel_service, runs on "https-transport". The lists, flags and
// thread fields are guarded by GetCriticalSection(), which is never held while the library
// waits for socket activity.
class WebSocketClientManager : public BaseWebSocketManager {
 public:
  // The manager, made on first use.
  static WebSocketClientManager* getInstance();
  // The manager if one exists, else nullptr; never makes one.
  static WebSocketClientManager* existingInstance();
  static void deleteInstance();

  WebSocketClientManager();
  // Tears down the connections still open (their sockets are told MSG_WS_CLOSE), ends the loop
  // and joins the thread.
  ~WebSocketClientManager() override;

  // Queues `socket` (whose private descriptor is `fd`) for a virtual host and starts the
  // thread when it does not run.
  void AddConnection(AsyncWebSocket* socket, int fd);
  // Detaches the socket of `fd` from the manager and queues the teardown of its connection;
  // `external` when the engine closed the socket, false when the library reported the close
  // (the socket is then told MSG_WS_CLOSE).
  void RemoveConnection(int fd, bool external) override;
  // Marks the socket of `fd` adopted; answers whether an attached socket was marked.
  bool AdoptConnection(int fd, bool adopted);
  // Posts `message_id` to the socket of `fd`, when it has one.
  void DoPost(int fd, uint32_t message_id);
  // The service loop; runs on the thread.
  void Process() override;

  const std::string& certificate_file() const { return certificate_file_; }

  // For tests.
  bool IsRunning() const;
  size_t ActiveCount() const;
  size_t PendingAdditionCount() const;
  // How often a thread was started.
  int ThreadStarts() const;
  // Makes the next context creations fail while set.
  static void SetFailContextCreationForTesting(bool fail);

  // The protocol callback of "ws-client-protocol" (the library's reason as an int).
  static int transportProtocol(struct lws* wsi, int reason, void* user, void* in, size_t len);

 private:
  class WCSocket;
  class ClientSocketRunnable;
  struct VhostBinding;
  struct Entry {
    int fd;
    std::unique_ptr<WCSocket> socket;
  };

  // Under the lock.
  void StartThread();
  void WakeLoop();
  void ProcessAddConnections();
  void ProcessRemoveConnections();
  void DestroyContext();
  // Releases the bindings of virtual hosts the library has finished.
  void SweepBindings();
  Entry* FindEntry(int fd);

  std::list<std::pair<int, AsyncWebSocket*>> pending_additions_;
  std::list<int> pending_removals_;
  std::unique_ptr<rtc::Thread> thread_;
  std::shared_ptr<ClientSocketRunnable> runnable_;
  bool running_ = false;
  bool stopping_ = false;
  int thread_starts_ = 0;
  const std::string certificate_file_;
  std::list<Entry> active_connections_;
  std::list<std::unique_ptr<VhostBinding>> bindings_;
  struct lws_context* context_ = nullptr;
};

}  // namespace brevanto

#endif  // NET_WEBSOCKET_WEBSOCKET_CLIENT_MANAGER_H_
