#ifndef CLIENTSDK_RECORDS_NETWORK_SHARING_H_
#define CLIENTSDK_RECORDS_NETWORK_SHARING_H_

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clientsdk/records/raw_value.h"

// Network sharing as the client sees it: this computer using, or sharing, the bonded
// connection of paired computers on the same LAN. The engine runs the sharing; these records
// carry its settings, its peers and what the service announcement publishes. Plain values;
// any thread. Every decoder here never fails: absent or mistyped members give the defaults
// of a default record.

namespace brevanto::client {

// Which peers pair without a request: none, the same user's, or the same user's and team's.
enum class AutoPairBehavior { manual, auto_user, auto_user_team };
template <>
struct RawValues<AutoPairBehavior> {
  using Case = RawCase<AutoPairBehavior, std::string_view>;
  static constexpr std::array<Case, 3> kCases{{{AutoPairBehavior::manual, "manual"},
                                               {AutoPairBehavior::auto_user, "auto_user"},
                                               {AutoPairBehavior::auto_user_team, "auto_user_team"}}};
};
// Case-folding conversion: "AUTO_USER" gives auto_user; any other word gives nothing.
std::optional<AutoPairBehavior> autoPairBehaviorFromString(std::string_view text);

namespace NetworkSharing {

enum class PeerRole { host, client };
// What this computer does with an incoming pair request.
enum class PairRequestBehavior { ask, accept, reject };
enum class PeerStatus : int64_t { disconnected = 0, unauthenticated = 1, authenticated = 2 };
enum class TunnelStatus : int64_t {
  inactive = 0,
  active = 1,
  disabledOnClient = 2,
  disabledOnHost = 3,
  noNetworks = 4,
  tunnelError = 5,
  notAuthenticated = 6,
  networksOverlimit = 7,
  vpnNotConnected = 8,
  paused = 9,
};

// A code with which another computer reaches this one as host.
struct ConnectCode {
  std::string code;

  bool operator==(const ConnectCode&) const = default;
};

struct PeerUuid {
  std::string uuid;

  bool operator==(const PeerUuid&) const = default;
};

struct Settings {
  // This computer uses peers' shared connections.
  bool clientEnabled = false;
  // This computer shares its connection.
  bool hostEnabled = false;
  // Bits per second.
  uint64_t hostTunnelRateLimit = 0;
  ConnectCode hostConnectCode;
  std::string displayName;
  bool p2pEnabled = false;
  PairRequestBehavior pairRequestBehavior = PairRequestBehavior::ask;
  // Whether autoPairBehavior is anything but manual.
  bool sameUserAutoPair = false;
  AutoPairBehavior autoPairBehavior = AutoPairBehavior::manual;

  // The pair-request word matches exactly; the auto-pair word folds case.
  static Settings fromJson(const Json::Value& json);

  bool operator==(const Settings&) const = default;
};

// Bytes shared with one peer in one direction.
struct Usage {
  int64_t bytesToday = 0;
  int64_t bytesLastWeek = 0;
  int64_t bytesLastMonth = 0;
  int64_t bytesTotal = 0;

  static Usage fromJson(const Json::Value& json);

  bool operator==(const Usage&) const = default;
};

// Sharing with one peer in one direction.
struct Connection {
  PeerStatus peerStatus = PeerStatus::disconnected;
  TunnelStatus tunnelStatus = TunnelStatus::inactive;
  bool allowed = false;
  Usage usage;

  // A status number without a case gives the default status.
  static Connection fromJson(const Json::Value& json);

  bool operator==(const Connection&) const = default;
};

// One known peer.
struct Peer {
  PeerUuid puuid;
  bool autoReconnect = false;
  // A pairing token for this peer is stored.
  bool haveAuthToken = false;
  // The peer can share its connection.
  bool supportsHost = false;
  std::string displayName;
  std::string appName;
  // The peer using this computer's connection.
  Connection peerAsClient;
  // This computer using the peer's connection.
  Connection peerAsHost;

  static Peer fromJson(const Json::Value& json);

  bool operator==(const Peer&) const = default;
};

// Whom a sharing host belongs to, carried as JSON text in the service announcement.
struct PeerHostUserData {
  // The directory (service realm) of the host's account.
  std::string d;
  // The host account's team identifiers.
  std::vector<std::string> t;
  // The host's identifier.
  std::string u;

  // Why the record could not be written.
  struct WriteError {
    std::string domain;
    int64_t code = 0;
    std::string description;

    bool operator==(const WriteError&) const = default;
  };
  static constexpr char kErrorDomain[] = "PeerHostUserData";
  static constexpr int64_t kNotTextCode = 1;

  static PeerHostUserData fromJson(const Json::Value& json);

  // {"d", "t", "u"} as compact JSON, UTF-8 written as it is. Writing cannot fail; a field
  // that is not UTF-8 is copied byte for byte.
  std::string toData() const;
  // The same JSON as text; nothing, and kNotTextCode in `error`, when the bytes are not UTF-8.
  std::optional<std::string> toString(WriteError* error = nullptr) const;

  bool operator==(const PeerHostUserData&) const = default;
};

// What the service publisher announces; it republishes only when a new record differs.
struct PeerDiscoveryInformation {
  static constexpr char kDefaultServiceType[] = "_brevantosharing._tcp";

  std::string serviceType = kDefaultServiceType;
  bool p2pEnabled = false;
  // The engine is looking for peers.
  bool discovering = false;
  // The port on which this computer accepts peers; 0 when it does not.
  int32_t hostPort = 0;
  PeerHostUserData hostData;
  // Pair requests may be sent and received.
  bool enableRequests = false;
  std::string serviceName;

  // "user_data" is JSON text of an object; text that is not JSON, or JSON of anything but an
  // object, gives empty host data.
  static PeerDiscoveryInformation fromJson(const Json::Value& json);

  bool operator==(const PeerDiscoveryInformation&) const = default;
};

}  // namespace NetworkSharing

template <>
struct RawValues<NetworkSharing::PeerRole> {
  using Case = RawCase<NetworkSharing::PeerRole, std::string_view>;
  static constexpr std::array<Case, 2> kCases{
      {{NetworkSharing::PeerRole::host, "host"}, {NetworkSharing::PeerRole::client, "client"}}};
};

template <>
struct RawValues<NetworkSharing::PairRequestBehavior> {
  using Case = RawCase<NetworkSharing::PairRequestBehavior, std::string_view>;
  static constexpr std::array<Case, 3> kCases{{{NetworkSharing::PairRequestBehavior::ask, "ask"},
                                               {NetworkSharing::PairRequestBehavior::accept, "accept"},
                                               {NetworkSharing::PairRequestBehavior::reject, "reject"}}};
};

template <>
struct RawValues<NetworkSharing::PeerStatus> {
  static constexpr auto kCases =
      integerCases(NetworkSharing::PeerStatus::disconnected, NetworkSharing::PeerStatus::unauthenticated,
                   NetworkSharing::PeerStatus::authenticated);
};

template <>
struct RawValues<NetworkSharing::TunnelStatus> {
  using Status = NetworkSharing::TunnelStatus;
  static constexpr auto kCases =
      integerCases(Status::inactive, Status::active, Status::disabledOnClient, Status::disabledOnHost,
                   Status::noNetworks, Status::tunnelError, Status::notAuthenticated, Status::networksOverlimit,
                   Status::vpnNotConnected, Status::paused);
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_RECORDS_NETWORK_SHARING_H_
