#include "net/websocket/websocket_client_manager.h"

#include <libwebsockets.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/process_paths.h"
#include "net/socketutil.h"
#include "net/websocket/async_websocket.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

constexpr char kClientProtocolName[] = "ws-client-protocol";
// The subprotocol the client asks the server for.
constexpr char kRemoteProtocolName[] = "ws-protocol";
constexpr char kCertificateFileName[] = "/cacert.pem";
constexpr char kThreadName[] = "https-transport";
// lws_service in this library version waits for socket activity or lws_cancel_service,
// whatever the time-out says.
constexpr int kServiceTimeoutMs = 30000;
// The loop's wait while it has no context.
constexpr int kIdleWaitMs = 300;
// How long the destructor waits for the loop to end; it wakes it again every step.
constexpr int kStopWaitMs = 5000;
constexpr int kStopStepMs = 20;
// Only TLS 1.2 and later.
constexpr long kClientSslOptions = SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1;

// Guarded by BaseWebSocketManager::GetCriticalSection().
WebSocketClientManager* g_instance = nullptr;
std::atomic<bool> g_fail_context_creation{false};

int ProtocolCallback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len) {
  return WebSocketClientManager::transportProtocol(wsi, static_cast<int>(reason), user, in, len);
}

const struct lws_protocols kClientProtocols[] = {
    {kClientProtocolName, ProtocolCallback, 0, BaseWebSocketManager::BaseWebSocket::kTransferSize, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// The settings of the context and of every virtual host.
void FillCreationInfo(struct lws_context_creation_info* info, const std::string& certificate_file) {
  std::memset(info, 0, sizeof(*info));
  info->port = CONTEXT_PORT_NO_LISTEN;
  info->protocols = kClientProtocols;
  info->client_ssl_ca_filepath = certificate_file.c_str();
  info->ssl_client_options_set = kClientSslOptions;
  info->gid = -1;
  info->uid = -1;
  info->options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
}

}  // namespace

// What a virtual host's callbacks find as its user data. It outlives the WCSocket (which
// clears `socket` first) and is released once the library has finished the virtual host.
struct WebSocketClientManager::VhostBinding {
  WCSocket* socket = nullptr;
  // The WebSocket connection and the adopted raw connection while the library has them.
  struct lws* client = nullptr;
  struct lws* child = nullptr;
  // The library keeps pointers to these two for the virtual host's lifetime.
  std::string vhost_name;
  std::string interface_name;
  bool vhost_gone = false;
};

// One socket's virtual host and WebSocket connection. Lives on the manager's thread.
class WebSocketClientManager::WCSocket : public BaseWebSocketManager::BaseWebSocket {
 public:
  WCSocket(WebSocketClientManager* manager, AsyncWebSocket* socket, int fd, VhostBinding* binding);
  ~WCSocket() override;

  // Starts the client connection; false when the library returned none.
  bool Connect();
  // Posts to the socket unless it was detached. Under the lock.
  void Post(uint32_t message_id);

  WebSocketClientManager* const manager_;
  AsyncWebSocket* socket_;
  int remote_port_ = 0;
  bool established_ = false;
  std::string interface_name_;
  struct lws_vhost* vhost_ = nullptr;
  std::string ip_text_;
  std::string host_name_;
  bool ipv6_ = false;
  VhostBinding* const binding_;
};

// The body of the manager's thread.
class WebSocketClientManager::ClientSocketRunnable {
 public:
  explicit ClientSocketRunnable(WebSocketClientManager* manager) : manager_(manager) {}
  void Run() {
    manager_->Process();
    RTC_LOG(LS_INFO) << "LWS no longer running";
    if (rtc::Thread* thread = rtc::Thread::Current()) thread->Quit();
  }

 private:
  WebSocketClientManager* const manager_;
};

WebSocketClientManager::WCSocket::WCSocket(WebSocketClientManager* manager, AsyncWebSocket* socket, int fd,
                                           VhostBinding* binding)
    : BaseWebSocket(fd), manager_(manager), socket_(socket), binding_(binding) {
  const rtc::SocketAddress remote = socket->GetRemoteAddress();
  if (!remote.ipaddr().IsNil()) ip_text_ = remote.ipaddr().ToString();
  ipv6_ = remote.ipaddr().family() == AF_INET6;
  host_name_ = remote.hostname().empty() ? ip_text_ : remote.hostname();
  remote_port_ = remote.port();
  interface_name_ = socket->GetInterfaceName();
  RTC_LOG(LS_INFO) << "LWS Creating Vhost, tun_fd: " << fd;

  binding_->socket = this;
  binding_->vhost_name = "ws-" + std::to_string(fd);
  binding_->interface_name = interface_name_;
  struct lws_context_creation_info info;
  FillCreationInfo(&info, manager->certificate_file_);
  info.vhost_name = binding_->vhost_name.c_str();
  info.user = binding_;
  info.finalize = [](struct lws_vhost*, void* arg) { static_cast<VhostBinding*>(arg)->vhost_gone = true; };
  info.finalize_arg = binding_;
  if (!interface_name_.empty()) {
    RTC_LOG(LS_INFO) << "LWS Attempting to bind to: " << interface_name_;
    info.iface = binding_->interface_name.c_str();
    info.bind_iface = 1;
  }
  // The library binds a client socket that names an interface to that interface's first
  // address of the socket's family only while the virtual host has IPv6 off.
  if (!ipv6_) info.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
  // The client connection starts from the protocol's initialisation, which the library runs
  // while it creates the virtual host.
  vhost_ = lws_create_vhost(manager->context_, &info);
  if (vhost_) lws_protocol_init(manager->context_);
  RTC_LOG(LS_INFO) << "LWS Created vhost: " << vhost_;
}

WebSocketClientManager::WCSocket::~WCSocket() {
  // Later callbacks of this virtual host find no socket.
  binding_->socket = nullptr;
  // The library of this version leaves a virtual host's connections open when it destroys
  // the host, so they are closed here first: the WebSocket connection takes its adopted child
  // (and with it the private descriptor) along.
  if (binding_->client) lws_set_timeout(binding_->client, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_SYNC);
  if (binding_->child) lws_set_timeout(binding_->child, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_SYNC);
  if (vhost_) {
    lws_vhost_destroy(vhost_);
  } else {
    binding_->vhost_gone = true;
  }
}

bool WebSocketClientManager::WCSocket::Connect() {
  RTC_LOG(LS_INFO) << "LWS Connect: " << ip_text_ << ":" << remote_port_ << " fd: " << fd_
                   << " interface: " << interface_name_;
  RTC_LOG(LS_INFO) << "LWS Connect hostname: " << host_name_;
  struct lws_client_connect_info info;
  std::memset(&info, 0, sizeof(info));
  info.context = manager_->context_;
  info.vhost = vhost_;
  // The numeric address needs no lookup; the host name serves TLS and the upgrade request.
  info.address = ip_text_.empty() ? host_name_.c_str() : ip_text_.c_str();
  info.port = remote_port_;
  info.ssl_connection = LCCSCF_USE_SSL;
  info.path = "/";
  info.host = host_name_.c_str();
  info.origin = host_name_.c_str();
  info.protocol = kRemoteProtocolName;
  info.ietf_version_or_minus_one = -1;
  // An IPv6 socket would be bound to the interface's first address, which may be an IPv4
  // one; the virtual host's device pin alone keeps it on the interface.
  if (!interface_name_.empty() && !ipv6_) info.iface = binding_->interface_name.c_str();
  info.local_protocol_name = kClientProtocolName;
  info.pwsi = &binding_->client;
  struct lws* wsi = lws_client_connect_via_info(&info);
  return wsi != nullptr;
}

void WebSocketClientManager::WCSocket::Post(uint32_t message_id) {
  rtc::CritScope lock(GetCriticalSection());
  if (socket_) socket_->PostMessage(message_id);
}

WebSocketClientManager* WebSocketClientManager::getInstance() {
  rtc::CritScope lock(GetCriticalSection());
  if (!g_instance) g_instance = new WebSocketClientManager();
  return g_instance;
}

WebSocketClientManager* WebSocketClientManager::existingInstance() {
  rtc::CritScope lock(GetCriticalSection());
  return g_instance;
}

void WebSocketClientManager::deleteInstance() {
  WebSocketClientManager* manager;
  {
    rtc::CritScope lock(GetCriticalSection());
    manager = g_instance;
    g_instance = nullptr;
  }
  delete manager;
}

void WebSocketClientManager::SetFailContextCreationForTesting(bool fail) { g_fail_context_creation.store(fail); }

WebSocketClientManager::WebSocketClientManager()
    : certificate_file_(std::string(getResourcePath()) + kCertificateFileName) {}

WebSocketClientManager::~WebSocketClientManager() {
  {
    rtc::CritScope lock(GetCriticalSection());
    RTC_LOG(LS_INFO) << "LWS Deallocated";
    stopping_ = true;
    WakeLoop();
  }
  // The loop ends at its next turn; wake it again now and then in case a wake-up fell between
  // two of its waits.
  for (int waited = 0; waited < kStopWaitMs; waited += kStopStepMs) {
    {
      rtc::CritScope lock(GetCriticalSection());
      if (!running_) break;
      WakeLoop();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopStepMs));
  }
  if (IsRunning()) RTC_LOG(LS_ERROR) << "LWS thread did not end within " << kStopWaitMs << " ms";
  if (thread_) thread_->Stop();
  RTC_LOG(LS_INFO) << "LWS thread has stopped";
  rtc::CritScope lock(GetCriticalSection());
  // A thread that never ran its loop leaves the pending sockets; they are told.
  DestroyContext();
  thread_.reset();
  runnable_.reset();
}

void WebSocketClientManager::WakeLoop() {
  if (context_) {
    lws_cancel_service(context_);
  } else if (thread_) {
    thread_->socketserver()->WakeUp();
  }
}

void WebSocketClientManager::StartThread() {
  running_ = true;
  ++thread_starts_;
  runnable_ = std::make_shared<ClientSocketRunnable>(this);
  // The previous thread has left its loop; deleting it joins it.
  thread_.reset();
  thread_ = rtc::Thread::CreateWithSocketServer();
  thread_->SetName(kThreadName, this);
  RTC_LOG(LS_INFO) << "LWS calling start";
  thread_->Start();
  std::weak_ptr<ClientSocketRunnable> weak = runnable_;
  thread_->PostTask(
      [weak] {
        if (std::shared_ptr<ClientSocketRunnable> runnable = weak.lock()) runnable->Run();
      },
      RTC_FROM_HERE);
}

void WebSocketClientManager::AddConnection(AsyncWebSocket* socket, int fd) {
  rtc::CritScope lock(GetCriticalSection());
  RTC_LOG(LS_INFO) << "LWS Add Connection: " << fd << ", " << socket->GetLocalAddress().port();
  pending_additions_.emplace_back(fd, socket);
  if (stopping_) return;
  if (!running_) {
    StartThread();
  } else {
    WakeLoop();
  }
}

WebSocketClientManager::Entry* WebSocketClientManager::FindEntry(int fd) {
  for (Entry& entry : active_connections_)
    if (entry.fd == fd) return &entry;
  return nullptr;
}

void WebSocketClientManager::RemoveConnection(int fd, bool external) {
  rtc::CritScope lock(GetCriticalSection());
  RTC_LOG(LS_INFO) << "LWS_REMOVE_CONNECTION: " << fd << " external: " << external;
  Entry* entry = FindEntry(fd);
  if (!entry) {
    RTC_LOG(LS_INFO) << "LWS remove not found";
  } else if (entry->socket && entry->socket->socket_) {
    pending_removals_.push_back(fd);
    if (external) {
      WakeLoop();
    } else {
      entry->socket->socket_->SetRemoved();
      entry->socket->socket_->PostMessage(MSG_WS_CLOSE);
    }
    entry->socket->socket_ = nullptr;
  }
  bool found = false;
  for (auto it = pending_additions_.begin(); it != pending_additions_.end(); ++it) {
    if (it->first != fd) continue;
    pending_additions_.erase(it);
    found = true;
    break;
  }
  if (found) {
    RTC_LOG(LS_INFO) << "LWS removing connection before creation";
    // Nothing may be left to do: let the loop find out.
    WakeLoop();
  } else {
    RTC_LOG(LS_INFO) << "LWS no connection in creation vector to remove";
  }
}

bool WebSocketClientManager::AdoptConnection(int fd, bool adopted) {
  rtc::CritScope lock(GetCriticalSection());
  Entry* entry = FindEntry(fd);
  if (!entry || !entry->socket || !entry->socket->socket_) return false;
  entry->socket->socket_->SetAdopted(adopted);
  return true;
}

void WebSocketClientManager::DoPost(int fd, uint32_t message_id) {
  rtc::CritScope lock(GetCriticalSection());
  Entry* entry = FindEntry(fd);
  if (entry && entry->socket && entry->socket->socket_) entry->socket->socket_->PostMessage(message_id);
}

bool WebSocketClientManager::IsRunning() const {
  rtc::CritScope lock(GetCriticalSection());
  return running_;
}

size_t WebSocketClientManager::ActiveCount() const {
  rtc::CritScope lock(GetCriticalSection());
  return active_connections_.size();
}

size_t WebSocketClientManager::PendingAdditionCount() const {
  rtc::CritScope lock(GetCriticalSection());
  return pending_additions_.size();
}

int WebSocketClientManager::ThreadStarts() const {
  rtc::CritScope lock(GetCriticalSection());
  return thread_starts_;
}

void WebSocketClientManager::Process() {
  for (;;) {
    bool removals;
    bool additions;
    {
      rtc::CritScope lock(GetCriticalSection());
      removals = !pending_removals_.empty();
      additions = !pending_additions_.empty();
    }
    if (removals) ProcessRemoveConnections();
    if (additions) ProcessAddConnections();
    struct lws_context* context;
    {
      rtc::CritScope lock(GetCriticalSection());
      // Decided and done under one hold of the lock, so that a socket added meanwhile either
      // keeps this loop going or finds it stopped and starts a new one.
      if (stopping_ || (active_connections_.empty() && pending_additions_.empty() && pending_removals_.empty())) {
        DestroyContext();
        running_ = false;
        return;
      }
      context = context_;
    }
    if (context) {
      lws_service(context, kServiceTimeoutMs);
    } else {
      rtc::Thread::Current()->socketserver()->Wait(kIdleWaitMs, false);
    }
  }
}

void WebSocketClientManager::ProcessAddConnections() {
  rtc::CritScope lock(GetCriticalSection());
  RTC_LOG(LS_INFO) << "LWS ProcessAddConnection";
  if (!context_) {
    struct lws_context_creation_info info;
    FillCreationInfo(&info, certificate_file_);
    if (!g_fail_context_creation.load()) context_ = lws_create_context(&info);
    if (!context_) {
      RTC_LOG(LS_ERROR) << "LWS Failed to create context";
      // The sockets hear of it instead of waiting for a connection that never comes.
      for (const auto& [fd, socket] : pending_additions_) {
        socket->SetRemoved();
        socket->PostMessage(MSG_WS_CLOSE);
      }
      pending_additions_.clear();
      return;
    }
  }
  // The list may change while a connection is made (a callback may remove a socket), so one is
  // taken off at a time.
  while (!pending_additions_.empty()) {
    const auto [fd, socket] = pending_additions_.front();
    pending_additions_.pop_front();
    // Told first, so that a connection that fails at once is told closed afterwards.
    socket->PostMessage(MSG_WS_CONNECTING);
    auto binding = new VhostBinding();
    bindings_.emplace_back(binding);
    active_connections_.push_back({fd, nullptr});
    Entry& entry = active_connections_.back();
    entry.socket = std::make_unique<WCSocket>(this, socket, fd, binding);
    if (!entry.socket->vhost_) {
      RTC_LOG(LS_ERROR) << "LWS Failed to create vhost for fd " << fd;
      entry.socket->Post(MSG_WS_CLOSE);
    }
  }
  RTC_LOG(LS_INFO) << "LWS Done ProcessAddConnection";
}

void WebSocketClientManager::ProcessRemoveConnections() {
  rtc::CritScope lock(GetCriticalSection());
  RTC_LOG(LS_INFO) << "LWS destroying the vhost";
  while (!pending_removals_.empty()) {
    const int fd = pending_removals_.front();
    pending_removals_.pop_front();
    for (auto it = active_connections_.begin(); it != active_connections_.end();) {
      if (it->fd != fd || !it->socket) {
        ++it;
        continue;
      }
      RTC_LOG(LS_INFO) << "LWS SOCKET REMOVE FD = " << fd;
      // Taken out of the list first: closing the connections runs callbacks.
      std::unique_ptr<WCSocket> doomed = std::move(it->socket);
      it = active_connections_.erase(it);
      doomed.reset();
    }
  }
  SweepBindings();
}

void WebSocketClientManager::SweepBindings() {
  for (auto it = bindings_.begin(); it != bindings_.end();) {
    if ((*it)->vhost_gone) {
      it = bindings_.erase(it);
    } else {
      ++it;
    }
  }
}

void WebSocketClientManager::DestroyContext() {
  rtc::CritScope lock(GetCriticalSection());
  RTC_LOG(LS_INFO) << "LWS destroying the context";
  // Sockets still attached (the manager is going away) are told the connection closed.
  for (Entry& entry : active_connections_) {
    if (entry.socket && entry.socket->socket_) {
      entry.socket->socket_->SetRemoved();
      entry.socket->socket_->PostMessage(MSG_WS_CLOSE);
      entry.socket->socket_ = nullptr;
    }
  }
  while (!active_connections_.empty()) {
    std::unique_ptr<WCSocket> doomed = std::move(active_connections_.front().socket);
    active_connections_.pop_front();
    doomed.reset();
  }
  if (context_) {
    lws_context_destroy(context_);
    context_ = nullptr;
  }
  bindings_.clear();
  for (const auto& [fd, socket] : pending_additions_) {
    socket->SetRemoved();
    socket->PostMessage(MSG_WS_CLOSE);
  }
  pending_additions_.clear();
  pending_removals_.clear();
}

int WebSocketClientManager::transportProtocol(struct lws* wsi, int reason, void* user, void* in, size_t len) {
  (void)user;
  struct lws_vhost* vhost = wsi ? lws_get_vhost(wsi) : nullptr;
  if (!vhost) return 0;
  auto* binding = static_cast<VhostBinding*>(lws_vhost_user(vhost));
  if (!binding) return 0;
  WCSocket* wc = binding->socket;

  switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
      if (!wc) return 0;
      RTC_LOG(LS_INFO) << "LWS_CLIENT_CONNECTION_ERROR: " << (in ? static_cast<const char*>(in) : "(null)")
                       << ", FD: " << wc->fd();
      wc->established_ = false;
      wc->Post(MSG_WS_CLOSE);
      return 0;
    }
    case LWS_CALLBACK_CLIENT_ESTABLISHED: {
      if (!wc) return 0;
      RTC_LOG(LS_INFO) << "LWS_CALLBACK_CLIENT_ESTABLISHED: , FD: " << wc->fd() << ", vhost: " << vhost << ","
                       << lws_get_socket_fd(wsi);
      wc->established_ = true;
      if (wc->fd() <= 0) return 0;
      // A socket the engine closed meanwhile may have closed its descriptor already; it is
      // not adopted then (the number may belong to something else by now).
      if (!wc->manager_->AdoptConnection(wc->fd(), true)) {
        RTC_LOG(LS_INFO) << "LWS socket already removed, not adopting fd " << wc->fd();
        return -1;
      }
      lws_sock_file_fd_type fd;
      fd.filefd = wc->fd();
      struct lws* child = lws_adopt_descriptor_vhost(vhost, LWS_ADOPT_RAW_FILE_DESC, fd, kClientProtocolName, wsi);
      if (!child) {
        RTC_LOG(LS_ERROR) << "LWS Failed to adopt file descriptor";
        return -1;
      }
      binding->child = child;
      RTC_LOG(LS_INFO) << "LWS established with adopted file descriptor, wsi = " << child;
      RTC_LOG(LS_INFO) << "Established: " << wc->host_name_ << ", " << wc->ip_text_ << ":" << wc->remote_port_;
      wc->Post(MSG_WS_CONNECTED);
      return 0;
    }
    case LWS_CALLBACK_CLIENT_RECEIVE: {
      if (!wc) {
        lws_rx_flow_control(wsi, 0);
        return 0;
      }
      bool attached;
      bool adopted;
      {
        rtc::CritScope lock(GetCriticalSection());
        attached = wc->socket_ != nullptr;
        adopted = attached && wc->socket_->IsAdopted();
      }
      if (!attached || !adopted) {
        lws_rx_flow_control(wsi, 0);
        return 0;
      }
      if (len == 0) return 0;
      wc->WritePrivateFd(static_cast<const uint8_t*>(in), len);
      if (wc->IsRecvBufferEmpty()) return 0;
      // The engine is behind: hold the rest and stop reading from the server until the
      // descriptor has taken it.
      lws_rx_flow_control(wsi, 0);
      struct lws* child = lws_get_child(wsi);
      if (!child) {
        RTC_LOG(LS_ERROR) << "Null child WSI in receive";
        return -1;
      }
      lws_callback_on_writable(child);
      return 0;
    }
    case LWS_CALLBACK_CLIENT_WRITEABLE: {
      if (!wc) return 0;
      struct lws* child = lws_get_child(wsi);
      if (!child) {
        RTC_LOG(LS_ERROR) << "Null child in writeable callback";
        return -1;
      }
      if (!wc->IsSendBufferEmpty()) {
        if (wc->WriteNetwork(wsi) < 0) {
          RTC_LOG(LS_ERROR) << "Fatal write error";
          return -1;
        }
        if (!wc->IsSendBufferEmpty()) {
          lws_callback_on_writable(wsi);
          return 0;
        }
      }
      lws_rx_flow_control(child, 1);
      return 0;
    }
    case LWS_CALLBACK_PROTOCOL_INIT: {
      if (!wc) return 0;
      RTC_LOG(LS_INFO) << "LWS_CALLBACK_INITIALIZING, TUN FD: " << wc->fd() << " " << lws_get_socket_fd(wsi);
      wc->vhost_ = vhost;
      if (!wc->Connect()) {
        RTC_LOG(LS_WARNING) << "LWS_CONNECT_FAILED";
        // The library gave up without a connection-error callback (a name it could not
        // resolve, say): the socket is told instead of waiting for nothing.
        wc->Post(MSG_WS_CLOSE);
      }
      return 0;
    }
    case LWS_CALLBACK_WSI_CREATE: {
      const int fd = lws_get_socket_fd(wsi);
      if (wc && fd >= 0 && wsi == binding->client) {
        // The earliest moment this library shows the client's TCP socket.
        ApplyEngineSocketMark(fd);
        rtc::CritScope lock(GetCriticalSection());
        if (wc->socket_) {
          RTC_LOG(LS_INFO) << "LWS setting network fd for tcp stats fd: " << fd;
          wc->socket_->SetNetworkFd(fd);
        }
      }
      RTC_LOG(LS_VERBOSE) << "LWS_CALLBACK_CREATE: , FD: " << (wc ? wc->fd() : -1) << "," << fd;
      return 0;
    }
    case LWS_CALLBACK_WSI_DESTROY: {
      RTC_LOG(LS_VERBOSE) << "LWS_CALLBACK_WSI_DESTROY " << lws_get_socket_fd(wsi);
      const bool client = wsi == binding->client;
      if (client) binding->client = nullptr;
      if (wsi == binding->child) binding->child = nullptr;
      if (!wc || !client) return 0;
      rtc::CritScope lock(GetCriticalSection());
      if (wc->socket_ && wc->socket_->GetNetworkFd() >= 0) {
        RTC_LOG(LS_INFO) << "LWS removing network fd " << wc->socket_->GetNetworkFd();
        wc->socket_->SetNetworkFd(-1);
      }
      return 0;
    }
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
      RTC_LOG(LS_INFO) << "LWS_PEER_INITIATED_CLOSE";
      return 0;
    case LWS_CALLBACK_RAW_ADOPT_FILE: {
      RTC_LOG(LS_INFO) << "LWS_CALLBACK_RAW_ADOPT_FILE";
      if (struct lws* parent = lws_get_parent(wsi)) lws_rx_flow_control(parent, 1);
      return 0;
    }
    case LWS_CALLBACK_RAW_RX_FILE: {
      if (!wc) {
        lws_rx_flow_control(wsi, 0);
        return 0;
      }
      if (wc->disconnected()) return 0;
      if (!wc->established_) {
        RTC_LOG(LS_INFO) << "Close the RAW RX File";
        lws_rx_flow_control(wsi, 0);
        return 0;
      }
      if (!wc->IsSendBufferEmpty() || wc->ReadFromFd()) {
        lws_rx_flow_control(wsi, 0);
        if (struct lws* parent = lws_get_parent(wsi)) lws_callback_on_writable(parent);
      } else if (wc->read_eof()) {
        // The engine closed its end; nothing more will come, so stop watching the descriptor.
        lws_rx_flow_control(wsi, 0);
      }
      return 0;
    }
    case LWS_CALLBACK_RAW_WRITEABLE_FILE: {
      if (!wc) return 0;
      struct lws* parent = lws_get_parent(wsi);
      if (wc->IsRecvBufferEmpty()) {
        if (parent) lws_rx_flow_control(parent, 1);
        return 0;
      }
      const int written = wc->WritePrivateFd();
      if (written > 0 && wc->IsRecvBufferEmpty()) {
        if (parent) lws_rx_flow_control(parent, 1);
      } else if (!wc->IsRecvBufferEmpty() || written < 0) {
        lws_callback_on_writable(wsi);
      }
      return 0;
    }
    case LWS_CALLBACK_RAW_CLOSE_FILE:
      RTC_LOG(LS_INFO) << "LWS Closed RAW RX File";
      return 0;
    case LWS_CALLBACK_CLIENT_CLOSED: {
      RTC_LOG(LS_INFO) << "LWS_CALLBACK_CLIENT_CLOSED: " << wsi << ", " << lws_get_socket_fd(wsi);
      if (!wc) return 0;
      wc->set_disconnected(true);
      wc->established_ = false;
      {
        // The TCP connection goes with it; its descriptor number may soon name another.
        rtc::CritScope lock(GetCriticalSection());
        if (wc->socket_) wc->socket_->SetNetworkFd(-1);
      }
      wc->manager_->RemoveConnection(wc->fd(), false);
      return 0;
    }
    case LWS_CALLBACK_WS_CLIENT_DROP_PROTOCOL: {
      RTC_LOG(LS_INFO) << "LWS_CLIENT_DROP_PROTOCOL";
      if (!wc) return 0;
      wc->established_ = false;
      wc->Post(MSG_WS_CLOSE);
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace brevanto
