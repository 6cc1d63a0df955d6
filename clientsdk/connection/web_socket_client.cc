/*
 * Runs the WebSocket connections to the local API on one libwebsockets thread and hands their
 * events to the callback loop of whoever opened them. LocalApiWebSocket does no socket work
 * itself: its calls become jobs that ServiceThread runs between two service rounds, so one thread
 * alone touches a connection's wsi and buffers. The library's callbacks arrive in Serve, which
 * updates the Connection and passes events to the loop through Report. Of the Connection's
 * changing fields, only the loop and the receiver are shared between threads, under its mutex.
 */
#include "clientsdk/connection/web_socket_client.h"

#include <libwebsockets.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "app/api/peer_credentials.h"
#include "foundation/main_loop.h"
#include "procinfo/sock_diag.h"

namespace brevanto::client {
namespace {

constexpr char kThreadName[] = "ws-client";
constexpr char kLoopbackAddress[] = "127.0.0.1";
// lws_service waits for socket activity or lws_cancel_service, whatever this says.
constexpr int kServiceTimeoutMs = 1000;

// One connection attempt and, once it succeeded, the connection. The client object owns it
// on the callback loop; the service thread keeps it from the start of the attempt until the
// library has freed its connection.
struct Connection {
  Connection(int port, foundation::MainLoop* loop, WebSocketClient::EventReceiver receiver)
      : port(port),
        host("localhost:" + std::to_string(port)),
        loop(loop),
        receiver(std::move(receiver)) {}

  const int port;
  // Host and Origin name the same; the library puts "http://" in front of the Origin.
  const std::string host;

  std::mutex mutex;
  // Both cleared when the client object lets the connection go: its events are dropped then.
  foundation::MainLoop* loop;               // guarded by mutex
  WebSocketClient::EventReceiver receiver;  // guarded by mutex

  // Service thread only.
  struct lws* wsi = nullptr;
  bool established = false;
  bool finished = false;  // the event that ends the connection was reported
  bool closeRequested = false;
  uint16_t closeCode = LWS_CLOSE_STATUS_NORMAL;
  std::string refusal;  // why the server end is not trusted
  bool tooLarge = false;
  bool peerCloseReceived = false;
  uint16_t peerCloseCode = 0;
  std::string peerCloseReason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::deque<std::string> outgoing;
  std::string incoming;
  bool incomingStarted = false;
  bool incomingBinary = false;
};

// Hands `event` to the connection's receiver on its loop, unless the connection was let go.
void Report(const std::shared_ptr<Connection>& connection, WebSocketEvent event) {
  // Held across the check and the post, so that LetGo cannot clear the loop pointer in between.
  std::lock_guard<std::mutex> lock(connection->mutex);
  if (!connection->loop) return;
  connection->loop->post([connection, event = std::move(event)] {
    WebSocketClient::EventReceiver receiver;
    {
      // The receiver is looked up at delivery, so events already waiting on the loop are dropped
      // after LetGo. It is copied and called after the lock is released, because a receiver that
      // calls connect or destroys the client makes LetGo take this same mutex.
      std::lock_guard<std::mutex> lock(connection->mutex);
      receiver = connection->receiver;
    }
    if (receiver) receiver(event);
  });
}

WebSocketEvent ErrorEvent(std::string text) {
  WebSocketEvent event;
  event.kind = WebSocketEvent::Kind::error;
  event.text = std::move(text);
  return event;
}

// The process's libwebsockets context and the thread that serves it, made on first use and
// never destroyed. Jobs posted from any thread run on that thread between two services.
class ServiceThread {
 public:
  static ServiceThread& shared() {
    static ServiceThread* const instance = new ServiceThread();
    return *instance;
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    // Ends the current wait in lws_service; the job is already queued, so the next round of Run
    // finds it. context_ is set before the thread starts and not changed afterwards, so it is read
    // without the lock.
    if (context_) lws_cancel_service(context_);
  }

  void start(const std::shared_ptr<Connection>& connection);
  void write(const std::shared_ptr<Connection>& connection, const std::string& text);
  void close(const std::shared_ptr<Connection>& connection, uint16_t code);

  static int Callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len) {
    return shared().Serve(wsi, reason, static_cast<Connection*>(user), in, len);
  }

 private:
  ServiceThread() {
    static const struct lws_protocols kProtocols[] = {
        {kEventProtocol, &ServiceThread::Callback, 0, 0, 0, nullptr, 0},
        {nullptr, nullptr, 0, 0, 0, nullptr, 0},
    };
    struct lws_context_creation_info info;
    std::memset(&info, 0, sizeof(info));
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = kProtocols;
    info.gid = -1;
    info.uid = -1;
    info.timeout_secs = kConnectTimeoutSeconds;
    info.connect_timeout_secs = kConnectTimeoutSeconds;
    context_ = lws_create_context(&info);
    if (context_) {
      std::thread([this] { Run(); }).detach();
    }
  }

  void Run() {
    pthread_setname_np(pthread_self(), kThreadName);
    for (;;) {
      std::vector<std::function<void()>> jobs;
      {
        // The batch is taken out under the lock and run without it, so a job may post another one
        // without deadlock. Jobs run in the order they were posted, so a connection's start comes
        // before its close.
        std::lock_guard<std::mutex> lock(mutex_);
        jobs.swap(jobs_);
      }
      for (std::function<void()>& job : jobs) job();
      lws_service(context_, kServiceTimeoutMs);
    }
  }

  int Serve(struct lws* wsi, enum lws_callback_reasons reason, Connection* user, void* in, size_t len);
  std::shared_ptr<Connection> Find(Connection* user) const {
    for (const std::shared_ptr<Connection>& connection : live_) {
      if (connection.get() == user) return connection;
    }
    return nullptr;
  }
  // Reports the event that ends the connection, once.
  void Finish(const std::shared_ptr<Connection>& connection, WebSocketEvent event) {
    // Several callbacks can mark the same ending, such as CLIENT_CLOSED and then WSI_DESTROY; the
    // first one decides what is reported.
    if (connection->finished) return;
    connection->finished = true;
    Report(connection, std::move(event));
  }
  // Decides whether the server end of the connection may be trusted; false sets the refusal.
  bool TrustServer(Connection& connection, struct lws* wsi);

  struct lws_context* context_ = nullptr;
  std::mutex mutex_;
  std::vector<std::function<void()>> jobs_;  // guarded by mutex_
  // Service thread only.
  std::set<std::shared_ptr<Connection>> live_;
  rtc::SockDiag diag_;
};

void ServiceThread::start(const std::shared_ptr<Connection>& connection) {
  if (!context_) {
    Report(connection, ErrorEvent("The WebSocket client could not start"));
    return;
  }
  post([this, connection] {
    if (connection->closeRequested) return;
    // Inserted before the library gets the raw pointer as userdata: callbacks may arrive while the
    // connect call is still running, and Find has to recognise them.
    live_.insert(connection);
    struct lws_client_connect_info info;
    std::memset(&info, 0, sizeof(info));
    info.context = context_;
    info.address = kLoopbackAddress;
    info.port = connection->port;
    info.path = "/";
    info.host = connection->host.c_str();
    info.origin = connection->host.c_str();
    info.protocol = kEventProtocol;
    info.ietf_version_or_minus_one = -1;
    info.userdata = connection.get();
    info.pwsi = &connection->wsi;
    // A failing call may already have delivered CLIENT_CONNECTION_ERROR; Finish then keeps that
    // report and drops this one.
    if (!lws_client_connect_via_info(&info)) {
      connection->wsi = nullptr;
      live_.erase(connection);
      Finish(connection, ErrorEvent("Could not start a connection to the local API on port " +
                                    std::to_string(connection->port)));
    }
  });
}

void ServiceThread::write(const std::shared_ptr<Connection>& connection, const std::string& text) {
  post([connection, text] {
    // Checked when the job runs, so a text posted right after connect is dropped if the handshake
    // is not done by then.
    if (!connection->wsi || !connection->established || connection->closeRequested) return;
    connection->outgoing.push_back(text);
    lws_callback_on_writable(connection->wsi);
  });
}

void ServiceThread::close(const std::shared_ptr<Connection>& connection, uint16_t code) {
  post([connection, code] {
    // The first close decides the code: after disconnect(4000), the normal close that LetGo posts
    // returns here and 4000 stays in force.
    if (connection->closeRequested) return;
    connection->closeRequested = true;
    connection->closeCode = code;
    if (!connection->wsi) return;
    if (connection->established) {
      lws_callback_on_writable(connection->wsi);
    } else {
      // Without a finished handshake there is no close frame to send, so the library is told to
      // drop the attempt from its service loop, not inside this call.
      lws_set_timeout(connection->wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
    }
  });
}

bool ServiceThread::TrustServer(Connection& connection, struct lws* wsi) {
  PeerSocketOwner owner;
  std::string error;
  // A failed lookup refuses the connection just as a foreign owner does. The text is stored
  // because Serve can only return -1 at this point; CLIENT_CONNECTION_ERROR reports it later.
  if (!LookupPeerSocketOwner(&diag_, lws_get_socket_fd(wsi), &owner, &error)) {
    connection.refusal = "Cannot tell who serves the local API on port " + std::to_string(connection.port) + " (" +
                         error + "); not connecting";
    return false;
  }
  if (owner.uid == 0 || owner.uid == geteuid()) return true;
  connection.refusal = "The local API on port " + std::to_string(connection.port) + " is served by uid " +
                       std::to_string(owner.uid) + ", neither root nor this user; not connecting";
  return false;
}

int ServiceThread::Serve(struct lws* wsi, enum lws_callback_reasons reason, Connection* user, void* in, size_t len) {
  if (!user) return 0;
  // Holds a reference for the whole callback, because WSI_DESTROY erases the one in live_.
  const std::shared_ptr<Connection> connection = Find(user);
  if (!connection) return 0;
  switch (reason) {
    case LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH: {
      if (!TrustServer(*connection, wsi)) return -1;
      // The response's headers, while the library still holds them.
      char value[256];
      for (int token = 0; token < WSI_TOKEN_COUNT; ++token) {
        const auto header = static_cast<enum lws_token_indexes>(token);
        if (lws_hdr_total_length(wsi, header) <= 0) continue;
        const char* name = reinterpret_cast<const char*>(lws_token_to_string(header));
        // A value that does not fit in the 256 bytes with its terminating null makes the copy
        // fail, and that header is left out.
        if (!name || lws_hdr_copy(wsi, value, sizeof(value), header) < 0) continue;
        std::string key(name);
        // The library's token names end in a colon: "upgrade:" is reported as "upgrade".
        if (!key.empty() && key.back() == ':') key.pop_back();
        connection->headers.emplace_back(std::move(key), value);
      }
      return 0;
    }
    case LWS_CALLBACK_CLIENT_ESTABLISHED: {
      connection->established = true;
      // The close was requested during the handshake: no connected event is sent, and the next
      // writable callback closes.
      if (connection->closeRequested) {
        lws_callback_on_writable(wsi);
        return 0;
      }
      WebSocketEvent event;
      event.kind = WebSocketEvent::Kind::connected;
      event.headers = std::move(connection->headers);
      Report(connection, std::move(event));
      return 0;
    }
    case LWS_CALLBACK_CLIENT_RECEIVE: {
      if (!connection->incomingStarted) {
        connection->incomingStarted = true;
        connection->incomingBinary = lws_frame_is_binary(wsi) != 0;
      }
      // Checked before appending, so incoming never grows past the limit: exactly 67108864 bytes
      // pass, one more ends the connection. tooLarge tells CLIENT_CLOSED the reason.
      if (connection->incoming.size() + len > kMaxMessageBytes) {
        connection->tooLarge = true;
        connection->incoming.clear();
        lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, nullptr, 0);
        return -1;
      }
      connection->incoming.append(static_cast<const char*>(in), len);
      // A message is complete when its last frame has been read to the end. A single 10000-byte
      // frame delivered as 4096, 4096 and 1808 bytes leaves 5904, 1808 and 0, so the event goes
      // out at the third callback.
      if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0) return 0;
      WebSocketEvent event;
      event.kind = connection->incomingBinary ? WebSocketEvent::Kind::binary : WebSocketEvent::Kind::text;
      event.text = std::move(connection->incoming);
      connection->incoming.clear();
      connection->incomingStarted = false;
      Report(connection, std::move(event));
      return 0;
    }
    case LWS_CALLBACK_CLIENT_WRITEABLE: {
      // Tested before the queue, so texts still waiting are dropped on close.
      if (connection->closeRequested) {
        lws_close_reason(wsi, static_cast<enum lws_close_status>(connection->closeCode), nullptr, 0);
        return -1;
      }
      if (connection->outgoing.empty()) return 0;
      const std::string& text = connection->outgoing.front();
      // The library writes the frame header into the LWS_PRE bytes in front of the payload, so the
      // text is copied behind that space.
      std::vector<unsigned char> buffer(LWS_PRE + text.size());
      std::memcpy(buffer.data() + LWS_PRE, text.data(), text.size());
      if (lws_write(wsi, buffer.data() + LWS_PRE, text.size(), LWS_WRITE_TEXT) < static_cast<int>(text.size())) {
        return -1;
      }
      // Popped after the write, since text refers to the front element. One message goes out per
      // callback, and another callback is requested while any are left.
      connection->outgoing.pop_front();
      if (!connection->outgoing.empty()) lws_callback_on_writable(wsi);
      return 0;
    }
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE: {
      connection->peerCloseReceived = true;
      const auto* bytes = static_cast<const unsigned char*>(in);
      if (bytes && len >= 2) {
        // The payload starts with the code, high byte first: 0x03 0xE8 gives 1000, and the rest is
        // the reason. With fewer than two bytes the code stays 0 and the reason empty.
        connection->peerCloseCode = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
        connection->peerCloseReason.assign(reinterpret_cast<const char*>(bytes) + 2, len - 2);
      }
      return 0;
    }
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
      if (connection->closeRequested) {
        WebSocketEvent event;
        event.kind = WebSocketEvent::Kind::cancelled;
        Finish(connection, std::move(event));
        return 0;
      }
      std::string text = connection->refusal;
      if (text.empty()) {
        text = "Connection to the local API on port " + std::to_string(connection->port) + " failed";
        if (in) text += std::string(": ") + static_cast<const char*>(in);
      }
      Finish(connection, ErrorEvent(std::move(text)));
      return 0;
    }
    case LWS_CALLBACK_CLIENT_CLOSED: {
      WebSocketEvent event;
      // The order decides the report: an oversized message is named even if a close was requested
      // too, and a requested close outranks a close message from the peer that crossed it. The
      // shift turns 67108864 bytes into 64.
      if (connection->tooLarge) {
        event = ErrorEvent("A message of more than " + std::to_string(kMaxMessageBytes >> 20) +
                           " MiB ended the connection");
      } else if (connection->closeRequested) {
        event.kind = WebSocketEvent::Kind::cancelled;
      } else if (connection->peerCloseReceived) {
        event.kind = WebSocketEvent::Kind::disconnected;
        event.code = connection->peerCloseCode;
        event.text = connection->peerCloseReason;
      } else {
        event.kind = WebSocketEvent::Kind::peerClosed;
      }
      Finish(connection, std::move(event));
      return 0;
    }
    case LWS_CALLBACK_WSI_DESTROY:
      // Cleared so that write and close jobs still in the queue do not use the freed handle.
      connection->wsi = nullptr;
      if (!connection->closeRequested) {
        Finish(connection, ErrorEvent("The connection to the local API on port " + std::to_string(connection->port) +
                                      " ended"));
      }
      live_.erase(connection);
      return 0;
    default:
      return 0;
  }
}

class LocalApiWebSocket : public WebSocketClient {
 public:
  LocalApiWebSocket(int port, foundation::MainLoop& loop, EventReceiver receiver)
      : port_(port), loop_(loop), receiver_(std::move(receiver)) {}
  ~LocalApiWebSocket() override { LetGo(); }

  void connect() override {
    // A repeated connect first abandons the previous connection and its events. The receiver is
    // copied, not moved, so it is still there for the next connect.
    LetGo();
    connection_ = std::make_shared<Connection>(port_, &loop_, receiver_);
    ServiceThread::shared().start(connection_);
  }
  void write(const std::string& text) override {
    if (connection_) ServiceThread::shared().write(connection_, text);
  }
  void disconnect(uint16_t closeCode) override {
    if (connection_) ServiceThread::shared().close(connection_, closeCode);
  }

 private:
  // Drops the events of the current connection and closes it.
  void LetGo() {
    if (!connection_) return;
    {
      // Cleared before the close is posted, so the cancelled event it causes is not delivered.
      // disconnect leaves both set, and its cancelled event does arrive.
      std::lock_guard<std::mutex> lock(connection_->mutex);
      connection_->loop = nullptr;
      connection_->receiver = nullptr;
    }
    ServiceThread::shared().close(connection_, LWS_CLOSE_STATUS_NORMAL);
    connection_.reset();
  }

  const int port_;
  foundation::MainLoop& loop_;
  const EventReceiver receiver_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace

std::unique_ptr<WebSocketClient> makeLocalApiWebSocket(int port, foundation::MainLoop& loop,
                                                       WebSocketClient::EventReceiver receiver) {
  return std::make_unique<LocalApiWebSocket>(port, loop, std::move(receiver));
}

}  // namespace brevanto::client
