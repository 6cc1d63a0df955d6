#include "proxyproto/proxy_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "net/socketutil.h"
#include "proxyproto/net/network_manager.h"
#include "proxyproto/proxy_controller.h"
#include "rtc_base/logging.h"
#include "rtc_base/physical_socket_server.h"
#include "socks/socks_proxy_client.h"
#include "socks/socks_proxy_client_socket_wrapper.h"

namespace proxyproto {
namespace {

constexpr int kReadRetryStepMs = 10;

std::string ErrorText(int error) { return std::string(std::strerror(error)) + " (" + std::to_string(error) + ")"; }

bool ParsePort(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  *port = value;
  return value >= 1 && value <= 65535;
}

bool IsHostName(const std::string& host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

uint8_t* Proxy::read_buffer = nullptr;

void Proxy::proxyInitialize() {
  if (!read_buffer) read_buffer = new (std::nothrow) uint8_t[kReadBufferSize];
}

void Proxy::proxyCleanup() {
  delete[] read_buffer;
  read_buffer = nullptr;
}

uint8_t* Proxy::ReadBuffer() {
  proxyInitialize();
  return read_buffer;
}

ProxySocket::~ProxySocket() { CloseSocket(); }

uint64_t ProxySocket::createSockKey(uint16_t a, uint16_t b) {
  const int32_t shifted = static_cast<int32_t>(static_cast<uint32_t>(b) << 16);
  return static_cast<uint64_t>(static_cast<int64_t>(shifted)) | a;
}

bool ProxySocket::isCloseError(int error) {
  switch (error) {
    case EBADF:
    case EXDEV:
    case EINVAL:
    case EPIPE:
    case ENOTSOCK:
    case EADDRNOTAVAIL:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return true;
    default:
      return false;
  }
}

bool ProxySocket::isTemporaryError(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS || error == ENOBUFS || error == EHOSTUNREACH;
}

bool ProxySocket::ParseProxyUrl(const std::string& url, rtc::SocketAddress* address) {
  std::string rest = url;
  const size_t scheme = rest.find("://");
  if (scheme != std::string::npos) rest.erase(0, scheme + 3);
  int port = 0;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    rtc::IPAddress ip;
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':' ||
        !rtc::IPFromString(rest.substr(1, close - 1), &ip) || ip.family() != AF_INET6 ||
        !ParsePort(rest.substr(close + 2), &port))
      return false;
    *address = rtc::SocketAddress(ip, port);
    return true;
  }
  const size_t colon = rest.find(':');
  if (colon == std::string::npos) return false;
  const std::string host = rest.substr(0, colon);
  if (!IsHostName(host) || !ParsePort(rest.substr(colon + 1), &port)) return false;
  *address = rtc::SocketAddress(host, port);
  return true;
}

bool ProxySocket::SplitCredentials(const std::string& text, std::string* user, std::string* password) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  *user = text.substr(0, colon);
  *password = text.substr(colon + 1);
  return true;
}

bool ProxySocket::CreateSocket(const rtc::SocketAddress& destination, int family, int type, int protocol) {
  const brevanto::NetworkData best = net::GetBestNetwork(destination, false);
  if (best.ip.family() == AF_UNSPEC || best.ip.family() != family) {
    RTC_LOG(LS_ERROR) << "Failed to get best network for " << destination.ToSensitiveString();
    return false;
  }
  network = best;
  if (!network.proxyUrl.empty()) return CreateSocksSocket(network, destination, family, type, protocol);
  return CreateLocalSocket(network, destination, family, type, protocol);
}

bool ProxySocket::CreateSocksSocket(const brevanto::NetworkData& record, const rtc::SocketAddress& destination,
                                    int family, int, int protocol) {
  socks::SocksProxyClient::Options options;
  std::string user;
  std::string password;
  // Neither text is logged: the address may carry a name, the credentials a password.
  if (!ParseProxyUrl(record.proxyUrl, &options.proxyAddress)) {
    RTC_LOG(LS_ERROR) << "Invalid proxy url";
    return false;
  }
  if (!SplitCredentials(record.proxyCredentials, &user, &password)) {
    RTC_LOG(LS_ERROR) << "Invalid proxy credentials";
    return false;
  }
  options.network = record;
  options.credentials = [user, password] { return std::make_pair(user, password); };
  options.destination = destination;
  options.protocol = protocol;
  auto client = std::make_unique<socks::SocksProxyClient>(rtc::Thread::Current(), family, std::move(options));
  socket = std::make_unique<socks::SocksProxyClientSocketWrapper>(std::move(client));
  Connect(socket.get());
  return true;
}

bool ProxySocket::CreateLocalSocket(const brevanto::NetworkData& record, const rtc::SocketAddress&, int family,
                                    int type, int protocol) {
  rtc::Thread* thread = rtc::Thread::Current();
  auto* server = thread ? dynamic_cast<rtc::PhysicalSocketServer*>(thread->socketserver()) : nullptr;
  if (!server) {
    RTC_LOG(LS_ERROR) << "Failed to get PhysicalSocketServer";
    return false;
  }
  std::unique_ptr<rtc::Socket> opened;
  if (type == SOCK_RAW) {
    // A raw ICMP socket (needs CAP_NET_RAW): a ping socket would replace the echo
    // identifier, which the ICMP proxy matches its replies by.
    const int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd >= 0) opened.reset(server->WrapSocket(fd));
  } else {
    opened.reset(server->CreateSocket(family, type));
  }
  if (!opened) {
    RTC_LOG(LS_ERROR) << "Failed to create socket: " << ErrorText(errno);
    return false;
  }
  rtc::SocketAddress local(record.ip, 0);
  if (record.scopeId != 0) local.SetScopeID(static_cast<int>(record.scopeId));
  int error = 0;
  if (opened->Bind(local) < 0) {
    error = opened->GetError() ? opened->GetError() : errno;
  } else {
    errno = 0;
    // A record without an interface name fails here without a system error.
    if (!brevanto::NetworkDataBind(record, opened->GetDescriptor()) ||
        !brevanto::ApplyEngineSocketMark(opened->GetDescriptor()))
      error = errno ? errno : ENODEV;
  }
  if (error != 0) {
    RTC_LOG(LS_ERROR) << "Failed to bind socket to " << record.ip.ToString() << ", " << record.guid << ": "
                      << ErrorText(error);
    return false;
  }
  socket = std::move(opened);
  Connect(socket.get());
  return true;
}

void ProxySocket::Connect(rtc::Socket* s) {
  s->SignalReadEvent.connect(this, &ProxySocket::OnPrivateReadEvent);
  s->SignalWriteEvent.connect(this, &ProxySocket::OnPrivateWriteEvent);
  s->SignalConnectEvent.connect(this, &ProxySocket::OnPrivateConnectEvent);
  s->SignalCloseEvent.connect(this, &ProxySocket::OnPrivateCloseEvent);
}

bool ProxySocket::isOpen() {
  if (!socket) return false;
  const rtc::Socket::ConnState state = socket->GetState();
  return state == rtc::Socket::CS_CONNECTING || state == rtc::Socket::CS_CONNECTED;
}

int ProxySocket::getFds() { return socket ? socket->GetDescriptor() : -1; }

void ProxySocket::closeProxy(bool) { CloseSocket(); }

void ProxySocket::CloseSocket() {
  if (!socket) return;
  closedFd = socket->GetDescriptor();
  socket->Close();
  socket.reset();
  if (rtc::Thread* thread = rtc::Thread::Current()) thread->Clear(this);
}

void ProxySocket::ScheduleClose() {
  if (rtc::Thread* thread = rtc::Thread::Current()) thread->Post(RTC_FROM_HERE, this, MSG_CLOSE);
}

void ProxySocket::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_CLOSE:
      closeProxy(true);
      // Last: the callback may destroy this socket.
      if (onCloseCallback) onCloseCallback(this);
      return;
    case MSG_READ_RETRY:
      if (socket) OnReadEvent(socket.get());
      return;
    default:
      RTC_LOG(LS_ERROR) << "Proxy socket got unknown message type " << msg->message_id;
  }
}

void ProxySocket::RetryReadEvent() {
  rtc::Thread* thread = rtc::Thread::Current();
  if (!thread) return;
  if (readRetryCount <= 0) {
    thread->Post(RTC_FROM_HERE, this, MSG_READ_RETRY);
  } else {
    thread->PostDelayed(RTC_FROM_HERE, readRetryCount * kReadRetryStepMs, this, MSG_READ_RETRY);
  }
  ++readRetryCount;
}

void ProxySocket::HandledReadEvent() {
  if (readRetryCount <= 0) return;
  readRetryCount = 0;
  if (rtc::Thread* thread = rtc::Thread::Current()) thread->Clear(this, MSG_READ_RETRY);
}

void ProxySocket::SetReadsEnabled(bool enabled) {
  if (!socket) return;
  socket->SetReadsEnabled(enabled);
  // Data that came while reads were off gets read now.
  if (enabled) RetryReadEvent();
}

void ProxySocket::SignalOutboundBandwidthTracking(size_t bytes) {
  if (std::shared_ptr<ProxyController> controller = ProxyController::GetInstance(false))
    controller->ReportOutgoingBytes(network.guid, static_cast<uint32_t>(bytes));
}

void ProxySocket::SignalInboundBandwidthTracking(size_t bytes) {
  if (std::shared_ptr<ProxyController> controller = ProxyController::GetInstance(false))
    controller->ReportIncomingBytes(network.guid, static_cast<uint32_t>(bytes));
}

void ProxySocket::OnPrivateReadEvent(rtc::Socket* s) {
  if (s) OnReadEvent(s);
}
void ProxySocket::OnPrivateWriteEvent(rtc::Socket* s) {
  if (s) OnWriteEvent(s);
}
void ProxySocket::OnPrivateConnectEvent(rtc::Socket* s) {
  if (s) OnConnectEvent(s);
}
void ProxySocket::OnPrivateCloseEvent(rtc::Socket* s, int error) {
  if (s) OnCloseEvent(s, error);
}

}  // namespace proxyproto
