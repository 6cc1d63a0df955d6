#include "socks/socks_proxy_client.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <iterator>

#include "net/socketutil.h"
#include "rtc_base/async_tcp_socket.h"
#include "rtc_base/async_udp_socket.h"
#include "rtc_base/logging.h"
#include "rtc_base/socket.h"

namespace socks {
namespace {

enum : uint32_t {
  MSG_CLOSED = 1,     // raise SignalClosed with the failure's error
  MSG_CONNECTED = 2,  // the control connection was up at once
};

rtc::SocketAddress AnyAddress(int family) {
  return rtc::SocketAddress(family == AF_INET ? "0.0.0.0" : "::", 0);
}

// An error number for a failed socket call: the socket's own, else a generic one.
int ErrorOf(const rtc::Socket& socket) { return socket.GetError() != 0 ? socket.GetError() : EIO; }

}  // namespace

struct SocksProxyClient::OpenTexts {
  const char* create;
  const char* bind;
  const char* bindInterface;
  const char* connect;
  bool withAddresses;  // the bind and connect lines name the addresses
};

SocksProxyClient::SocksProxyClient(rtc::Thread* thread, int family, Options options)
    : thread_(thread),
      network_(std::move(options.network)),
      credentials_(std::move(options.credentials)),
      proxyAddress_(options.proxyAddress),
      destination_(options.destination),
      protocol_(options.protocol) {
  start(family);
}

SocksProxyClient::~SocksProxyClient() {
  *alive_ = false;
  // Closing here raises nothing: the subscriptions go first.
  if (control_) control_->UnsubscribeCloseEvent(this);
  if (relay_) relay_->UnsubscribeCloseEvent(this);
}

void SocksProxyClient::start(int family) {
  if (credentials_) {
    userPassword_ = credentials_();
    if (userPassword_.first.size() > MAX_CREDENTIAL_LENGTH || userPassword_.second.size() > MAX_CREDENTIAL_LENGTH) {
      RTC_LOG(LS_ERROR) << "Invalid proxy credentials";
      Fail(EINVAL);
      return;
    }
  }
  static const OpenTexts kControlTexts = {"socks listen socket failed to create", "socks listen socket failed to bind",
                                          "socks listen socket failed to bind to interface",
                                          "socks connect socket failed to connect", false};
  int error = 0;
  rtc::Socket* socket = OpenSocket(family, SOCK_STREAM, proxyAddress_, kControlTexts, &error);
  if (!socket) {
    Fail(error);
    return;
  }
  const bool connected = socket->GetState() == rtc::Socket::CS_CONNECTED;
  control_ = std::make_unique<rtc::AsyncTCPSocket>(socket, false);
  control_->SignalConnect.connect(this, &SocksProxyClient::OnProxyConnect);
  control_->SignalReadPacket.connect(this, &SocksProxyClient::OnProxyRead);
  control_->SignalReadyToSend.connect(this, &SocksProxyClient::OnSocketReadyToSend);
  control_->SubscribeCloseEvent(this, [this](rtc::AsyncPacketSocket*, int error) { OnProxyClose(error); });
  if (connected) thread_->Post(RTC_FROM_HERE, this, MSG_CONNECTED);
}

rtc::Socket* SocksProxyClient::OpenSocket(int family, int type, const rtc::SocketAddress& remote,
                                          const OpenTexts& texts, int* error) {
  std::unique_ptr<rtc::Socket> socket(thread_->socketserver()->CreateSocket(family, type));
  if (!socket) {
    RTC_LOG(LS_ERROR) << texts.create;
    *error = EAFNOSUPPORT;
    return nullptr;
  }
  socket->SetOption(rtc::Socket::OPT_REUSEADDR, 1);
  brevanto::ApplyEngineSocketMark(socket->GetDescriptor());

  rtc::SocketAddress local = AnyAddress(family);
  if (network_.ip.family() != AF_UNSPEC) {
    local = rtc::SocketAddress(network_.ip, 0);
    local.SetScopeID(static_cast<int>(network_.scopeId));
  }
  if (socket->Bind(local) != 0) {
    if (texts.withAddresses) {
      RTC_LOG(LS_ERROR) << texts.bind << local.ToSensitiveString();
    } else {
      RTC_LOG(LS_ERROR) << texts.bind;
    }
    *error = ErrorOf(*socket);
    return nullptr;
  }
  if (!network_.description.empty() && !brevanto::NetworkDataBind(network_, socket->GetDescriptor())) {
    RTC_LOG(LS_ERROR) << texts.bindInterface;
    *error = ENODEV;
    return nullptr;
  }
  if (socket->Connect(remote) != 0) {
    if (texts.withAddresses) {
      RTC_LOG(LS_ERROR) << texts.connect << remote.ToSensitiveString();
    } else {
      RTC_LOG(LS_ERROR) << texts.connect;
    }
    *error = ErrorOf(*socket);
    return nullptr;
  }
  return socket.release();
}

void SocksProxyClient::OnMessage(rtc::Message* msg) {
  if (msg->message_id == MSG_CLOSED) {
    RaiseClosed(error_);
  } else if (msg->message_id == MSG_CONNECTED && control_ && !failed_) {
    OnProxyConnect(control_.get());
  }
}

void SocksProxyClient::OnProxyConnect(rtc::AsyncPacketSocket*) {
  RTC_LOG(LS_INFO) << "OnProxyConnect";
  sendGreeting();
}

void SocksProxyClient::sendGreeting() {
  if (!control_) {
    RTC_LOG(LS_ERROR) << "no socket";
    return;
  }
  packet_.clear();
  packet_.put(SOCKS_VERSION);
  packet_.put(1);
  packet_.put(credentials_ ? METHOD_USER_PASSWORD : METHOD_NO_AUTH);
  packet_.send(control_.get());
  state_ = State::WaitMethod;
}

void SocksProxyClient::sendAuth() {
  packet_.clear();
  packet_.put(AUTH_VERSION);
  packet_.put(static_cast<uint8_t>(userPassword_.first.size()));
  packet_.append(userPassword_.first.data(), userPassword_.first.size());
  packet_.put(static_cast<uint8_t>(userPassword_.second.size()));
  packet_.append(userPassword_.second.data(), userPassword_.second.size());
  packet_.send(control_.get());
  state_ = State::WaitAuth;
}

void SocksProxyClient::sendRequest() {
  uint8_t command;
  switch (protocol_) {
    case IPPROTO_TCP:
      command = CMD_CONNECT;
      break;
    case IPPROTO_UDP:
      command = CMD_UDP_ASSOCIATE;
      break;
    case IPPROTO_ICMP:
    case IPPROTO_ICMPV6:
      command = CMD_ICMP_ASSOCIATE;
      break;
    default:
      RTC_LOG(LS_ERROR) << "invalid protocol " << destination_.ToSensitiveString();
      Fail(EPROTONOSUPPORT);
      return;
  }
  const int family = destination_.family();
  if (family != AF_INET && family != AF_INET6) {
    RTC_LOG(LS_ERROR) << "invalid address family " << family;
    Fail(EAFNOSUPPORT);
    return;
  }
  packet_.clear();
  packet_.put(SOCKS_VERSION);
  packet_.put(command);
  packet_.put(0);
  packet_.putAddress(destination_);
  packet_.send(control_.get());
  state_ = State::WaitConnect;
}

void SocksProxyClient::OnProxyRead(rtc::AsyncPacketSocket*, const char* data, size_t size,
                                   const rtc::SocketAddress& remote, const int64_t&) {
  if (failed_) return;
  if (state_ == State::Ready) {
    // For relayed flows the connection only keeps the association alive.
    if (isStream()) SignalReadData(data, size, remote);
    return;
  }
  handshake_.insert(handshake_.end(), data, data + size);
  HandleReplies();
}

void SocksProxyClient::HandleReplies() {
  // Each pass takes one whole reply; WaitConnect ends the loop.
  while (!failed_ && !handshake_.empty()) {
    const ReplyVerdict verdict = JudgeReply(state_, handshake_.data(), handshake_.size(), bool(credentials_));
    if (verdict.kind == ReplyVerdict::kNeedMore) return;
    if (verdict.kind == ReplyVerdict::kRefuse) {
      if (verdict.value >= 0) {
        RTC_LOG(LS_ERROR) << verdict.reason << verdict.value;
      } else {
        RTC_LOG(LS_ERROR) << verdict.reason;
      }
      Fail(verdict.error);
      return;
    }
    handshake_.erase(handshake_.begin(), handshake_.begin() + static_cast<std::ptrdiff_t>(verdict.length));
    switch (state_) {
      case State::WaitMethod:
        if (verdict.method == METHOD_USER_PASSWORD) {
          sendAuth();
        } else {
          sendRequest();
        }
        break;
      case State::WaitAuth:
        sendRequest();
        break;
      case State::WaitConnect:
        RTC_LOG(LS_INFO) << "connection request granted";
        if (isStream()) {
          std::vector<uint8_t> payload;
          payload.swap(handshake_);
          std::shared_ptr<bool> alive = alive_;
          BecomeReady();
          // Bytes after the reply are the start of the stream.
          if (*alive && !failed_ && !payload.empty()) {
            SignalReadData(reinterpret_cast<const char*>(payload.data()), payload.size(), control_->GetRemoteAddress());
          }
          return;
        }
        // The connection carries nothing more of this flow; the owner may go with the
        // connect event, so nothing is touched after it.
        handshake_.clear();
        state_ = State::WaitRelay;
        connectToUDPRelay(verdict.bound);
        return;
      case State::WaitRelay:
      case State::Ready:
        break;
    }
  }
}

void SocksProxyClient::connectToUDPRelay(const rtc::SocketAddress& bound) {
  // A server bound to every address names none: its relay is at the address we reached it on.
  rtc::SocketAddress relay = bound;
  if (relay.ipaddr().family() != AF_UNSPEC && rtc::IPIsAny(relay.ipaddr())) relay.SetIP(proxyAddress_.ipaddr());
  static const OpenTexts kRelayTexts = {"Failed to create UDP relay socket", "UDP relay socket failed to bind to ",
                                        "UDP relay socket failed to bind to interface",
                                        "UDP relay socket failed to connect to ", true};
  int error = 0;
  rtc::Socket* socket = OpenSocket(relay.family(), SOCK_DGRAM, relay, kRelayTexts, &error);
  if (!socket) {
    Fail(error);
    return;
  }
  relay_ = std::make_unique<rtc::AsyncUDPSocket>(socket);
  relay_->SignalReadPacket.connect(this, &SocksProxyClient::OnUDPRelayRead);
  relay_->SignalReadyToSend.connect(this, &SocksProxyClient::OnSocketReadyToSend);
  relay_->SubscribeCloseEvent(this, [this](rtc::AsyncPacketSocket*, int error) { OnUDPRelayClose(error); });
  if (!receiving_) relay_->SetReadsEnabled(false);
  BecomeReady();
}

void SocksProxyClient::BecomeReady() {
  state_ = State::Ready;
  std::shared_ptr<bool> alive = alive_;
  SignalConnected();
  if (*alive && !failed_) sendCachedData();
}

void SocksProxyClient::OnUDPRelayRead(rtc::AsyncPacketSocket*, const char* data, size_t size,
                                      const rtc::SocketAddress&, const int64_t&) {
  const RelayDatagram datagram = ParseRelayDatagram(reinterpret_cast<const uint8_t*>(data), size);
  switch (datagram.kind) {
    case RelayDatagram::kTooShort:
      RTC_LOG(LS_ERROR) << "invalid udp packet";
      return;
    case RelayDatagram::kReserved:
      RTC_LOG(LS_ERROR) << "invalid udp reserved " << static_cast<int>(static_cast<uint8_t>(data[0]));
      return;
    case RelayDatagram::kFragment:
    case RelayDatagram::kUnreadable:
      return;
    case RelayDatagram::kOk:
      break;
  }
  if (control_ && !failed_) {
    SignalReadData(reinterpret_cast<const char*>(datagram.payload), datagram.length, datagram.source);
  }
}

void SocksProxyClient::OnProxyClose(int error) {
  RTC_LOG(LS_INFO) << "OnProxyClose " << error;
  control_->UnsubscribeCloseEvent(this);
  if (!handshake_.empty() && state_ != State::Ready) {
    // The server left in the middle of a reply.
    static constexpr const char* kIncomplete[] = {"invalid greeting packet", "invalid auth packet",
                                                  "invalid connect packet"};
    const size_t index = static_cast<size_t>(state_);
    if (index < std::size(kIncomplete)) RTC_LOG(LS_ERROR) << kIncomplete[index];
  }
  if (relay_) relay_->Close();
  failed_ = true;
  RaiseClosed(error);
}

void SocksProxyClient::OnUDPRelayClose(int error) {
  RTC_LOG(LS_INFO) << "OnUDPRelayClose " << error;
  relay_->UnsubscribeCloseEvent(this);
  Fail(error != 0 ? error : ECONNRESET);
}

void SocksProxyClient::OnSocketReadyToSend(rtc::AsyncPacketSocket*) {
  if (state_ == State::Ready && !failed_) SignalReadyToSend();
}

void SocksProxyClient::SetReceiving(bool enabled) {
  receiving_ = enabled;
  rtc::AsyncPacketSocket* source = isStream() ? control_.get() : relay_.get();
  if (source) source->SetReadsEnabled(enabled);
}

int SocksProxyClient::sendData(const void* data, size_t length) { return sendDataTo(data, length, destination_); }

int SocksProxyClient::sendDataTo(const void* data, size_t length, const rtc::SocketAddress& address) {
  if (state_ != State::Ready || failed_) {
    if (failed_) {
      error_ = ENOTCONN;
      return -1;
    }
    if (length > kMaxHeldBytes - bufferedBytes_) {
      error_ = ENOBUFS;
      return -1;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // A stream is held as one piece, so that it goes out in a single send.
    if (isStream() && !bufferedData_.empty()) {
      bufferedData_.back().bytes.insert(bufferedData_.back().bytes.end(), bytes, bytes + length);
    } else {
      bufferedData_.push_back(BufferedData{std::vector<uint8_t>(bytes, bytes + length), address});
    }
    bufferedBytes_ += length;
    error_ = EINPROGRESS;
    return -1;
  }
  sendCachedData();
  return send(data, length, address);
}

int SocksProxyClient::send(const void* data, size_t length, const rtc::SocketAddress& address) {
  switch (protocol_) {
    case IPPROTO_TCP: {
      if (!control_) {
        RTC_LOG(LS_ERROR) << "no socket";
        error_ = ENOTCONN;
        return -1;
      }
      const int sent = control_->Send(data, length, rtc::PacketOptions());
      if (sent < 0) error_ = control_->GetError();
      return sent;
    }
    case IPPROTO_UDP:
    case IPPROTO_ICMP:
    case IPPROTO_ICMPV6: {
      if (!relay_) {
        RTC_LOG(LS_ERROR) << "no socket";
        error_ = ENOTCONN;
        return -1;
      }
      packet_.clear();
      const uint8_t header[3] = {0, 0, 0};  // reserved, reserved, fragment
      if (!packet_.append(header, sizeof(header)) || !packet_.putAddress(address) || !packet_.append(data, length)) {
        if (!oversizeLogged_) {
          RTC_LOG(LS_ERROR) << "datagram of " << length << " bytes does not fit a relay datagram";
          oversizeLogged_ = true;
        }
        packet_.clear();
        error_ = EMSGSIZE;
        return -1;
      }
      if (packet_.send(relay_.get()) < 0) {
        error_ = relay_->GetError();
        return -1;
      }
      return static_cast<int>(length);
    }
    default:
      RTC_LOG(LS_ERROR) << "invalid protocol " << destination_.ToSensitiveString();
      error_ = EPROTONOSUPPORT;
      return -1;
  }
}

void SocksProxyClient::sendCachedData() {
  if (bufferedData_.empty()) return;
  std::vector<BufferedData> held;
  held.swap(bufferedData_);
  bufferedBytes_ = 0;
  for (const BufferedData& data : held) send(data.bytes.data(), data.bytes.size(), data.address);
}

void SocksProxyClient::Fail(int error) {
  if (failed_) return;
  failed_ = true;
  error_ = error;
  if (control_) {
    control_->UnsubscribeCloseEvent(this);
    control_->Close();
  }
  if (relay_) {
    relay_->UnsubscribeCloseEvent(this);
    relay_->Close();
  }
  bufferedData_.clear();
  bufferedBytes_ = 0;
  thread_->Post(RTC_FROM_HERE, this, MSG_CLOSED);
}

void SocksProxyClient::RaiseClosed(int error) {
  if (closed_) return;
  closed_ = true;
  SignalClosed(error);
}

}  // namespace socks
