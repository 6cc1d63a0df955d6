#include "proxyproto/tcp_proxy_socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "base/packet.h"
#include "packetfiltering/packetmangling.h"
#include "proxyproto/proxy_controller.h"
#include "proxyproto/tcp_proxy.h"
#include "rtc_base/logging.h"

namespace proxyproto {
namespace {

// Emptied relay buffers kept for the next flow that needs one, so that a busy relay does not
// allocate per stall; idle flows hold none.
constexpr size_t kSpareRelayBuffers = 8;

std::vector<std::unique_ptr<uint8_t[]>>& SpareBuffers() {
  static auto* spares = new std::vector<std::unique_ptr<uint8_t[]>>();
  return *spares;
}

std::unique_ptr<uint8_t[]> TakeRelayBuffer() {
  std::vector<std::unique_ptr<uint8_t[]>>& spares = SpareBuffers();
  if (spares.empty()) return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[TcpProxySocket::kRelayBufferSize]);
  std::unique_ptr<uint8_t[]> buffer = std::move(spares.back());
  spares.pop_back();
  return buffer;
}

void GiveBackRelayBuffer(std::unique_ptr<uint8_t[]> buffer) {
  std::vector<std::unique_ptr<uint8_t[]>>& spares = SpareBuffers();
  if (buffer && spares.size() < kSpareRelayBuffers) spares.push_back(std::move(buffer));
}

bool IsBlocking(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS; }

std::string ErrorText(int error) { return std::strerror(error); }

// One read of `s`: the bytes read, 0 at the orderly end of the stream, -1 when nothing waits,
// -2 on an error (in *error). A system socket is read directly, since its own read reports the
// end of the stream like an empty read; a socket without a descriptor (SOCKS) shows its end with
// its close event.
int ReadSome(rtc::Socket* s, uint8_t* buffer, size_t capacity, int* error) {
  const int fd = s->GetDescriptor();
  if (fd >= 0) {
    ssize_t n;
    do {
      n = ::recv(fd, buffer, capacity, 0);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<int>(n);
    *error = errno;
  } else {
    const int n = s->Recv(buffer, capacity, nullptr);
    if (n > 0) return n;
    *error = s->GetError();
  }
  return IsBlocking(*error) ? -1 : -2;
}

// Sends as much of `n` bytes as `s` takes: the count, or -1 on an error other than a full
// socket. A send is repeated after a partial one, since only a refused send arms the write event.
int SendSome(rtc::Socket* s, const uint8_t* data, size_t n) {
  size_t taken = 0;
  while (taken < n) {
    const int sent = s->Send(data + taken, n - taken);
    if (sent < 0) {
      const int error = s->GetError();
      if (IsBlocking(error) || error == ENOBUFS) break;
      return -1;
    }
    if (sent == 0) break;
    taken += static_cast<size_t>(sent);
  }
  return static_cast<int>(taken);
}

// Closes `s` with a reset rather than a FIN.
void AbortOnClose(rtc::Socket* s) {
  const int fd = s ? s->GetDescriptor() : -1;
  if (fd < 0) return;
  const linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
}

}  // namespace

TcpProxySocket::ConnectCallback TcpProxySocket::onConnectCb_ = nullptr;

TcpProxySocket::TcpProxySocket(const rtc::IPAddress& targetIp, uint16_t targetPort, uint16_t clientPort,
                               uint64_t flowId)
    : targetIp(targetIp), targetPort(targetPort), flowId(flowId) {
  sockKey = createSockKey(clientPort, targetPort);
}

TcpProxySocket::~TcpProxySocket() {
  setDelayedSyn(nullptr);
  if (app_) app_->Close();
}

bool TcpProxySocket::isConnected() const {
  return socket && (connected_ || socket->GetState() == rtc::Socket::CS_CONNECTED);
}

void TcpProxySocket::setDelayedSyn(brevanto::Packet* syn) {
  if (syn) syn->AddRef();
  if (delayedSyn) delayedSyn->Release();
  delayedSyn = syn;
}

void TcpProxySocket::resetDelayedSyn() {
  if (delayedSyn && brevanto::packetfiltering::PacketToTcpRst(delayedSyn))
    TcpProxy::SignalPacketToWrite(delayedSyn->GetPacketPayload(), delayedSyn->GetPayloadLength(), 0, nullptr);
  setDelayedSyn(nullptr);
}

std::string TcpProxySocket::toString() {
  if (!app_) return "TcpProxySocket";
  return "TcpProxySocket " + targetIp.ToString() + ":" + std::to_string(targetPort);
}

bool TcpProxySocket::connectProxy() {
  const rtc::SocketAddress target(targetIp, targetPort);
  if (!OpenUpstream(target)) {
    RTC_LOG(LS_ERROR) << "Failed to create TCP proxy socket to " << toString();
    return false;
  }
  // Nothing is read from the server before the application side is there to take it.
  upstreamReads_ = true;
  SetSideReads(socket.get(), &upstreamReads_, false);
  if (network.proxyUrl.empty()) {
    if (socket->Connect(target) < 0 && socket->GetError() != EINPROGRESS) {
      const int error = socket->GetError();
      RTC_LOG(LS_ERROR) << "Failed to connect tcp proxy socket to " << toString() << ", " << ErrorText(error) << "("
                        << error << ")";
      closeProxy(true);
      errno = error;
      return false;
    }
  }
  if (std::shared_ptr<ProxyController> controller = ProxyController::GetInstance(false))
    controller->ReportTCPProxyConnectAttempt(network.guid);
  rtc::Thread* thread = rtc::Thread::Current();
  thread->PostDelayed(RTC_FROM_HERE, kConnectTimeoutMs, this, MSG_CONNECT_TIMEOUT);
  // A connect that completed on the spot raises no event.
  if (isConnected()) thread->Post(RTC_FROM_HERE, this, MSG_CONNECTED);
  return true;
}

bool TcpProxySocket::OpenUpstream(const rtc::SocketAddress& target) {
  return CreateSocket(target, targetIp.family(), SOCK_STREAM, IPPROTO_TCP);
}

void TcpProxySocket::OnConnectEvent(rtc::Socket*) {
  connected_ = true;
  if (onConnectCb_) onConnectCb_(this, delayedSyn);
  setDelayedSyn(nullptr);
  UpdateReads();
  if (std::shared_ptr<ProxyController> controller = ProxyController::GetInstance(false))
    controller->ReportTCPProxyConnectSuccess(network.guid);
}

void TcpProxySocket::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_CONNECT_TIMEOUT:
      if (isConnected()) return;
      RTC_LOG(LS_WARNING) << "TCP proxy connect did not complete within " << kConnectTimeoutMs << " ms, resetting "
                          << toString();
      // The held SYN goes unanswered: the application's next repeat starts a new attempt.
      setDelayedSyn(nullptr);
      resetOnClose = true;
      ending_ = true;
      ScheduleClose();
      return;
    case MSG_CONNECTED:
      if (!connected_ && isConnected()) OnConnectEvent(socket.get());
      return;
    case MSG_DRAIN_APP:
      Relay(up_);
      return;
    default:
      ProxySocket::OnMessage(msg);
  }
}

void TcpProxySocket::setApplicationSocket(std::unique_ptr<rtc::Socket> app) {
  if (app_ || !app) return;
  app_ = std::move(app);
  app_->SignalReadEvent.connect(this, &TcpProxySocket::OnAppRead);
  app_->SignalWriteEvent.connect(this, &TcpProxySocket::OnAppWrite);
  app_->SignalCloseEvent.connect(this, &TcpProxySocket::OnAppClose);
  appReads_ = true;
  SetSideReads(app_.get(), &appReads_, false);
  // Bytes the server sent before the link are read now.
  UpdateReads();
}

void TcpProxySocket::setFlowReadsEnabled(bool enabled) {
  flowReadsEnabled_ = enabled;
  UpdateReads();
}

void TcpProxySocket::SetSideReads(rtc::Socket* side, bool* current, bool wanted) {
  if (!side || *current == wanted) return;
  *current = wanted;
  side->SetReadsEnabled(wanted);
}

void TcpProxySocket::UpdateReads() {
  const bool relaying = app_ && isConnected() && !ending_;
  SetSideReads(socket.get(), &upstreamReads_,
               relaying && flowReadsEnabled_ && !down_.ended && !down_.done && down_.length == 0);
  SetSideReads(app_.get(), &appReads_, relaying && !up_.ended && !up_.done && up_.length == 0);
}

void TcpProxySocket::OnReadEvent(rtc::Socket*) { Relay(down_); }

void TcpProxySocket::OnAppRead(rtc::Socket*) { Relay(up_); }

void TcpProxySocket::OnWriteEvent(rtc::Socket*) { Flush(up_); }

void TcpProxySocket::OnAppWrite(rtc::Socket*) { Flush(down_); }

void TcpProxySocket::Relay(Direction& d) {
  rtc::Socket* from = source(d);
  if (ending_ || !from || !sink(d) || !isConnected() || d.ended || d.length > 0) return;
  idle = false;
  HandledReadEvent();
  uint8_t* buffer = Proxy::ReadBuffer();
  if (!buffer) {
    ResetFlow("Failed to allocate read buffer");
    return;
  }
  int error = 0;
  const int n = ReadSome(from, buffer, Proxy::kReadBufferSize, &error);
  if (n == -1) {
    // A closed source has nothing left once it has nothing waiting.
    if (d.drain) SourceEnded(d);
    return;
  }
  if (n == -2) {
    const std::string line =
        "Error during recv on sock " + std::to_string(from->GetDescriptor()) + ", " + ErrorText(error) + " (" +
        std::to_string(error) + ")";
    if (isCloseError(error)) {
      ResetFlow(line + ".. Closing Proxy");
    } else {
      RTC_LOG(LS_ERROR) << line;
    }
    return;
  }
  if (n == 0) {
    SourceEnded(d);
    return;
  }
  if (!upward(d)) SignalInboundBandwidthTracking(static_cast<size_t>(n));
  if (Forward(d, buffer, static_cast<size_t>(n))) ContinueDrain(d);
}

void TcpProxySocket::ContinueDrain(Direction& d) {
  if (!d.drain || d.ended || d.length > 0 || ending_) return;
  if (upward(d)) {
    rtc::Thread::Current()->Post(RTC_FROM_HERE, this, MSG_DRAIN_APP);
  } else {
    RetryReadEvent();
  }
}

void TcpProxySocket::SourceClosed(Direction& d) {
  // A system socket reports its close even with bytes still waiting, and then no more reads:
  // those bytes are read without events. Other sockets report it after their last byte.
  rtc::Socket* from = source(d);
  if (from && from->GetDescriptor() >= 0 && !d.ended) {
    d.drain = true;
    ContinueDrain(d);
  } else {
    SourceEnded(d);
  }
}

int64_t TcpProxySocket::sendData(const uint8_t* data, size_t length) {
  if (!socket || socket->GetState() == rtc::Socket::CS_CLOSED) return -2;
  idle = false;
  if (!isConnected()) return Append(up_, data, length) ? static_cast<int64_t>(length) : -1;
  if (up_.length > 0) {
    Flush(up_);
    if (ending_) return -2;
    if (up_.length > 0) return Append(up_, data, length) ? static_cast<int64_t>(length) : -1;
  }
  return Forward(up_, data, length) ? static_cast<int64_t>(length) : -2;
}

bool TcpProxySocket::Forward(Direction& d, const uint8_t* data, size_t n) {
  rtc::Socket* to = sink(d);
  const int sent = SendSome(to, data, n);
  if (sent < 0) {
    SendFailed(to);
    return false;
  }
  CountSent(d, static_cast<size_t>(sent));
  if (static_cast<size_t>(sent) < n) {
    if (!Append(d, data + sent, n - static_cast<size_t>(sent))) {
      ResetFlow("No memory to hold " + std::to_string(n - static_cast<size_t>(sent)) +
                " relayed bytes, resetting " + toString());
      return false;
    }
    UpdateReads();
  }
  return true;
}

bool TcpProxySocket::Append(Direction& d, const uint8_t* data, size_t n) {
  if (d.length + n > kRelayBufferSize) return false;
  if (!d.buffer) {
    d.buffer = TakeRelayBuffer();
    if (!d.buffer) return false;
    d.head = 0;
  }
  if (d.head + d.length + n > kRelayBufferSize) {
    std::memmove(d.buffer.get(), d.buffer.get() + d.head, d.length);
    d.head = 0;
  }
  std::memcpy(d.buffer.get() + d.head + d.length, data, n);
  d.length += n;
  return true;
}

void TcpProxySocket::Flush(Direction& d) {
  rtc::Socket* to = sink(d);
  if (ending_ || !to || d.length == 0 || !isConnected()) return;
  const int sent = SendSome(to, d.buffer.get() + d.head, d.length);
  if (sent < 0) {
    SendFailed(to);
    return;
  }
  CountSent(d, static_cast<size_t>(sent));
  d.head += static_cast<size_t>(sent);
  d.length -= static_cast<size_t>(sent);
  if (d.length > 0) return;
  GiveBackRelayBuffer(std::move(d.buffer));
  d.head = 0;
  if (d.ended) PassEnd(d);
  if (ending_) return;
  UpdateReads();
  ContinueDrain(d);
  if (upward(d) && flowId != 0) TcpProxy::SignalReadyToSend(flowId);
}

void TcpProxySocket::SendFailed(rtc::Socket* to) {
  const int error = to->GetError();
  ResetFlow("Send error on sock " + std::to_string(to->GetDescriptor()) + ", " + ErrorText(error) + " (" +
            std::to_string(error) + ")... Closing Proxy");
}

void TcpProxySocket::CountSent(const Direction& d, size_t n) {
  if (upward(d) && n > 0) SignalOutboundBandwidthTracking(n);
}

void TcpProxySocket::SourceEnded(Direction& d) {
  if (d.ended) return;
  d.ended = true;
  UpdateReads();
  if (d.length == 0) PassEnd(d);
}

void TcpProxySocket::PassEnd(Direction& d) {
  if (d.done) return;
  d.done = true;
  // A SOCKS connection cannot be half-closed: its server learns of the end when the flow ends.
  rtc::Socket* to = sink(d);
  if (to && to->GetDescriptor() >= 0) ::shutdown(to->GetDescriptor(), SHUT_WR);
  CheckFinished();
}

void TcpProxySocket::SinkGone(Direction& d) {
  if (d.done) return;
  if (d.length > 0) {
    ResetFlow("Peer closed with " + std::to_string(d.length) + " bytes still for it, resetting " + toString());
    return;
  }
  d.done = true;
  UpdateReads();
  CheckFinished();
}

void TcpProxySocket::CheckFinished() {
  if (ending_ || !up_.done || !down_.done) return;
  ending_ = true;
  UpdateReads();
  ScheduleClose();
}

void TcpProxySocket::ResetFlow(const std::string& reason) {
  if (ending_) return;
  RTC_LOG(LS_ERROR) << reason;
  resetOnClose = true;
  ending_ = true;
  UpdateReads();
  ScheduleClose();
}

void TcpProxySocket::OnCloseEvent(rtc::Socket*, int error) {
  if (ending_) return;
  if (!isLinked() || !connected_) {
    // Refused or unreachable before the flow was linked: the application hears of it at once.
    if (socket && socket->GetState() == rtc::Socket::CS_CLOSED && error != 0 && delayedSyn) resetDelayedSyn();
    ending_ = true;
    ScheduleClose();
    return;
  }
  if (error != 0) {
    ResetFlow("Upstream connection of " + toString() + " failed: " + ErrorText(error) + " (" +
              std::to_string(error) + ")");
    return;
  }
  // The server's end: nothing more can go to it, and what it sent is still read.
  SinkGone(up_);
  SourceClosed(down_);
}

void TcpProxySocket::OnAppClose(rtc::Socket*, int error) {
  if (ending_) return;
  if (error != 0) {
    ResetFlow("Application connection of " + toString() + " failed: " + ErrorText(error) + " (" +
              std::to_string(error) + ")");
    return;
  }
  SinkGone(down_);
  SourceClosed(up_);
}

void TcpProxySocket::closeProxy(bool closeStack) {
  if (resetOnClose) AbortOnClose(socket.get());
  ProxySocket::closeProxy(closeStack);
  for (Direction* d : {&up_, &down_}) {
    d->length = 0;
    d->head = 0;
    GiveBackRelayBuffer(std::move(d->buffer));
  }
  if (app_) {
    if (closeStack && resetOnClose) AbortOnClose(app_.get());
    app_->Close();
    app_.reset();
  }
  ending_ = true;
  if (flowId != 0) TcpProxy::SignalFlowClosed(flowId);
}

}  // namespace proxyproto
