/*
 * Serves one SOCKS5 client over loopback from socket signals on the given thread, with no thread
 * of its own. Control bytes gather in `pending_`, and Consume takes whole messages off its front,
 * moving `stage_` from greeting through optional authentication and request to stream. Answers go
 * through Reply, which picks scripted or computed bytes, then SendControl and Flush, with `out_`
 * keeping what the socket has not taken. UDP datagrams take a separate path through the relay
 * socket and leave the control stages alone. No outward connection is opened: stream bytes and
 * datagrams end here or are echoed.
 */
#include "support/socks_test_server.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <string_view>

#include "rtc_base/physical_socket_server.h"

namespace brevanto_test {
namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes.push_back(static_cast<char>(value));
  return bytes;
}

// Goes through uint8_t because char may be signed: a length byte of 0x80 or more would otherwise
// turn negative. The index is not checked, so callers test the size first.
uint8_t At(std::string_view bytes, size_t i) { return static_cast<uint8_t>(bytes[i]); }

// The address as a SOCKS address field: type, address, port.
std::string AddressField(const rtc::SocketAddress& address) {
  std::string field;
  const rtc::IPAddress& ip = address.ipaddr();
  if (ip.family() == AF_INET) {
    // in_addr already holds network byte order, so its raw bytes are the wire form. The port is
    // split by hand, high byte first: 1080 gives 0x04, 0x38.
    const in_addr v4 = ip.ipv4_address();
    field = Bytes({0x01}) + std::string(reinterpret_cast<const char*>(&v4), sizeof(v4));
  } else {
    const in6_addr v6 = ip.ipv6_address();
    field = Bytes({0x04}) + std::string(reinterpret_cast<const char*>(&v6), sizeof(v6));
  }
  return field + Bytes({address.port() >> 8, address.port() & 0xFF});
}

// The length of an address field starting at `at` (the type byte); 0 while unknown, SIZE_MAX
// for a type the server does not know.
size_t AddressFieldLength(std::string_view bytes, size_t at) {
  if (bytes.size() <= at) return 0;
  switch (At(bytes, at)) {
    case 0x01:
      return 1 + 4 + 2;
    case 0x04:
      return 1 + 16 + 2;
    case 0x03:
      // A host name carries its own length byte, so the size stays unknown until that byte is in.
      // A 7-character name takes 1 + 1 + 7 + 2 = 11 bytes.
      return bytes.size() <= at + 1 ? 0 : 1 + 1 + At(bytes, at + 1) + 2;
    default:
      return SIZE_MAX;
  }
}

// Needs the whole field present and of a known type: call it only once AddressFieldLength has
// given a real length that fits in `bytes`.
rtc::SocketAddress ReadAddressField(const std::string& bytes, size_t at) {
  const uint8_t type = At(bytes, at);
  const size_t length = AddressFieldLength(bytes, at);
  const uint16_t port = static_cast<uint16_t>((At(bytes, at + length - 2) << 8) | At(bytes, at + length - 1));
  if (type == 0x01) {
    in_addr v4;
    std::memcpy(&v4, bytes.data() + at + 1, sizeof(v4));
    return rtc::SocketAddress(rtc::IPAddress(v4), port);
  }
  if (type == 0x04) {
    in6_addr v6;
    std::memcpy(&v6, bytes.data() + at + 1, sizeof(v6));
    return rtc::SocketAddress(rtc::IPAddress(v6), port);
  }
  return rtc::SocketAddress(bytes.substr(at + 2, At(bytes, at + 1)), port);
}

// Port 0 lets the system pick a free port, which address() and relayAddress() then report.
rtc::SocketAddress Loopback(int family) { return rtc::SocketAddress(family == AF_INET ? "127.0.0.1" : "::1", 0); }

}  // namespace

ScriptedSocksServer::ScriptedSocksServer(rtc::Thread* thread, int family, Script script)
    : thread_(thread), script_(std::move(script)) {
  rtc::SocketServer* ss = thread_->socketserver();
  listener_.reset(ss->CreateSocket(family, SOCK_STREAM));
  listener_->SetOption(rtc::Socket::OPT_REUSEADDR, 1);
  listener_->Bind(Loopback(family));
  listener_->Listen(4);
  listener_->SignalReadEvent.connect(this, &ScriptedSocksServer::OnAccept);
  relay_.reset(ss->CreateSocket(family, SOCK_DGRAM));
  relay_->Bind(Loopback(family));
  relay_->SignalReadEvent.connect(this, &ScriptedSocksServer::OnRelayRead);
}

ScriptedSocksServer::~ScriptedSocksServer() = default;

rtc::SocketAddress ScriptedSocksServer::address() const { return listener_->GetLocalAddress(); }

rtc::SocketAddress ScriptedSocksServer::relayAddress() const { return relay_->GetLocalAddress(); }

rtc::SocketAddress ScriptedSocksServer::clientControlAddress() const {
  return connection_ ? connection_->GetRemoteAddress() : rtc::SocketAddress();
}

// A new client replaces the previous connection and restarts parsing at the greeting, dropping
// half-read and unsent bytes. The recorded control and stream bytes are not reset, so they run on
// across clients.
void ScriptedSocksServer::OnAccept(rtc::Socket* socket) {
  std::unique_ptr<rtc::Socket> accepted(socket->Accept(nullptr));
  if (!accepted) return;
  connection_ = std::move(accepted);
  connection_->SetOption(rtc::Socket::OPT_NODELAY, 1);
  connection_->SignalReadEvent.connect(this, &ScriptedSocksServer::OnControlRead);
  connection_->SignalWriteEvent.connect(this, &ScriptedSocksServer::OnControlWrite);
  connection_->SignalCloseEvent.connect(this, &ScriptedSocksServer::OnControlClose);
  stage_ = Stage::kGreeting;
  pending_.clear();
  out_.clear();
  client_closed_ = false;
}

void ScriptedSocksServer::OnControlRead(rtc::Socket* socket) {
  char buffer[16384];
  int n;
  while ((n = socket->Recv(buffer, sizeof(buffer), nullptr)) > 0) {
    if (script_.record) control_bytes_.append(buffer, n);
    pending_.append(buffer, n);
    Consume();
    // Consume can send, and a send that empties the queue may carry out a requested close. That
    // destroys the connection, `socket` included, so the loop must not read again.
    if (!connection_) return;
  }
}

void ScriptedSocksServer::OnControlClose(rtc::Socket*, int) { client_closed_ = true; }

// One read may hold part of a message or several. An incomplete message stays in `pending_` for
// the next read, while bytes behind a complete one go straight to the next stage.
void ScriptedSocksServer::Consume() {
  while (!pending_.empty()) {
    switch (stage_) {
      case Stage::kGreeting: {
        if (pending_.size() < 2 || pending_.size() < 2u + At(pending_, 1)) return;
        const size_t length = 2u + At(pending_, 1);
        greeting_ = pending_.substr(0, length);
        const std::string methods = greeting_.substr(2);
        pending_.erase(0, length);
        // 0xFF tells the client that none of its methods will do, as when credentials are set and
        // it offers only 0x00.
        uint8_t choice = 0xFF;
        if (script_.credentials && methods.find('\x02') != std::string::npos) {
          choice = 0x02;
        } else if (!script_.credentials && methods.find('\x00') != std::string::npos) {
          choice = 0x00;
        }
        // The stage follows the server's own choice, even when `methodReply` puts other bytes on
        // the wire.
        stage_ = choice == 0x02 ? Stage::kAuth : Stage::kRequest;
        Reply(script_.methodReply, Bytes({0x05, choice}));
        break;
      }
      case Stage::kAuth: {
        if (pending_.size() < 2) return;
        const size_t userLength = At(pending_, 1);
        // The password length sits behind the user name, so it can be read only once 3 +
        // userLength bytes are in. User "ab" with password "xyz" makes 3 + 2 + 3 = 8 bytes, with
        // the password length at index 4 and the password from index 5.
        if (pending_.size() < 3 + userLength) return;
        const size_t passwordLength = At(pending_, 2 + userLength);
        const size_t length = 3 + userLength + passwordLength;
        if (pending_.size() < length) return;
        auth_ = pending_.substr(0, length);
        pending_.erase(0, length);
        const bool good = script_.credentials && auth_.substr(2, userLength) == script_.credentials->first &&
                          auth_.substr(3 + userLength) == script_.credentials->second;
        stage_ = Stage::kRequest;
        Reply(script_.authReply, Bytes({0x01, good ? 0x00 : 0x01}));
        break;
      }
      case Stage::kRequest: {
        const size_t field = AddressFieldLength(pending_, 3);
        // SIZE_MAX must be tested before the sum, as 3 + SIZE_MAX wraps to 2. An unknown address
        // type drops the pending bytes without an answer; a short request waits. An IPv4 request
        // is complete at 3 + 7 = 10 bytes.
        if (field == 0 || field == SIZE_MAX || pending_.size() < 3 + field) {
          if (field == SIZE_MAX) pending_.clear();
          return;
        }
        request_bytes_ = pending_.substr(0, 3 + field);
        pending_.erase(0, 3 + field);
        request_ = Request{At(request_bytes_, 1), At(request_bytes_, 3), ReadAddressField(request_bytes_, 3)};
        // CONNECT (0x01) is told this end of the control connection; other commands get the
        // relay's address, where the client is to send its datagrams.
        const rtc::SocketAddress bound = request_->command == 0x01 ? connection_->GetLocalAddress() : relayAddress();
        stage_ = Stage::kStream;
        Reply(script_.requestReply, Bytes({0x05, 0x00, 0x00}) + AddressField(bound), script_.afterReply);
        break;
      }
      case Stage::kStream:
        if (script_.record) stream_bytes_ += pending_;
        if (script_.echoStream) SendControl(pending_);
        pending_.clear();
        break;
    }
  }
}

void ScriptedSocksServer::Reply(const std::vector<std::string>& scripted, const std::string& own,
                                const std::string& after) {
  // `pieces` holds at least one element, so back() is valid and `after` joins the last piece,
  // whether scripted or not.
  std::vector<std::string> pieces = scripted.empty() ? std::vector<std::string>{own} : scripted;
  pieces.back() += after;
  for (const std::string& piece : pieces) {
    if (script_.holdReplies) {
      held_.push_back(piece);
    } else {
      SendControl(piece);
    }
  }
}

// Only hands the replies over; the caller sends them, for instance with SendControlPiecewise.
std::vector<std::string> ScriptedSocksServer::TakeHeldReplies() {
  std::vector<std::string> held;
  held.swap(held_);
  return held;
}

void ScriptedSocksServer::SendControl(const std::string& bytes) {
  out_ += bytes;
  Flush();
}

void ScriptedSocksServer::Flush() {
  while (connection_ && !out_.empty()) {
    const int n = connection_->Send(out_.data(), out_.size());
    // After a real error the rest can't be delivered, so it is dropped. A blocking error keeps
    // `out_` for OnControlWrite to continue with.
    if (n < 0 && !rtc::IsBlockingError(connection_->GetError())) out_.clear();  // the client is gone
    if (n <= 0) return;  // the write event resumes
    out_.erase(0, static_cast<size_t>(n));
  }
  if (connection_ && out_.empty() && close_when_sent_) {
    connection_->Close();
    connection_.reset();
    close_when_sent_ = false;
  }
}

void ScriptedSocksServer::OnControlWrite(rtc::Socket*) { Flush(); }

// SIOCOUTQ counts bytes the peer has not acknowledged, including those not yet sent. With no
// client left there is nothing to wait for, so the answer is true; a failed ioctl gives false.
bool ScriptedSocksServer::ControlDelivered() const {
  if (!connection_ || client_closed_) return true;
  int unacknowledged = 0;
  if (ioctl(connection_->GetDescriptor(), SIOCOUTQ, &unacknowledged) != 0) return false;
  return out_.empty() && unacknowledged == 0;
}

bool ScriptedSocksServer::SendControlPiecewise(const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    SendControl(piece);
    bool delivered = false;
    // Waits up to 500 turns of 2 ms, about a second for a piece. Delivery is tested before the
    // loop turns, so a piece that arrives at once costs no wait. On a timeout the remaining pieces
    // are not sent.
    for (int i = 0; i < 500 && !(delivered = ControlDelivered()); ++i) thread_->ProcessMessages(2);
    if (!delivered) return false;
    thread_->ProcessMessages(0);
  }
  return true;
}

void ScriptedSocksServer::CloseControlWhenSent() {
  close_when_sent_ = true;
  // Closes right away if nothing is queued; otherwise a later write event finishes the job.
  Flush();
}

void ScriptedSocksServer::OnRelayRead(rtc::Socket* socket) {
  char buffer[65536];
  rtc::SocketAddress from;
  int n;
  // Zero is accepted here, unlike on the control stream, because an empty datagram is valid.
  while ((n = socket->RecvFrom(buffer, sizeof(buffer), &from, nullptr)) >= 0) {
    const std::string_view datagram(buffer, static_cast<size_t>(n));
    client_relay_ = from;
    ++datagram_count_;
    if (script_.record) datagrams_.emplace_back(datagram);
    // The address type is at index 3, after two reserved bytes and the fragment byte, so shorter
    // datagrams have no address to check. They are still counted, and recorded if recording is on.
    if (!script_.echoRelay || datagram.size() < 4) continue;
    // The reply's header names the destination as its source, which the echo stands in for.
    const size_t field = AddressFieldLength(datagram, 3);
    if (field == 0 || field == SIZE_MAX || datagram.size() < 3 + field) continue;
    socket->SendTo(datagram.data(), datagram.size(), from);
  }
}

// Goes to the sender of the latest relay datagram, so the client must have sent one first.
void ScriptedSocksServer::SendToClientRelay(const std::string& datagram) {
  relay_->SendTo(datagram.data(), datagram.size(), client_relay_);
}

}  // namespace brevanto_test
