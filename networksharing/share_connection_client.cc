/*
 * Dials a sharing host and turns what it announces into adapter records, reported through
 * SignalTunnelOpened and SignalTunnelClosed. The front of candidates_ is the address in use; a
 * failed dial, timeout or broken connection drops it and dials the next, and endLink ends the link
 * when none is left. Once connected, both sides exchange identities, onUserData presents a token,
 * a secret key or a pair request, and onAccept then asks for a tunnel. Tunnel and proxy offers
 * count after that acceptance, and if they lie on the link's network. tunnels_ holds the open
 * tunnels, and changes to it are signalled.
 */
#include "networksharing/share_connection_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <utility>

#include "net/socketutil.h"
#include "networksharing/connection_packet.h"
#include "networksharing/keys.h"
#include "networksharing/peer_adapter_guid.h"
#include "rtc_base/async_tcp_socket.h"
#include "rtc_base/logging.h"

namespace networksharing {
namespace {

using Type = ConnectionPacketDataType;

// The number a tunnel record keeps when the host's packet carries none.
constexpr uint64_t kDefaultTunnelNumber = 1250000;

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  // The sizes are compared first because this form of std::equal would read past the end of a
  // shorter b. The casts are needed because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A tunnel id becomes the second part of an adapter guid: it must not hold a separator.
bool IsUsableTunnelId(const std::string& id) {
  // Joining the separators makes a set of characters, so an id with any single character of either
  // is refused.
  return !id.empty() && id.find_first_of(std::string(kPeerAsHostSeparator) + kPeerAsClientSeparator) == std::string::npos;
}

// The host part of "[scheme://]host[:port]" as an IP literal. Credentials in the text are
// refused: they travel apart from the address.
bool ProxyHostIp(std::string text, rtc::IPAddress* ip) {
  // Tested on the whole text, before the scheme is cut off.
  if (text.find('@') != std::string::npos) return false;
  const size_t scheme = text.find("://");
  if (scheme != std::string::npos) text.erase(0, scheme + 3);
  if (rtc::IPFromString(text, ip)) return true;
  // Covers an IPv6 literal in brackets without a port, such as "[::1]".
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') return rtc::IPFromString(text.substr(1, text.size() - 2), ip);
  rtc::SocketAddress address;
  if (!address.FromString(text) || address.IsUnresolvedIP()) return false;
  *ip = address.ipaddr();
  return true;
}

// A proxy address text for the log, without whatever precedes an "@".
std::string LoggableProxy(const std::string& text) {
  const size_t at = text.rfind('@');
  return at == std::string::npos ? text : "[credentials]" + text.substr(at);
}

std::string AddressText(const rtc::IPAddress& ip, int port) {
  return "[" + ip.ToString() + "]:" + std::to_string(port);
}

}  // namespace

ShareConnectionClient::ShareConnectionClient(rtc::Thread* thread, brevanto::ISecureStorageProvider* secureStorage,
                                             uint64_t connectionId, const NetworkShareData& share,
                                             const brevanto::NetworkData& localNetwork, KnownHostCheck knownHostCheck)
    : ShareConnection(thread, secureStorage, connectionId, localNetwork),
      shareData_(share),
      knownHostCheck_(std::move(knownHostCheck)) {
  // May be empty, in which case the link adopts the uuid of the first identity the host sends.
  peerUserData_.uuid = share.uuid;
  candidates_.push_back({share, localNetwork});
}

ShareConnectionClient::~ShareConnectionClient() = default;

void ShareConnectionClient::OnMessage(rtc::Message* msg) {
  if (msg->message_id != MSG_CONNECT_TIMEOUT) {
    ShareConnection::OnMessage(msg);
    return;
  }
  RTC_LOG(LS_ERROR) << logPrefix() << " connect timeout";
  // A timeout is handled like a broken connection, with a non-zero error so that the next
  // candidate gets its turn.
  handleClose(1, false);
}

// Dials the first address of the front candidate, over that candidate's network. A dial to the
// same target that is connected or in flight is left alone. Anything else tears down the old
// connection, with its status and tunnels, before a new socket is made. The outcome arrives later
// through OnConnect, OnClose or MSG_CONNECT_TIMEOUT.
void ShareConnectionClient::connect() {
  if (candidates_.empty()) return;
  const Candidate candidate = candidates_.front();
  const rtc::IPAddress host =
      candidate.address.addresses.empty() ? rtc::IPAddress() : candidate.address.addresses.front();
  const int port = candidate.address.port;
  updatePeerNetworkData(candidate.network);
  rtc::SocketAddress target(host, port);
  // A link-local IPv6 address means nothing without the interface it belongs to.
  target.SetScopeID(static_cast<int>(candidate.address.scopeId));

  // A closed socket to the same target falls through both checks and is dialled afresh.
  if (socket() && dialled_ == target) {
    const rtc::AsyncPacketSocket::State state = socket()->GetState();
    if (state == rtc::AsyncPacketSocket::STATE_CONNECTED) {
      RTC_LOG(LS_INFO) << logPrefix() << " already connected to " << AddressText(host, port) << " state " << state;
      return;
    }
    if (state == rtc::AsyncPacketSocket::STATE_CONNECTING) {
      RTC_LOG(LS_INFO) << logPrefix() << " connect already in-flight to " << AddressText(host, port) << ", skipping";
      return;
    }
  }

  updatePeerStatus(disconnected);
  clearTunnels(true);
  dropSocket();
  // Starts a new round: endLink may signal the close once more, and credentials sent on the old
  // connection no longer count for this one.
  closeSignalled_ = false;
  resetPresented();
  // Tested after the teardown, so a candidate without an address still ends the old connection.
  if (host.IsNil()) return;
  RTC_LOG(LS_INFO) << logPrefix() << " will establish connection to " << AddressText(host, port) << " on "
                   << candidate.address.localAddress.ToString();

  std::unique_ptr<rtc::Socket> raw(thread_->socketserver()->CreateSocket(host.family(), SOCK_STREAM));
  if (!raw) {
    RTC_LOG(LS_ERROR) << logPrefix() << " Failed to create socket";
    return;
  }
  raw->SetOption(rtc::Socket::OPT_NODELAY, 1);
  // Done before Connect, because the first packets leave with it.
  if (!brevanto::ApplyEngineSocketMark(raw->GetDescriptor())) {
    RTC_LOG(LS_ERROR) << logPrefix() << " failed to mark the socket to " << AddressText(host, port);
    return;
  }
  if (!candidate.address.localAddress.IsNil()) {
    // Port 0 lets the system choose the source port.
    rtc::SocketAddress local(candidate.address.localAddress, 0);
    local.SetScopeID(static_cast<int>(candidate.address.scopeId));
    if (raw->Bind(local) < 0) {
      RTC_LOG(LS_ERROR) << logPrefix() << " failed to bind to " << candidate.address.localAddress.ToString() << ": "
                        << std::strerror(raw->GetError()) << " (" << raw->GetError() << ")";
      return;
    }
  }
  // A network without a description leaves the socket unbound to any network.
  if (!peerNetwork_.description.empty() && !brevanto::NetworkDataBind(peerNetwork_, raw->GetDescriptor())) {
    RTC_LOG(LS_ERROR) << logPrefix() << " failed to bind to " << peerNetwork_.description << " "
                      << peerNetwork_.ip.ToString();
    return;
  }
  if (raw->Connect(target) < 0) {
    RTC_LOG(LS_ERROR) << logPrefix() << " failed to connect to " << host.ToString() << ": "
                      << std::strerror(raw->GetError()) << " (" << raw->GetError() << ")";
    // Closes the failed socket before handlers run and before connectFailed may dial again.
    raw.reset();
    SignalError(this, brevanto::NETWORK_ERROR, ErrorKeys::connectError);
    connectFailed();
    return;
  }
  // Recorded once the connect is under way, so an address that could not be dialled is not taken
  // for one in flight.
  dialled_ = target;
  // The packet socket takes over ownership of the raw socket.
  setSocket(std::make_unique<rtc::AsyncTCPSocket>(raw.release(), true));
  thread_->PostDelayed(RTC_FROM_HERE, kConnectTimeoutMs, this, MSG_CONNECT_TIMEOUT);
}

void ShareConnectionClient::connectFailed() {
  // A candidate that cannot even be dialled counts as a failed one, so that the link moves on
  // or ends instead of waiting for a connect that never comes.
  if (!candidates_.empty()) candidates_.pop_front();
  if (!candidates_.empty()) {
    RTC_LOG(LS_INFO) << logPrefix() << " trying next address";
    connect();
    return;
  }
  endLink(false);
}

// Unsubscribes first, so that closing cannot call back into the link. Deletion is left to a posted
// task because this may run inside the old socket's own close callback, by way of handleClose and
// connect.
void ShareConnectionClient::dropSocket() {
  std::unique_ptr<rtc::AsyncPacketSocket> old = releaseSocket();
  if (!old) return;
  old->Close();
  thread_->PostTask([old = std::move(old)] {});
}

void ShareConnectionClient::moveToNextAddress() {
  if (candidates_.empty()) return;
  candidates_.pop_front();
  // With no address left it neither dials nor ends the link.
  if (candidates_.empty()) return;
  RTC_LOG(LS_INFO) << logPrefix() << " trying next address";
  // The old attempt's timer would otherwise strike the new one.
  thread_->Clear(this, MSG_CONNECT_TIMEOUT);
  connect();
}

void ShareConnectionClient::OnConnect(rtc::AsyncPacketSocket* socket) {
  ShareConnection::OnConnect(socket);
  // Set before the identity goes out, because onUserData presents credentials only in this status.
  updatePeerStatus(unauthenticated);
  sendUserData();
  // From here on a silent host is found by heartbeats, not by the connect timeout.
  thread_->Clear(this, MSG_CONNECT_TIMEOUT);
  setUpHeartbeat(false);
}

void ShareConnectionClient::OnClose(rtc::AsyncPacketSocket*, int error) { handleClose(error, false); }

// Other candidates are still tried first. The requested flag reaches SignalConnectionClosed if
// none remains.
void ShareConnectionClient::peerNetworkRemoved() { handleClose(1, true); }

// Moves on to the next candidate or ends the link. With A and B listed, an error on A drops A and
// dials B without raising an error; an error on B leaves nothing, so the error is raised and the
// link ends. Error 0 skips the search and keeps the candidate at the front, where a later
// connect() finds it.
void ShareConnectionClient::handleClose(int error, bool requested) {
  setUpHeartbeat(false);
  // An attempt given up on is closed, so that a later dial of the same address is not
  // taken for one still in flight.
  if (socket()) socket()->Close();
  if (error != 0 && !candidates_.empty()) {
    candidates_.pop_front();
    if (!candidates_.empty()) {
      RTC_LOG(LS_INFO) << logPrefix() << " trying next address";
      thread_->Clear(this, MSG_CONNECT_TIMEOUT);
      connect();
      return;
    }
  }
  reportClose(error);
  endLink(requested);
  if (socket()) socket()->UnsubscribeCloseEvent(this);
}

// Also reached by the MSG_DISCONNECT timer, since the base calls disconnect() virtually.
void ShareConnectionClient::disconnect() { endLink(true); }

// Signals the close once per round, then closes the socket, the tunnels and the proxy adapter.
// connect() opens the next round.
void ShareConnectionClient::endLink(bool requested) {
  thread_->Clear(this, MSG_CONNECT_TIMEOUT);
  if (!closeSignalled_) {
    // Set before the signal, so a handler that calls disconnect() does not raise it again.
    closeSignalled_ = true;
    SignalConnectionClosed(this, requested);
  }
  // The qualified name matters: a plain disconnect() would come straight back here.
  ShareConnection::disconnect();
  clearTunnels(true);
  closeProxyAdapter();
}

// Takes a fresh announcement of the host and tells whether it differs from the last one. A new
// address is queued or dialled according to the state of the link; then, if the link is connected
// but unpaired, a secret key or a pair request goes out.
bool ShareConnectionClient::updateNetworkShareData(const NetworkShareData& share, const brevanto::NetworkData& network,
                                                   bool pairRequest) {
  const bool changed = share != shareData_;
  if (changed) {
    shareData_ = share;
    Candidate candidate{share, network};
    // Address and network are compared together, so the same address on another network is a new
    // candidate.
    const bool listed = std::any_of(candidates_.begin(), candidates_.end(), [&](const Candidate& c) {
      return c.address == candidate.address && c.network == candidate.network;
    });
    if (!listed) {
      const std::string first = share.addresses.empty() ? std::string() : share.addresses.front().ToString();
      RTC_LOG(LS_INFO) << logPrefix() << " adding new address [" << first << "]:" << share.port;
      const bool inFlight = thread_->HasPending(this, MSG_CONNECT_TIMEOUT);
      // A working connection is kept when the new address is on a network marked shareNetwork; the
      // address waits as a fallback.
      if (network.shareNetwork && isConnected()) {
        candidates_.push_back(candidate);
      } else if (!inFlight || getPeerNetworkData().guid == network.guid) {
        candidates_.push_front(candidate);
        connect();
      } else {
        candidates_.push_back(candidate);
      }
    }
    // A dial just started above is not connected yet, so this reaches a connection that was left
    // standing.
    if (isConnected()) {
      RTC_LOG(LS_INFO) << logPrefix() << " updating user data";
      sendUserData();
    }
  }
  // Remembered for a link that is not connected yet; onUserData acts on it when the host
  // identifies itself.
  if (pairRequest) pairRequested_ = true;
  if (isConnected() && getPeerStatus() == unauthenticated) {
    // A secret key takes precedence, and then no separate pair request is sent.
    if (!share.secretKey.empty()) {
      shareData_.secretKey = share.secretKey;
      sendSecretKey(share.secretKey);
    } else if (pairRequest) {
      sendPairRequest();
    }
  }
  return changed;
}

void ShareConnectionClient::sendSecretKey(const std::string& key) {
  RTC_LOG(LS_INFO) << logPrefix() << " sending secret key";
  ConnectionPacketBuilder packet(ConnectionMsg::SECRET_KEY);
  packet.addString(Type::SECRET_KEY_TEXT, key);
  // Opens an attempt, because onAuthToken refuses a token that arrives without one.
  if (sendConnectionPacket(packet)) setAuthRequestFlag(true);
}

void ShareConnectionClient::OnReadPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size,
                                         const rtc::SocketAddress& remote, const int64_t& packetTime) {
  // Frames still buffered when the link was closed from inside an earlier frame go nowhere.
  if (socket != this->socket() || !isConnected()) return;
  const ConnectionPacketReader packet(data, static_cast<uint16_t>(size));
  if (size > ConnectionPacketBuilder::kMaxPacketLength || !packet.isValid()) {
    RTC_LOG(LS_ERROR) << logPrefix() << " bad packet";
    return;
  }
  // Taken from valid packets of every kind, heartbeats included. This is what lets
  // sendConnectionPacket use newer codes.
  peerReleaseVersion_ = packet.getReleaseVersion();
  const ConnectionMsg message = packet.getMessage();
  if (message != ConnectionMsg::HEARTBEAT) RTC_LOG(LS_INFO) << logPrefix() << " recv " << string(message);
  switch (message) {
    case ConnectionMsg::USER_DATA: onUserData(packet); break;
    case ConnectionMsg::AUTH_TOKEN: onAuthToken(packet); break;
    case ConnectionMsg::SHARE_CONNECTION_ERROR: onShareConnectionError(packet); break;
    case ConnectionMsg::ACCEPT: onAccept(); break;
    case ConnectionMsg::CAPABILITIES: onCapabilities(packet); break;
    case ConnectionMsg::CLOSE_TUNNEL: onCloseTunnel(packet); break;
    case ConnectionMsg::TUNNEL_INFO: onTunnelInfo(packet, remote); break;
    case ConnectionMsg::TUNNEL_ERROR: onTunnelError(packet); break;
    // Heartbeats and pair requests are left to the base.
    default: ShareConnection::OnReadPacket(socket, data, size, remote, packetTime); break;
  }
}

// For a gateway probe the token goes out if the check knows this uuid at the address actually
// connected to. Without a check or a socket the answer is no.
bool ShareConnectionClient::mayPresentAuthToken() const {
  if (!isGatewayProbe()) return true;
  return knownHostCheck_ && socket() && knownHostCheck_(peerUserData_.uuid, socket()->GetRemoteAddress().ipaddr());
}

// Checks who answered, adopts the identity and then presents what this device has to offer. The
// order is stored token, secret key, pair request. If a stored token may not be presented, the
// other two are not tried either.
void ShareConnectionClient::onUserData(const ConnectionPacketReader& packet) {
  std::string text;
  if (!packet.readString(Type::USER_DATA_TEXT, text)) return;
  UserData received;
  if (!UserData::FromString(text, received)) {
    RTC_LOG(LS_WARNING) << logPrefix() << " user data without an identity, ignored";
    return;
  }
  const std::string expected = peerUserData_.uuid;
  // Different letter case is accepted; a different identity ends the link without trying further
  // addresses.
  if (!expected.empty() && !EqualsIgnoringCase(received.uuid, expected)) {
    RTC_LOG(LS_WARNING) << logPrefix() << " host " << socket()->GetRemoteAddress().ToString() << " identifies as "
                        << received.uuid << ", not as the host of this link; closing";
    endLink(false);
    return;
  }
  if (expected.empty()) {
    RTC_LOG(LS_INFO) << logPrefix() << " host " << socket()->GetRemoteAddress().ToString() << " identifies as "
                     << received.uuid;
  } else {
    // Keeps the link's own spelling, since the uuid is part of the token's storage key and of the
    // adapter guids. If the link knows "ab12" and the host says "AB12", the record of "ab12" is
    // still found.
    received.uuid = expected;
  }
  const std::string oldDisplayName = peerUserData_.displayName;
  peerUserData_ = std::move(received);

  // Hosts of another directory pass only if both sides allow it.
  if (localUserData_.directory != peerUserData_.directory &&
      !(localUserData_.allowCrossDirectory && peerUserData_.allowCrossDirectory)) {
    RTC_LOG(LS_INFO) << logPrefix() << " host is in another directory, closing";
    endLink(false);
    return;
  }
  if (peerUserData_.displayName != oldDisplayName) SignalDisplayNameChanged(this, peerUserData_.displayName);
  // A later identity from an accepted host refreshes the stored data but starts no new pairing.
  if (peerStatus_ != unauthenticated) return;

  const std::string token = getAuthTokenFor(&peerUserData_, false);
  if (!token.empty()) {
    if (mayPresentAuthToken()) {
      sendAuthToken(token);
    } else {
      RTC_LOG(LS_WARNING) << logPrefix() << " not presenting the stored auth token: this host was not met at "
                          << socket()->GetRemoteAddress().ipaddr().ToString() << " before";
    }
  } else if (!shareData_.secretKey.empty()) {
    sendSecretKey(shareData_.secretKey);
  } else if (pairRequested_ || ShouldAutoPair(autoPairBehavior_, localUserData_, peerUserData_)) {
    sendPairRequest();
  }
}

void ShareConnectionClient::onAuthToken(const ConnectionPacketReader& packet) {
  std::string token;
  if (!packet.readString(Type::AUTH_TOKEN_TEXT, token)) return;
  // Without this a host could replace the stored token unasked.
  if (!isAuthRequested()) {
    RTC_LOG(LS_ERROR) << logPrefix() << " received auth token without requesting auth";
    return;
  }
  if (peerStatus_ != unauthenticated) {
    RTC_LOG(LS_ERROR) << logPrefix() << " received auth token, but already authenticated";
    return;
  }
  // Storing an empty token would erase the pairing.
  if (token.empty()) {
    RTC_LOG(LS_ERROR) << logPrefix() << " received an empty auth token, ignored";
    return;
  }
  RTC_LOG(LS_INFO) << logPrefix() << " received auth token, saving and using";
  setAuthTokenFor(&peerUserData_, token);
  // Presenting the new token is what asks the host to accept. The attempt stays open until
  // onAccept, so the auth timeout covers this step too.
  sendAuthToken(token);
}

// Carries out what the host's error asks for. The three options of an unpairing, all true, erase
// the token, close the tunnels, end the link and raise SignalRemoveSettings, in that order. A
// packet lacking a field changes nothing.
void ShareConnectionClient::onShareConnectionError(const ConnectionPacketReader& packet) {
  uint16_t code = 0;
  std::string messageKey;
  errorOptions options;
  if (!packet.readUInt16(Type::ERROR_CODE, code) || !packet.readString(Type::ERROR_MESSAGE, messageKey) ||
      !packet.readBool(Type::ERROR_CLEAR_AUTH, options.clearAuth) ||
      !packet.readBool(Type::ERROR_CLOSE_CONNECTION, options.closeConnection) ||
      !packet.readBool(Type::ERROR_REMOVE_PEER, options.removePeer)) {
    RTC_LOG(LS_WARNING) << logPrefix() << " incomplete connection error, ignored";
    return;
  }
  RTC_LOG(LS_INFO) << logPrefix() << " connection rejected " << code << " " << messageKey << " " << options.clearAuth
                   << " " << options.closeConnection << " " << options.removePeer;
  // Raised even if the pairing options are dropped below.
  SignalError(this, static_cast<brevanto::LoginErrorType>(code), messageKey);
  // Only a host this device presented itself to, or that accepted it, may undo a pairing.
  if ((options.clearAuth || options.removePeer) && peerStatus_ != authenticated && !hasPresentedCredentials()) {
    RTC_LOG(LS_WARNING) << logPrefix() << " ignoring clear-auth and remove-peer from a host this link presented nothing to";
    // The request to close the connection is still honoured.
    options.clearAuth = false;
    options.removePeer = false;
  }
  if (options.clearAuth) {
    setAuthTokenFor(&peerUserData_, std::string());
    // The connection may stay open, so the status falls back to unauthenticated and pairing can
    // start again on it.
    if (peerStatus_ == authenticated) {
      updatePeerStatus(unauthenticated);
      closeProxyAdapter();
    }
    resetAuthRequestFlag(false);
  }
  if (options.clearAuth || options.closeConnection) clearTunnels(true);
  if (options.closeConnection) endLink(false);
  if (options.removePeer) SignalRemoveSettings(this);
}

void ShareConnectionClient::onAccept() {
  // Comes first, because sendTunnelRequest refuses to send while the status is not authenticated.
  updatePeerStatus(authenticated);
  sendTunnelRequest();
  resetAuthRequestFlag(false);
  sendCapabilities();
}

bool ShareConnectionClient::isOnLinkNetwork(const rtc::IPAddress& ip) const {
  if (ip.IsNil()) return false;
  // The address the link is connected to counts even if it lies outside the network's prefix.
  if (socket() && ip == socket()->GetRemoteAddress().ipaddr()) return true;
  const brevanto::NetworkData& network = getPeerNetworkData();
  // Prefix length 0 is refused because cutting to 0 bits would make every address of the family
  // match.
  if (network.ip.family() != ip.family() || network.prefixLength == 0) return false;
  const int bits = static_cast<int>(network.prefixLength);
  return rtc::TruncateIP(ip, bits) == rtc::TruncateIP(network.ip, bits);
}

bool ShareConnectionClient::isProxyAddressOnLinkNetwork(const std::string& text) const {
  rtc::IPAddress ip;
  // A proxy given by host name or with credentials in its text fails in the parsing step.
  return ProxyHostIp(text, &ip) && isOnLinkNetwork(ip);
}

// Both guids derive from the host's uuid alone, so the close signal names the same adapter as the
// open one without a stored record.
ShareTunnelMessage ShareConnectionClient::makeProxyRecord() const {
  ShareTunnelMessage record;
  record.peer_adapter_guid = getPeerAsHostProxyAdapterGuid(peerUserData_.uuid);
  record.network.guid = record.peer_adapter_guid;
  return record;
}

void ShareConnectionClient::closeProxyAdapter() {
  // Without the host's identity there is no adapter to name.
  if (peerUserData_.uuid.empty()) return;
  // No note is kept of whether the adapter is open, so this is also raised when no proxy was ever
  // offered.
  SignalTunnelClosed(makeProxyRecord());
}

void ShareConnectionClient::onCapabilities(const ConnectionPacketReader& packet) {
  if (peerStatus_ != authenticated) {
    RTC_LOG(LS_WARNING) << logPrefix() << " ignoring capabilities from a host that has not accepted this device";
    return;
  }
  std::string proxy;
  // A missing or empty address withdraws an earlier offer.
  if (!packet.readString(Type::PROXY_ADDRESS, proxy) || proxy.empty()) {
    closeProxyAdapter();
    return;
  }
  if (!isProxyAddressOnLinkNetwork(proxy)) {
    RTC_LOG(LS_WARNING) << logPrefix() << " ignoring proxy offer " << LoggableProxy(proxy)
                        << ": not an address of the host's network";
    closeProxyAdapter();
    return;
  }
  RTC_LOG(LS_INFO) << logPrefix() << " supports proxy on " << proxy;
  std::string credential;
  // Without a credential of its own the proxy is used with the pairing token.
  if (!packet.readString(Type::PROXY_CREDENTIAL, credential)) credential = getAuthTokenFor(&peerUserData_, false);
  ShareTunnelMessage record = makeProxyRecord();
  const std::string guid = record.network.guid;
  record.network = getPeerNetworkData();
  // The copy of the network data has just overwritten the guid, so it is put back.
  record.network.guid = guid;
  if (socket()) {
    // The adapter's address is this device's end of the connection.
    record.network.ip = socket()->GetLocalAddress().ipaddr();
    record.network.scopeId = static_cast<uint32_t>(socket()->GetLocalAddress().scope_id());
  }
  record.network.proxyUrl = proxy;
  // For uuid "ab12" and credential "xyz" the text is "ab12:xyz".
  record.network.proxyCredentials = localUserData_.uuid + ":" + credential;
  record.local_interface = getPeerNetworkData().description;
  SignalTunnelOpened(record);
}

void ShareConnectionClient::onCloseTunnel(const ConnectionPacketReader& packet) {
  std::string id;
  if (!packet.readString(Type::TUNNEL_ID, id)) return;
  RTC_LOG(LS_INFO) << logPrefix() << " received close tunnel for " << id;
  auto it = tunnels_.find(id);
  if (it == tunnels_.end()) return;
  // Copied because the erase destroys the entry before the signal needs it.
  const ShareTunnelMessage closed = it->second;
  tunnels_.erase(it);
  if (tunnels_.empty()) updateTunnelStatus(inactive);
  SignalTunnelClosed(closed);
  // With no unpaused tunnel left, an enabled heartbeat goes from every 5 s back to 15 s.
  setUpHeartbeat(false);
}

// Reads a tunnel offer into a local record, checks it, and only then touches tunnels_. Most
// refusals set a tunnel status that tells why. An accepted offer is new, a repeat or a change of a
// known id, and the end of the method treats the three differently.
void ShareConnectionClient::onTunnelInfo(const ConnectionPacketReader& packet, const rtc::SocketAddress& remote) {
  // Without an address in the packet the tunnel is at the host's own address.
  rtc::IPAddress hostIp = remote.ipaddr();
  std::string text;
  if (packet.readString(Type::ADDRESS, text) && !rtc::IPFromString(text, &hostIp)) {
    RTC_LOG(LS_WARNING) << logPrefix() << " tunnel info with an address that is not an IP address";
    updateTunnelStatus(tunnelError);
    return;
  }
  uint16_t port = 0;
  std::string id;
  if (!packet.readUInt16(Type::TUNNEL_PORT, port) || !packet.readString(Type::TUNNEL_ID, id)) {
    RTC_LOG(LS_WARNING) << logPrefix() << " tunnel info without port or id";
    updateTunnelStatus(tunnelError);
    return;
  }
  ShareTunnelMessage record;
  brevanto::NetworkData& network = record.network;
  packet.readString(Type::TUNNEL_ISP, network.isp);
  packet.readString(Type::TUNNEL_COUNTRY_CODE, network.countryCode);
  record.number = kDefaultTunnelNumber;
  packet.readUInt64(Type::TUNNEL_NUMBER, record.number);
  packet.readString(Type::TUNNEL_NAME, network.name);
  packet.readString(Type::TUNNEL_SSID, network.ssid);
  if (packet.readString(Type::TUNNEL_PUBLIC_IP, text) && !rtc::IPFromString(text, &network.publicIp)) {
    // An unreadable public IP is left blank and does not refuse the tunnel.
    network.publicIp = rtc::IPAddress();
  }
  packet.readString(Type::TUNNEL_PROXY_ADDRESS, network.proxyUrl);
  std::string proxyCredential;
  packet.readString(Type::TUNNEL_PROXY_CREDENTIAL, proxyCredential);

  if (peerStatus_ != authenticated) {
    RTC_LOG(LS_WARNING) << logPrefix() << " tunnel info " << id << " before the host accepted this device";
    updateTunnelStatus(notAuthenticated);
    return;
  }
  if (shareData_.addresses.empty()) {
    updateTunnelStatus(noNetworks);
    return;
  }
  if (!IsUsableTunnelId(id)) {
    RTC_LOG(LS_WARNING) << logPrefix() << " tunnel info with an unusable tunnel id";
    updateTunnelStatus(tunnelError);
    return;
  }
  if (!isOnLinkNetwork(hostIp)) {
    RTC_LOG(LS_WARNING) << logPrefix() << " tunnel " << id << " at " << hostIp.ToString()
                        << " refused: not an address of the host's network";
    updateTunnelStatus(tunnelError);
    return;
  }
  if (!network.proxyUrl.empty() && !isProxyAddressOnLinkNetwork(network.proxyUrl)) {
    RTC_LOG(LS_WARNING) << logPrefix() << " tunnel " << id << " refused: its proxy "
                        << LoggableProxy(network.proxyUrl) << " is not an address of the host's network";
    updateTunnelStatus(tunnelError);
    return;
  }
  // The limit concerns new ids; an update of a tunnel already held passes even when the table is
  // full.
  if (tunnels_.size() >= kMaxTunnels && tunnels_.count(id) == 0) {
    RTC_LOG(LS_WARNING) << logPrefix() << " tunnel " << id << " ignored: the host already holds " << kMaxTunnels
                        << " tunnels on this link";
    return;
  }

  updateTunnelStatus(active);
  record.peer_adapter_guid = getPeerAsHostAdapterGuid(peerUserData_.uuid, id);
  RTC_LOG(LS_INFO) << logPrefix() << " received tunnel info " << hostIp.ToString() << ":" << port << " "
                   << record.peer_adapter_guid;
  record.tunnel_address = rtc::SocketAddress(hostIp, port);
  // The address text has no scope of its own here, so a link-local tunnel address takes the
  // connection's.
  record.tunnel_address.SetScopeID(remote.scope_id());
  record.local_interface = getPeerNetworkData().description;
  // The network carries the host's plain id, whereas peer_adapter_guid joins it to the host's
  // uuid.
  network.guid = id;
  network.description = getPeerNetworkData().description;
  if (socket()) {
    network.ip = socket()->GetLocalAddress().ipaddr();
    network.scopeId = static_cast<uint32_t>(socket()->GetLocalAddress().scope_id());
  }
  network.shareNetwork = getPeerNetworkData().shareNetwork;
  network.proxyCredentials = localUserData_.uuid + ":" + proxyCredential;

  auto it = tunnels_.find(id);
  if (it != tunnels_.end()) {
    // A repeat of the same offer clears the pause mark and opens nothing again.
    if (it->second == record) {
      it->second.paused = false;
      return;
    }
    // Copied so that a handler that changes tunnels_ cannot pull the record away. The old record
    // is closed before the new one opens, because both carry the same adapter guid.
    const ShareTunnelMessage old = it->second;
    SignalTunnelClosed(old);
  }
  tunnels_[id] = record;
  SignalTunnelOpened(record);
  // Runs after the record is stored, so the new tunnel counts toward the shorter interval.
  setUpHeartbeat(false);
}

void ShareConnectionClient::onTunnelError(const ConnectionPacketReader& packet) {
  uint16_t code = 0;
  bool clear = false;
  uint16_t status = 0;
  if (!packet.readUInt16(Type::ERROR_CODE, code) || !packet.readBool(Type::ERROR_CLEAR_TUNNELS, clear) ||
      !packet.readUInt16(Type::ERROR_TUNNEL_STATUS, status)) {
    return;
  }
  // The value becomes an enum below, so it must lie within 0 to 9; a 10 is ignored together with
  // its clear flag.
  if (status > kLastTunnelStatus) {
    RTC_LOG(LS_WARNING) << logPrefix() << " tunnel error with unknown tunnel status " << status << ", ignored";
    return;
  }
  RTC_LOG(LS_INFO) << logPrefix() << " tunnel error " << code << " " << status;
  updateTunnelStatus(static_cast<TunnelStatus>(status));
  // Passing false keeps the status just set, which would otherwise be overwritten with inactive.
  if (clear) clearTunnels(false);
}

// Tests permission, acceptance and address in that order; the first that fails is reported as the
// tunnel status and nothing is sent.
void ShareConnectionClient::sendTunnelRequest() {
  if (!tunnelAllowed_) {
    updateTunnelStatus(disabledOnClient);
    return;
  }
  if (peerStatus_ != authenticated) {
    updateTunnelStatus(notAuthenticated);
    return;
  }
  if (!isTunnelSocketAddressValid(tunnelSocketAddress_)) {
    updateTunnelStatus(inactive);
    return;
  }
  updateTunnelStatus(hasActiveNonPausedTunnels() ? active : !tunnels_.empty() ? paused : inactive);
  RTC_LOG(LS_INFO) << logPrefix() << " sending tunnel request for " << tunnelSocketAddress_.ToString();
  ConnectionPacketBuilder packet(ConnectionMsg::REQUEST_TUNNEL);
  packet.addString(Type::ADDRESS, tunnelSocketAddress_.ToString());
  sendConnectionPacket(packet);
}

void ShareConnectionClient::requestTunnelSocket(const rtc::SocketAddress& address) {
  if (address == tunnelSocketAddress_ && isConnected()) return;
  RTC_LOG(LS_INFO) << logPrefix() << " requesting tunnel socket address " << address.ToString();
  // Stored before any dial, since onAccept sends the request from this member.
  tunnelSocketAddress_ = address;
  if (isConnected()) {
    RTC_LOG(LS_INFO) << logPrefix() << " client already connected to host, closing existing connections, if any...";
  } else if (thread_->HasPending(this, MSG_CONNECT_TIMEOUT)) {
    RTC_LOG(LS_INFO) << logPrefix() << " connect pending, will request tunnel when connected";
    return;
  } else {
    RTC_LOG(LS_INFO) << logPrefix() << " not connected, will try to connect";
    // This usually just starts a dial, so the packets below do not leave yet. The stale records
    // are still cleared, and the request follows from onAccept.
    connect();
  }
  sendCloseTunnel();
  // An unusable address thus closes the present tunnels without asking for a new one.
  if (isTunnelSocketAddressValid(address)) sendTunnelRequest();
}

void ShareConnectionClient::sendCloseTunnel() {
  RTC_LOG(LS_INFO) << logPrefix() << " sendCloseTunnel";
  sendConnectionPacket(ConnectionPacketBuilder(ConnectionMsg::CLOSE_TUNNEL));
  // The records go at once, without waiting for an answer from the host.
  clearTunnels(true);
}

void ShareConnectionClient::sendTunnelPause(ConnectionMsg message, const std::string& tunnelId, bool paused) {
  RTC_LOG(LS_INFO) << logPrefix() << (paused ? " sendPauseTunnel" : " sendResumeTunnel");
  ConnectionPacketBuilder packet(message);
  packet.addString(Type::TUNNEL_ID, tunnelId);
  sendConnectionPacket(packet);
  auto it = tunnels_.find(tunnelId);
  // The mark is set whether or not the packet went out, and an unknown id changes no record.
  if (it != tunnels_.end()) it->second.paused = paused;
  signalStatusChanged();
}

void ShareConnectionClient::sendPauseTunnel(const std::string& tunnelId) {
  sendTunnelPause(ConnectionMsg::PAUSE_TUNNEL, tunnelId, true);
}

void ShareConnectionClient::sendResumeTunnel(const std::string& tunnelId) {
  sendTunnelPause(ConnectionMsg::RESUME_TUNNEL, tunnelId, false);
}

std::vector<ShareTunnelMessage> ShareConnectionClient::getActiveShareTunnels() const {
  std::vector<ShareTunnelMessage> records;
  // Paused tunnels are included in the result; a lost connection or a share without addresses
  // gives an empty list.
  if (!isConnected() || shareData_.addresses.empty()) return records;
  for (const auto& [id, record] : tunnels_) records.push_back(record);
  return records;
}

bool ShareConnectionClient::hasActiveNonPausedTunnels() const {
  // The base uses this to choose the heartbeat interval.
  return std::any_of(tunnels_.begin(), tunnels_.end(), [](const auto& entry) { return !entry.second.paused; });
}

// The records outweigh the stored status. Of two tunnels with one paused the answer is active,
// with both paused it is paused, and with none it is the last stored reason, or disabledOnClient
// if tunnels are not allowed.
ShareConnection::TunnelStatus ShareConnectionClient::getTunnelStatus() const {
  if (peerStatus_ != authenticated) return inactive;
  if (hasActiveNonPausedTunnels()) return active;
  if (!tunnels_.empty()) return paused;
  return tunnelAllowed_ ? tunnelStatus_ : disabledOnClient;
}

void ShareConnectionClient::setTunnelAllowed(bool allowed) {
  // Must come first, because sendTunnelRequest reads the flag: it reports disabledOnClient after a
  // refusal and asks for a tunnel after a permission.
  ShareConnection::setTunnelAllowed(allowed);
  if (peerStatus_ == authenticated && !allowed) sendCloseTunnel();
  sendTunnelRequest();
}

void ShareConnectionClient::sendUnpair() {
  // The packet goes out while the connection still stands; closing it is left to the peer, which
  // is asked to do so.
  ShareConnection::sendUnpair();
  clearTunnels(false);
  closeProxyAdapter();
}

void ShareConnectionClient::sendCapabilities() {
  RTC_LOG(LS_INFO) << logPrefix() << " sending capabilities";
  ConnectionPacketBuilder packet(ConnectionMsg::CAPABILITIES);
  // A capability of 0 is expressed by leaving the field out; the packet is sent all the same.
  if (hostCapability_ != 0) packet.addUInt16(Type::HOST_CAPABILITY, hostCapability_);
  sendConnectionPacket(packet);
}

void ShareConnectionClient::setHostCapability(uint16_t capability) {
  hostCapability_ = capability;
  // Before acceptance the value just waits, since onAccept sends it.
  if (peerStatus_ == authenticated) sendCapabilities();
}

void ShareConnectionClient::clearTunnels(bool updateStatus) {
  // The records are moved out before the first signal, so handlers see an empty table and cannot
  // disturb the loop. The clear() is needed because a moved-from map has no guaranteed content.
  const std::map<std::string, ShareTunnelMessage> closed = std::move(tunnels_);
  tunnels_.clear();
  for (const auto& [id, record] : closed) SignalTunnelClosed(record);
  // Callers that have just set a more telling status pass false to keep it.
  if (updateStatus) updateTunnelStatus(inactive);
  setUpHeartbeat(false);
}

}  // namespace networksharing
