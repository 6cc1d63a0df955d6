#include "net/websocket/test_websocket_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <libwebsockets.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace brevanto_test {
namespace {

constexpr char kProtocolName[] = "ws-protocol";
constexpr size_t kChunk = 65536;
constexpr size_t kMaxKept = 64u << 20;

int ProtocolCallback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len) {
  return TestWebSocketServer::Callback(wsi, static_cast<int>(reason), user, in, len);
}

const struct lws_protocols kProtocols[] = {
    {kProtocolName, ProtocolCallback, 0, kChunk, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

std::string Header(struct lws* wsi, enum lws_token_indexes token) {
  char buffer[256] = {};
  const int n = lws_hdr_copy(wsi, buffer, sizeof(buffer), token);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

bool IsIPv6(const std::string& address) {
  in6_addr parsed;
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

}  // namespace

struct TestWebSocketServer::Connection {
  struct lws* wsi = nullptr;
  std::string out;
  size_t out_offset = 0;
  bool closing = false;
  // Bridge mode: the server's end of the pair, adopted as a raw file child.
  struct lws* child = nullptr;
  int bridge_fd = -1;
  std::string to_bridge;
};

TestWebSocketServer::TestWebSocketServer(const Options& options) : options_(options) {
  struct lws_context_creation_info info;
  std::memset(&info, 0, sizeof(info));
  info.port = options_.port;
  info.iface = options_.listen_address.c_str();
  info.protocols = kProtocols;
  info.gid = -1;
  info.uid = -1;
  info.user = this;
  info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
  if (!IsIPv6(options_.listen_address)) info.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
  info.ssl_cert_filepath = options_.cert_path.c_str();
  info.ssl_private_key_filepath = options_.key_path.c_str();
  // The server makes no client connections; a context of its own keeps the library from
  // loading (and, in this version, leaking) the system's trust store for it.
  client_ctx_ = SSL_CTX_new(TLS_client_method());
  info.provided_client_ssl_ctx = client_ctx_;
  // The listening socket is made here, in the namespace of the calling thread.
  context_ = lws_create_context(&info);
  if (!context_) return;
  struct lws_vhost* vhost = lws_get_vhost_by_name(context_, "default");
  port_ = vhost ? lws_get_vhost_listen_port(vhost) : 0;
  thread_ = std::thread([this] { Run(); });
}

TestWebSocketServer::~TestWebSocketServer() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    lws_cancel_service(context_);
    thread_.join();
  }
  if (context_) lws_context_destroy(context_);
  if (client_ctx_) SSL_CTX_free(client_ctx_);
  for (int fd : bridged_) close(fd);
}

void TestWebSocketServer::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    lws_service(context_, 0);
  }
}

void TestWebSocketServer::Wake() {
  if (context_) lws_cancel_service(context_);
}

std::vector<TestWebSocketServer::ConnectionRecord> TestWebSocketServer::Connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

size_t TestWebSocketServer::OpenConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

bool TestWebSocketServer::WaitForConnections(size_t count, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Connections().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Connections().size() >= count;
}

bool TestWebSocketServer::WaitForNoOpenConnections(int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (OpenConnections() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return OpenConnections() == 0;
}

void TestWebSocketServer::Send(const std::string& bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& connection : connections_) connection->out.append(bytes);
    commands_pending_ = true;
  }
  Wake();
}

void TestWebSocketServer::CloseAll() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& connection : connections_) connection->closing = true;
    commands_pending_ = true;
  }
  Wake();
}

uint64_t TestWebSocketServer::BytesReceived() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_received_;
}

uint64_t TestWebSocketServer::BytesSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_sent_;
}

std::string TestWebSocketServer::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

int TestWebSocketServer::TakeBridgedStream(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!bridged_.empty()) {
        const int fd = bridged_.front();
        bridged_.pop_front();
        return fd;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TestWebSocketServer::Connection* TestWebSocketServer::Find(struct lws* wsi) {
  for (auto& connection : connections_)
    if (connection->wsi == wsi || connection->child == wsi) return connection.get();
  return nullptr;
}

int TestWebSocketServer::Callback(struct lws* wsi, int reason, void* user, void* in, size_t len) {
  struct lws_context* context = wsi ? lws_get_context(wsi) : nullptr;
  auto* server = context ? static_cast<TestWebSocketServer*>(lws_context_user(context)) : nullptr;
  return server ? server->OnCallback(wsi, reason, user, in, len) : 0;
}

int TestWebSocketServer::OnCallback(struct lws* wsi, int reason, void* user, void* in, size_t len) {
  switch (reason) {
    case LWS_CALLBACK_OPENSSL_LOAD_EXTRA_SERVER_VERIFY_CERTS: {
      if (options_.tls != TlsVersions::kOnlyTls11 || !user) return 0;
      // An old server: TLS 1.1 and nothing else (OpenSSL needs security level 0 for it).
      SSL_CTX* ctx = static_cast<SSL_CTX*>(user);
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
      SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
      return 0;
    }
    case LWS_CALLBACK_ESTABLISHED: {
      ConnectionRecord record;
      record.host = Header(wsi, WSI_TOKEN_HOST);
      record.origin = Header(wsi, WSI_TOKEN_ORIGIN);
      record.path = Header(wsi, WSI_TOKEN_GET_URI);
      record.protocol = Header(wsi, WSI_TOKEN_PROTOCOL);
      if (SSL* ssl = lws_get_ssl(wsi)) {
        const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        if (sni) record.sni = sni;
      }
      char peer[64] = {};
      if (lws_get_peer_simple(wsi, peer, sizeof(peer))) record.peer = peer;
      auto connection = std::make_unique<Connection>();
      connection->wsi = wsi;
      if (options_.mode == Mode::kBridge) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        lws_sock_file_fd_type fd;
        fd.filefd = fds[0];
        connection->bridge_fd = fds[0];
        connection->child =
            lws_adopt_descriptor_vhost(lws_get_vhost(wsi), LWS_ADOPT_RAW_FILE_DESC, fd, kProtocolName, wsi);
        if (!connection->child) {
          close(fds[0]);
          close(fds[1]);
          return -1;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        bridged_.push_back(fds[1]);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
      connections_.push_back(std::move(connection));
      return 0;
    }
    case LWS_CALLBACK_RECEIVE: {
      std::lock_guard<std::mutex> lock(mutex_);
      Connection* connection = Find(wsi);
      if (!connection) return 0;
      bytes_received_ += len;
      const char* bytes = static_cast<const char*>(in);
      switch (options_.mode) {
        case Mode::kEcho:
          connection->out.append(bytes, len);
          lws_callback_on_writable(wsi);
          break;
        case Mode::kSink:
          if (options_.keep_received && received_.size() + len <= kMaxKept) received_.append(bytes, len);
          break;
        case Mode::kBridge:
          connection->to_bridge.append(bytes, len);
          if (connection->child) lws_callback_on_writable(connection->child);
          break;
      }
      return 0;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE: {
      uint8_t buffer[LWS_PRE + kChunk];
      size_t chunk;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        Connection* connection = Find(wsi);
        if (!connection) return 0;
        if (connection->closing) {
          lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
          return -1;
        }
        chunk = std::min(kChunk, connection->out.size() - connection->out_offset);
        if (chunk == 0) return 0;
        std::memcpy(buffer + LWS_PRE, connection->out.data() + connection->out_offset, chunk);
        connection->out_offset += chunk;
        if (connection->out_offset == connection->out.size()) {
          connection->out.clear();
          connection->out_offset = 0;
        }
        bytes_sent_ += chunk;
        if (!connection->out.empty()) lws_callback_on_writable(wsi);
      }
      if (lws_write(wsi, buffer + LWS_PRE, chunk, LWS_WRITE_BINARY) < static_cast<int>(chunk)) return -1;
      return 0;
    }
    case LWS_CALLBACK_RAW_RX_FILE: {
      std::lock_guard<std::mutex> lock(mutex_);
      Connection* connection = Find(wsi);
      if (!connection) return -1;
      char buffer[kChunk];
      const ssize_t n = read(connection->bridge_fd, buffer, sizeof(buffer));
      if (n == 0) {
        // The test closed its end: the WebSocket goes too.
        connection->closing = true;
        connection->child = nullptr;
        lws_callback_on_writable(connection->wsi);
        return -1;
      }
      if (n < 0) return errno == EAGAIN ? 0 : -1;
      connection->out.append(buffer, static_cast<size_t>(n));
      lws_callback_on_writable(connection->wsi);
      return 0;
    }
    case LWS_CALLBACK_RAW_WRITEABLE_FILE: {
      std::lock_guard<std::mutex> lock(mutex_);
      Connection* connection = Find(wsi);
      if (!connection || connection->to_bridge.empty()) return 0;
      const ssize_t n = write(connection->bridge_fd, connection->to_bridge.data(), connection->to_bridge.size());
      if (n > 0) connection->to_bridge.erase(0, static_cast<size_t>(n));
      if (n < 0 && errno != EAGAIN) return -1;
      if (!connection->to_bridge.empty()) lws_callback_on_writable(wsi);
      return 0;
    }
    case LWS_CALLBACK_RAW_CLOSE_FILE: {
      std::lock_guard<std::mutex> lock(mutex_);
      if (Connection* connection = Find(wsi)) {
        if (connection->child == wsi) connection->child = nullptr;
      }
      return 0;
    }
    case LWS_CALLBACK_CLOSED: {
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.remove_if([wsi](const std::unique_ptr<Connection>& c) { return c->wsi == wsi; });
      return 0;
    }
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED: {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!commands_pending_) return 0;
      commands_pending_ = false;
      for (auto& connection : connections_)
        if (connection->closing || !connection->out.empty()) lws_callback_on_writable(connection->wsi);
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace brevanto_test
