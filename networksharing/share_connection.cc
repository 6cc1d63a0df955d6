/*
 * Runs what both ends of a peer link have in common on one thread, with timers posted back to the
 * link itself. Outgoing packets pass through sendConnectionPacket, which holds back codes the
 * peer's release does not take; incoming ones reach OnReadPacket, which answers heartbeats and
 * raises pair requests. A pair attempt lives in authRequested_ and pairRequestPending_, and
 * setUpHeartbeat weighs the latter with the missed count and the tunnels to choose its next
 * interval, so that state must change before the call. disconnect() brings flags, timers and
 * status back to rest.
 */
#include "networksharing/share_connection.h"

#include <utility>

#include "base/secure_storage_provider.h"
#include "networksharing/connection_packet.h"
#include "networksharing/keys.h"
#include "networksharing/mdns_discoverer.h"
#include "rtc_base/helpers.h"
#include "rtc_base/logging.h"

namespace networksharing {
namespace {

constexpr char kTokenAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

const char* PeerStatusName(ShareConnection::PeerStatus status) {
  switch (status) {
    case ShareConnection::disconnected: return "disconnected";
    case ShareConnection::unauthenticated: return "unauthenticated";
    case ShareConnection::authenticated: return "authenticated";
  }
  return "unknown";
}

// Codes that peers of every release understand.
bool IsLegacyMessage(ConnectionMsg message) {
  // Code 17 passes and code 4 does not. A code outside these ranges reaches a peer once its
  // release is above kLastLegacyRelease.
  const int code = static_cast<int>(message);
  return code <= 3 || (code >= 16 && code <= 18) || (code >= 32 && code <= 37) || code == 255;
}

// Codes by which this device presents itself for pairing.
bool IsCredentialMessage(ConnectionMsg message) {
  // Sending one of these sets presentedCredentials_, which the client link consults before an
  // error packet may undo a pairing.
  return message == ConnectionMsg::AUTH_TOKEN || message == ConnectionMsg::SECRET_KEY ||
         message == ConnectionMsg::REQUEST_AUTH;
}

}  // namespace

AutoPairBehavior AutoPairBehaviorFromString(const std::string& text) {
  if (text == "auto_user_team") return AUTO_PAIR_USER_TEAM;
  if (text == "auto_user") return AUTO_PAIR_USER;
  return AUTO_PAIR_MANUAL;
}

ShareConnection::ShareConnection(rtc::Thread* thread, brevanto::ISecureStorageProvider* secureStorage,
                                 uint64_t connectionId, const brevanto::NetworkData& peerNetwork)
    : thread_(thread), secureStorage_(secureStorage), connectionId_(connectionId), peerNetwork_(peerNetwork) {}

ShareConnection::~ShareConnection() {
  RTC_LOG(LS_INFO) << logPrefix() << " cleaning up connection";
  // The derived part is already gone here, so its override could not be reached; the qualified
  // name says so openly.
  ShareConnection::disconnect();
  // The client layer resolves this host's service again next time.
  if (!peerUserData_.uuid.empty()) shimRemoveFromServiceCache(peerUserData_.uuid);
}

std::string ShareConnection::logPrefix() const {
  return "share link " + std::to_string(connectionId_) + " [" + peerUserData_.uuid + "]";
}

void ShareConnection::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_AUTH_TIMEOUT:
      resetAuthRequestFlag(true);
      break;
    case MSG_SEND_FFVC_ZTHJTKJ:
      RTC_LOG(LS_INFO) << logPrefix() << " sending pair request";
      sendConnectionPacket(ConnectionPacketBuilder(ConnectionMsg::REQUEST_AUTH));
      // Reposted whether or not the send worked, until resetAuthRequestFlag clears it. With the
      // first request at 0 s, repeats go out at 20 s and 40 s, and the 55 s timeout ends the
      // attempt before a third.
      thread_->PostDelayed(RTC_FROM_HERE, kPairRequestRepeatMs, this, MSG_SEND_FFVC_ZTHJTKJ);
      break;
    case MSG_DISCONNECT:
      disconnect();
      break;
    case MSG_SEND_HEARTBEAT:
      sendHeartbeat();
      break;
    case MSG_HEARTBEAT_TIMEOUT:
      onHeartbeatTimeout();
      break;
    default:
      break;
  }
}

void ShareConnection::updateLocalUserData(const UserData& userData) {
  // A change of either name alone is enough to send. The new data is kept even without a
  // connection, where the send fails quietly; the client link sends it again once it connects.
  if (userData == localUserData_ && userData.displayName == localUserData_.displayName &&
      userData.appName == localUserData_.appName) {
    return;
  }
  localUserData_ = userData;
  RTC_LOG(LS_INFO) << logPrefix() << " local user data changed, sending to peer";
  sendUserData();
}

void ShareConnection::sendUserData() {
  RTC_LOG(LS_INFO) << logPrefix() << " sending user data";
  ConnectionPacketBuilder packet(ConnectionMsg::USER_DATA);
  packet.addString(ConnectionPacketDataType::USER_DATA_TEXT, localUserData_.toString(kFullUserForm));
  sendConnectionPacket(packet);
}

bool ShareConnection::isConnected() const {
  return socket_ && socket_->GetState() == rtc::AsyncPacketSocket::STATE_CONNECTED;
}

ShareConnection::PeerStatus ShareConnection::getPeerStatus() const {
  // peerStatus_ can outlast the connection until disconnect() runs, so callers are told
  // disconnected as soon as the socket is.
  return isConnected() ? peerStatus_ : disconnected;
}

std::optional<rtc::AsyncPacketSocket::State> ShareConnection::getConnectionPacketSocketState() const {
  if (!socket_) return std::nullopt;
  return socket_->GetState();
}

void ShareConnection::enableHeartbeats(bool enabled) {
  if (enabled == heartbeatsEnabled_) return;
  heartbeatsEnabled_ = enabled;
  // Enabling sends the first heartbeat at once. Disabling stops the timers unless a pending pair
  // request or a missed heartbeat still needs them.
  setUpHeartbeat(true);
}

bool ShareConnection::sendConnectionPacket(const ConnectionPacketBuilder& packet) {
  if (!isConnected()) return false;
  const ConnectionPacketReader header(packet.getPacket(), packet.getTotalLength());
  const ConnectionMsg message = header.getMessage();
  // The version starts at 0, so a fresh link is held to the old codes until a packet has told the
  // peer's release. The first value above the limit is 0x0E0200, release 14.2.0.
  if (peerReleaseVersion_ <= kLastLegacyRelease && !IsLegacyMessage(message)) return false;
  const int sent = socket_->Send(packet.getPacket(), packet.getTotalLength(), rtc::PacketOptions());
  if (sent < 0) {
    RTC_LOG(LS_WARNING) << logPrefix() << " failed to send " << string(message) << ", error "
                        << socket_->GetError();
    return false;
  }
  // Set after a successful send, so that a credential that did not leave does not count as
  // presented.
  if (IsCredentialMessage(message)) presentedCredentials_ = true;
  return true;
}

// Keeps at most one heartbeat queued: the old one is cleared, then the first matching state sets
// the delay. Missed heartbeats give 5 s, a pending pair request 15 s, unpaused tunnels 5 s and an
// otherwise idle connection 15 s. A call restarts the wait.
void ShareConnection::setUpHeartbeat(bool now) {
  thread_->Clear(this, MSG_SEND_HEARTBEAT);
  if (!heartbeatsEnabled_ && !pairRequestPending_ && missedHeartbeats_ == 0) {
    // With no reason left to beat, a running answer timer must go too, or it would count a miss
    // nobody follows up.
    thread_->Clear(this, MSG_HEARTBEAT_TIMEOUT);
    return;
  }
  if (now) {
    thread_->Post(RTC_FROM_HERE, this, MSG_SEND_HEARTBEAT);
    return;
  }
  int delay = 0;
  if (missedHeartbeats_ > 0) {
    delay = kHeartbeatBusyMs;
  } else if (pairRequestPending_) {
    delay = kHeartbeatIdleMs;
  } else if (heartbeatsEnabled_ && hasActiveNonPausedTunnels()) {
    delay = kHeartbeatBusyMs;
  } else if (heartbeatsEnabled_ && isConnected()) {
    delay = kHeartbeatIdleMs;
  } else {
    thread_->Clear(this, MSG_HEARTBEAT_TIMEOUT);
    return;
  }
  thread_->PostDelayed(RTC_FROM_HERE, delay, this, MSG_SEND_HEARTBEAT);
}

void ShareConnection::sendHeartbeat() {
  thread_->Clear(this, MSG_HEARTBEAT_TIMEOUT);
  // Unsigned, so 65535 is followed by 0. The number advances even when the packet cannot be sent.
  const uint16_t sequence = heartbeatSequence_++;
  ConnectionPacketBuilder packet(ConnectionMsg::HEARTBEAT);
  packet.addBool(ConnectionPacketDataType::HEARTBEAT_IS_REPLY, false);
  packet.addUInt16(ConnectionPacketDataType::HEARTBEAT_SEQUENCE, sequence);
  // No answer is awaited for a packet that did not leave. The 2 s wait is shorter than the
  // shortest interval of 5 s, so a miss is counted before the next heartbeat goes out.
  if (sendConnectionPacket(packet)) thread_->PostDelayed(RTC_FROM_HERE, kHeartbeatAnswerMs, this, MSG_HEARTBEAT_TIMEOUT);
  setUpHeartbeat(false);
}

// Closes the link at the third miss in a row. On an idle link the unanswered heartbeats leave at
// 0, 15 and 20 s, since the first miss shortens the interval only from the second send on, and the
// close comes at 22 s. With tunnels they leave at 0, 5 and 10 s and the close comes at 12 s.
void ShareConnection::onHeartbeatTimeout() {
  ++missedHeartbeats_;
  RTC_LOG(LS_ERROR) << logPrefix() << " heartbeat timeout, missed " << missedHeartbeats_ << " consecutive heartbeats";
  if (missedHeartbeats_ < kMaxMissedHeartbeats) return;
  RTC_LOG(LS_ERROR) << logPrefix() << " missed " << missedHeartbeats_ << " consecutive heartbeats, closing";
  // Reset before OnClose: setUpHeartbeat runs during the close and would keep beating while it
  // sees misses.
  missedHeartbeats_ = 0;
  OnClose(socket_.get(), 1);
}

void ShareConnection::handleHeartbeat(const ConnectionPacketReader& packet) {
  bool isReply = false;
  uint16_t sequence = 0;
  packet.readBool(ConnectionPacketDataType::HEARTBEAT_IS_REPLY, isReply);
  packet.readUInt16(ConnectionPacketDataType::HEARTBEAT_SEQUENCE, sequence);
  // A reply counts whatever its sequence number, and one is enough to wipe out earlier misses.
  if (isReply) {
    thread_->Clear(this, MSG_HEARTBEAT_TIMEOUT);
    if (missedHeartbeats_ != 0) {
      RTC_LOG(LS_INFO) << logPrefix() << " received heartbeat response, resetting missed heartbeats";
      missedHeartbeats_ = 0;
    }
    return;
  }
  // Replies are not answered in turn, or both ends would echo each other without end.
  ConnectionPacketBuilder reply(ConnectionMsg::HEARTBEAT);
  reply.addBool(ConnectionPacketDataType::HEARTBEAT_IS_REPLY, true);
  reply.addUInt16(ConnectionPacketDataType::HEARTBEAT_SEQUENCE, sequence);
  sendConnectionPacket(reply);
}

void ShareConnection::OnReadPacket(rtc::AsyncPacketSocket*, const char* data, size_t size, const rtc::SocketAddress&,
                                   const int64_t&) {
  const ConnectionPacketReader packet(data, static_cast<uint16_t>(size));
  // The full size is tested because the cast to 16 bits would turn 65546 into 10.
  if (size > ConnectionPacketBuilder::kMaxPacketLength || !packet.isValid()) {
    RTC_LOG(LS_ERROR) << logPrefix() << " bad packet";
    return;
  }
  switch (packet.getMessage()) {
    case ConnectionMsg::HEARTBEAT:
      handleHeartbeat(packet);
      break;
    case ConnectionMsg::REQUEST_AUTH:
      SignalPairRequest(this);
      // Gives this side 55 s to answer, without sending requests of its own. A repeated request
      // from the peer raises the signal again but does not extend a limit already running.
      setAuthRequestFlag(false);
      break;
    default:
      break;
  }
}

void ShareConnection::sendPairRequest() {
  if (authRequested_) {
    RTC_LOG(LS_INFO) << logPrefix() << " already requested auth";
    return;
  }
  RTC_LOG(LS_INFO) << logPrefix() << " sending pair request";
  // The flag follows a successful send, so a request made without a connection leaves no timer
  // behind and can be tried again.
  if (sendConnectionPacket(ConnectionPacketBuilder(ConnectionMsg::REQUEST_AUTH))) setAuthRequestFlag(true);
}

void ShareConnection::setAuthRequestFlag(bool request) {
  RTC_LOG(LS_INFO) << logPrefix() << " setting auth flag";
  // The limit runs from the start of the attempt; a later call while it is open does not restart
  // it.
  if (!authRequested_) {
    authRequested_ = true;
    thread_->Clear(this, MSG_AUTH_TIMEOUT);
    thread_->PostDelayed(RTC_FROM_HERE, kAuthTimeoutMs, this, MSG_AUTH_TIMEOUT);
  }
  // The pending part belongs to requests made by this device. It adds the repeat timer and keeps
  // heartbeats going while waiting, even where they are not enabled.
  if (request && !pairRequestPending_) {
    pairRequestPending_ = true;
    thread_->Clear(this, MSG_SEND_FFVC_ZTHJTKJ);
    thread_->PostDelayed(RTC_FROM_HERE, kPairRequestRepeatMs, this, MSG_SEND_FFVC_ZTHJTKJ);
    setUpHeartbeat(true);
  }
}

void ShareConnection::resetAuthRequestFlag(bool timedOut) {
  RTC_LOG(LS_INFO) << logPrefix() << " resetting auth flag";
  if (authRequested_) {
    // Both flags fall before the error is raised, so a handler sees no attempt in progress.
    authRequested_ = false;
    pairRequestPending_ = false;
    if (timedOut) {
      RTC_LOG(LS_INFO) << logPrefix() << " auth timeout";
      SignalError(this, brevanto::CREDENTIAL_ERROR, ErrorKeys::authTimeout);
    }
  }
  // Needs pairRequestPending_ already cleared, so that heartbeats running just for the request
  // stop here.
  setUpHeartbeat(false);
  thread_->Clear(this, MSG_AUTH_TIMEOUT);
  thread_->Clear(this, MSG_SEND_FFVC_ZTHJTKJ);
}

void ShareConnection::allowPairRequest(bool allow) {
  if (allow) {
    // Reuses the stored token if there is one, so a peer that asks again gets the same token. If
    // none can be had, nothing is sent, yet the attempt still ends.
    const std::string token = getAuthTokenFor(&peerUserData_, true);
    if (!token.empty()) sendAuthToken(token);
  } else {
    // The options are clear auth, close connection, remove peer, in that order: the peer is told
    // to forget its token but keep the connection.
    sendError(brevanto::CREDENTIAL_ERROR, ErrorKeys::pairRejected, {true, false, false});
  }
  resetAuthRequestFlag(false);
}

void ShareConnection::sendError(brevanto::LoginErrorType code, const std::string& messageKey,
                                const errorOptions& options) {
  RTC_LOG(LS_INFO) << logPrefix() << " sending error " << code << " " << messageKey << " clear auth "
                   << options.clearAuth << " close " << options.closeConnection << " remove peer "
                   << options.removePeer;
  // The five fields go out together, because the client link ignores an error that lacks one of
  // them.
  ConnectionPacketBuilder packet(ConnectionMsg::SHARE_CONNECTION_ERROR);
  packet.addUInt16(ConnectionPacketDataType::ERROR_CODE, static_cast<uint16_t>(code));
  packet.addString(ConnectionPacketDataType::ERROR_MESSAGE, messageKey);
  packet.addBool(ConnectionPacketDataType::ERROR_CLEAR_AUTH, options.clearAuth);
  packet.addBool(ConnectionPacketDataType::ERROR_CLOSE_CONNECTION, options.closeConnection);
  packet.addBool(ConnectionPacketDataType::ERROR_REMOVE_PEER, options.removePeer);
  sendConnectionPacket(packet);
}

void ShareConnection::sendReject(brevanto::LoginErrorType code, const std::string& messageKey) {
  sendError(code, messageKey, {true, false, false});
  resetAuthRequestFlag(false);
}

void ShareConnection::sendUnpair() {
  // Asks the peer to forget the token, close and remove this device. The token stored on this side
  // is not touched here.
  sendError(brevanto::CREDENTIAL_ERROR, ErrorKeys::unpaired, {true, true, true});
  resetAuthRequestFlag(false);
}

void ShareConnection::sendAuthToken(const std::string& token) {
  RTC_LOG(LS_INFO) << logPrefix() << " sending auth token";
  ConnectionPacketBuilder packet(ConnectionMsg::AUTH_TOKEN);
  packet.addString(ConnectionPacketDataType::AUTH_TOKEN_TEXT, token);
  sendConnectionPacket(packet);
}

void ShareConnection::resendAuthToken() {
  // Does not create a token: an unpaired peer gets nothing.
  const std::string token = getAuthTokenFor(&peerUserData_, false);
  if (token.empty()) return;
  if (!mayPresentAuthToken()) {
    RTC_LOG(LS_WARNING) << logPrefix() << " not resending auth token: the host's identity is not confirmed";
    return;
  }
  RTC_LOG(LS_INFO) << logPrefix() << " resending auth token";
  sendAuthToken(token);
}

std::string ShareConnection::getAuthTokenKeyFor(const UserData* peer) {
  return getAuthTokenKeyFor(peer ? peer->uuid : std::string());
}

// For uuid "ab12" the record is "netshare_authtoken_ab12". The uuid's letter case is part of the
// key.
std::string ShareConnection::getAuthTokenKeyFor(const std::string& uuid) { return kAuthTokenRecordPrefix + uuid; }

std::string ShareConnection::generateNewAuthToken() {
  std::string token;
  // A failed draw yields the empty string, which callers take as no token, not a partly filled
  // one.
  if (!rtc::CreateRandomString(kAuthTokenLength, kTokenAlphabet, &token)) token.clear();
  return token;
}

std::string ShareConnection::getAuthTokenFor(const UserData* peer, bool create) {
  // Without an identity there is no record to read or write.
  if (!secureStorage_ || !peer || peer->uuid.empty()) return std::string();
  std::string token = secureStorage_->getSecureStorage(getAuthTokenKeyFor(peer));
  // Storage answers an absent and a forgotten pairing alike with an empty string, so both lead to
  // a new token when create is set.
  if (token.empty() && create) {
    token = generateNewAuthToken();
    if (token.empty()) {
      RTC_LOG(LS_ERROR) << logPrefix() << " could not draw a new auth token";
      return token;
    }
    secureStorage_->setSecureStorage(getAuthTokenKeyFor(peer), token);
    // Raised after the token is stored, so a handler that reads it back finds it.
    SignalAuthTokenChanged(this, true);
  }
  return token;
}

void ShareConnection::setAuthTokenFor(const UserData* peer, const std::string& token) {
  if (!secureStorage_ || !peer || peer->uuid.empty()) return;
  secureStorage_->setSecureStorage(getAuthTokenKeyFor(peer), token);
  SignalAuthTokenChanged(this, !token.empty());
}

void ShareConnection::setTunnelAllowed(bool allowed) {
  tunnelAllowed_ = allowed;
  RTC_LOG(LS_INFO) << logPrefix() << " Setting tunnel to " << (allowed ? "allowed" : "disallowed");
}

void ShareConnection::setAutoPairBehavior(AutoPairBehavior behavior) {
  autoPairBehavior_ = behavior;
  // Applies the new setting at once to a connected, unpaired link. Otherwise it waits in
  // autoPairBehavior_, which the client link reads when the host's identity arrives.
  if (isConnected() && peerStatus_ == unauthenticated && ShouldAutoPair(behavior, localUserData_, peerUserData_)) {
    sendPairRequest();
  }
}

bool ShareConnection::ShouldAutoPair(AutoPairBehavior behavior, const UserData& local, const UserData& peer) {
  // Different directories rule out pairing before users are compared. Within one directory the
  // same non-empty user id pairs under both automatic settings, while a shared team counts under
  // AUTO_PAIR_USER_TEAM alone. Two empty user ids do not match.
  if (behavior == AUTO_PAIR_MANUAL || local.directory != peer.directory) return false;
  if (!local.userId.empty() && local.userId == peer.userId) return true;
  return behavior == AUTO_PAIR_USER_TEAM && local.hasMatchingTeam(peer);
}

bool ShareConnection::isTunnelSocketAddressValid(const rtc::SocketAddress& address) {
  // A loopback address passes even with port 0; others need a port.
  return address.IsComplete() || address.IsLoopbackIP();
}

void ShareConnection::updatePeerStatus(PeerStatus status) {
  if (status == peerStatus_) return;
  RTC_LOG(LS_INFO) << logPrefix() << " status changed from " << PeerStatusName(peerStatus_) << " to "
                   << PeerStatusName(status);
  // Stored before the signal, so a handler that asks the link sees the new status.
  peerStatus_ = status;
  signalStatusChanged();
}

void ShareConnection::updateTunnelStatus(TunnelStatus status) {
  if (status == tunnelStatus_) return;
  RTC_LOG(LS_INFO) << logPrefix() << " tunnel status changed from " << tunnelStatus_ << " to " << status;
  tunnelStatus_ = status;
  signalStatusChanged();
}

// Passes getTunnelStatus() and not tunnelStatus_, since a derived link works its status out from
// its records.
void ShareConnection::signalStatusChanged() { SignalStatusChanged(this, peerStatus_, getTunnelStatus()); }

void ShareConnection::delayedDisconnect() {
  thread_->PostDelayed(RTC_FROM_HERE, kDelayedDisconnectMs, this, MSG_DISCONNECT);
}

// May be called repeatedly: a second call finds the socket closed, no attempt open and the status
// unchanged, and raises nothing. The closed socket object stays in socket_.
void ShareConnection::disconnect() {
  if (socket_ && socket_->GetState() != rtc::AsyncPacketSocket::STATE_CLOSED) {
    RTC_LOG(LS_INFO) << logPrefix() << " closing socket";
    socket_->Close();
  }
  if (authRequested_) {
    RTC_LOG(LS_INFO) << logPrefix() << " disconnected with auth request in progress";
    SignalError(this, brevanto::CREDENTIAL_ERROR, ErrorKeys::authDisconnect);
    resetAuthRequestFlag(false);
  }
  // Must precede setUpHeartbeat, which would schedule another heartbeat while misses remain.
  missedHeartbeats_ = 0;
  setUpHeartbeat(false);
  updatePeerStatus(disconnected);
}

void ShareConnection::reportClose(int error) {
  RTC_LOG(LS_INFO) << logPrefix() << " close : " << error;
  if (error != 0) SignalError(this, brevanto::NETWORK_ERROR, ErrorKeys::socketError);
}

void ShareConnection::OnConnect(rtc::AsyncPacketSocket*) { RTC_LOG(LS_INFO) << logPrefix() << " connect"; }

void ShareConnection::OnClose(rtc::AsyncPacketSocket* socket, int error) {
  reportClose(error);
  disconnect();
  // Unsubscribes the socket that reported the close, after the link has settled.
  if (socket) socket->UnsubscribeCloseEvent(this);
}

void ShareConnection::setSocket(std::unique_ptr<rtc::AsyncPacketSocket> socket) {
  // Destroys the previous socket on the spot, so a caller that may be running inside that socket's
  // callback has to release it first.
  socket_ = std::move(socket);
  connectSignals();
}

std::unique_ptr<rtc::AsyncPacketSocket> ShareConnection::releaseSocket() {
  if (socket_) {
    // The three subscriptions from connectSignals are undone, so a socket given away can no longer
    // call into the link.
    socket_->UnsubscribeCloseEvent(this);
    socket_->SignalReadPacket.disconnect(this);
    socket_->SignalConnect.disconnect(this);
  }
  return std::move(socket_);
}

void ShareConnection::connectSignals() {
  if (!socket_) return;
  socket_->SignalReadPacket.connect(this, &ShareConnection::OnReadPacket);
  socket_->SignalConnect.connect(this, &ShareConnection::OnConnect);
  socket_->SubscribeCloseEvent(this, [this](rtc::AsyncPacketSocket* s, int error) { OnClose(s, error); });
}

}  // namespace networksharing
