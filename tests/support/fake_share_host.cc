#include "support/fake_share_host.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "networksharing/share_data.h"
#include "rtc_base/async_tcp_socket.h"
#include "rtc_base/logging.h"

namespace brevanto_test {

using networksharing::ConnectionMsg;
using networksharing::ConnectionPacketBuilder;
using networksharing::ConnectionPacketReader;
using Type = networksharing::ConnectionPacketDataType;

FakeShareHost::FakeShareHost(rtc::Thread* thread, const rtc::SocketAddress& listen, Script script)
    : thread_(thread), script_(std::move(script)) {
  std::unique_ptr<rtc::Socket> socket(thread_->socketserver()->CreateSocket(listen.family(), SOCK_STREAM));
  if (!socket) return;
  socket->SetOption(rtc::Socket::OPT_REUSEADDR, 1);
  if (socket->Bind(listen) < 0 || socket->Listen(4) < 0) {
    RTC_LOG(LS_ERROR) << "fake share host cannot listen on " << listen.ToString() << ": errno " << socket->GetError();
    return;
  }
  listener_ = std::make_unique<rtc::AsyncTcpListenSocket>(socket.release(), true);
  listener_->SignalNewConnection.connect(this, &FakeShareHost::OnNewConnection);
}

FakeShareHost::~FakeShareHost() = default;

rtc::SocketAddress FakeShareHost::address() const {
  return listener_ ? listener_->GetLocalAddress() : rtc::SocketAddress();
}

size_t FakeShareHost::count(ConnectionMsg message) const {
  return std::count_if(packets_.begin(), packets_.end(), [&](const Received& r) { return r.message == message; });
}

const FakeShareHost::Received* FakeShareHost::last(ConnectionMsg message) const {
  for (auto it = packets_.rbegin(); it != packets_.rend(); ++it) {
    if (it->message == message) return &*it;
  }
  return nullptr;
}

bool FakeShareHost::connected() const {
  return connection_ && connection_->GetState() == rtc::AsyncPacketSocket::STATE_CONNECTED;
}

rtc::SocketAddress FakeShareHost::clientAddress() const {
  return connection_ ? connection_->GetRemoteAddress() : rtc::SocketAddress();
}

void FakeShareHost::OnNewConnection(rtc::AsyncListenSocket*, rtc::AsyncPacketSocket* socket) {
  if (connection_) old_connections_.push_back(std::move(connection_));
  connection_.reset(socket);
  ++connections_;
  connection_->SignalReadPacket.connect(this, &FakeShareHost::OnReadPacket);
}

void FakeShareHost::OnReadPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                                 const rtc::SocketAddress&, const int64_t&) {
  const ConnectionPacketReader packet(data, static_cast<uint16_t>(size));
  packets_.push_back({packet.getMessage(), std::string(data, size)});
  if (socket == connection_.get()) Answer(packet);
}

void FakeShareHost::Answer(const ConnectionPacketReader& packet) {
  std::string text;
  switch (packet.getMessage()) {
    case ConnectionMsg::USER_DATA:
      if (script_.sendUserData) sendUserData();
      break;
    case ConnectionMsg::AUTH_TOKEN:
      if (packet.readString(Type::AUTH_TOKEN_TEXT, text) && !script_.acceptToken.empty() &&
          text == script_.acceptToken) {
        sendAccept();
      }
      break;
    case ConnectionMsg::SECRET_KEY:
      if (packet.readString(Type::SECRET_KEY_TEXT, text) && !script_.secretKey.empty() && text == script_.secretKey &&
          !script_.grantToken.empty()) {
        script_.acceptToken = script_.grantToken;
        sendAuthToken(script_.grantToken);
      }
      break;
    case ConnectionMsg::REQUEST_AUTH:
      if (script_.grantPairRequests && !script_.grantToken.empty()) {
        script_.acceptToken = script_.grantToken;
        sendAuthToken(script_.grantToken);
      }
      break;
    case ConnectionMsg::HEARTBEAT: {
      bool reply = false;
      uint16_t sequence = 0;
      packet.readBool(Type::HEARTBEAT_IS_REPLY, reply);
      packet.readUInt16(Type::HEARTBEAT_SEQUENCE, sequence);
      if (!reply && script_.answerHeartbeats) {
        ConnectionPacketBuilder answer = this->packet(ConnectionMsg::HEARTBEAT);
        answer.addBool(Type::HEARTBEAT_IS_REPLY, true);
        answer.addUInt16(Type::HEARTBEAT_SEQUENCE, sequence);
        send(answer);
      }
      break;
    }
    case ConnectionMsg::REQUEST_TUNNEL:
      if (script_.tunnelPort != 0) {
        ConnectionPacketBuilder info = this->packet(ConnectionMsg::TUNNEL_INFO);
        info.addUInt16(Type::TUNNEL_PORT, script_.tunnelPort);
        info.addString(Type::TUNNEL_ID, script_.tunnelId);
        send(info);
      }
      break;
    default:
      break;
  }
}

ConnectionPacketBuilder FakeShareHost::packet(ConnectionMsg message) const {
  return ConnectionPacketBuilder(message, script_.releaseVersion);
}

bool FakeShareHost::send(const ConnectionPacketBuilder& packet) {
  if (!connected()) return false;
  return connection_->Send(packet.getPacket(), packet.getTotalLength(), rtc::PacketOptions()) >= 0;
}

bool FakeShareHost::sendFrame(const std::string& bytes) {
  if (!connected()) return false;
  return connection_->Send(bytes.data(), bytes.size(), rtc::PacketOptions()) >= 0;
}

bool FakeShareHost::sendUserData() {
  networksharing::UserData self;
  self.uuid = script_.uuid;
  self.directory = script_.directory;
  self.userId = script_.userId;
  self.displayName = script_.displayName;
  ConnectionPacketBuilder data = packet(ConnectionMsg::USER_DATA);
  data.addString(Type::USER_DATA_TEXT, self.toString(networksharing::kFullUserForm));
  return send(data);
}

bool FakeShareHost::sendAccept() { return send(packet(ConnectionMsg::ACCEPT)); }

bool FakeShareHost::sendHeartbeat(uint16_t sequence) {
  ConnectionPacketBuilder beat = packet(ConnectionMsg::HEARTBEAT);
  beat.addBool(Type::HEARTBEAT_IS_REPLY, false);
  beat.addUInt16(Type::HEARTBEAT_SEQUENCE, sequence);
  return send(beat);
}

bool FakeShareHost::sendAuthToken(const std::string& token) {
  ConnectionPacketBuilder answer = packet(ConnectionMsg::AUTH_TOKEN);
  answer.addString(Type::AUTH_TOKEN_TEXT, token);
  return send(answer);
}

void FakeShareHost::setReading(bool reading) {
  if (connection_) connection_->SetReadsEnabled(reading);
}

void FakeShareHost::closeConnection() {
  if (connection_) connection_->Close();
}

}  // namespace brevanto_test
