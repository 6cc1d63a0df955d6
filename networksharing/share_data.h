#ifndef NETWORKSHARING_SHARE_DATA_H_
#define NETWORKSHARING_SHARE_DATA_H_

// The parties of network sharing as plain values, and their compact JSON form with
// one-letter keys: who a peer is (UserData), where a host can be reached (AddressData) and
// everything needed to connect to one (NetworkShareData). The same form travels in the peer
// link's user-data message, in the discovery state and the mDNS announcement, in the share
// reports of the client layer, in the per-peer network cache and in connect codes.
//
// Plain values: owned by their holder and copied across threads. The readers take text from
// other devices and never throw; wrong JSON types are read by the rules of the readers below.

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rtc_base/ip_address.h"

namespace networksharing {

struct UserData {
  struct Keys {
    static constexpr char UUID[] = "u";
    static constexpr char USERID[] = "i";
    static constexpr char DIRECTORY[] = "d";
    static constexpr char DISPLAY_NAME[] = "n";
    static constexpr char APP_NAME[] = "a";
    static constexpr char TEAMS[] = "t";
    static constexpr char ALLOW_CROSS_DIRECTORY[] = "x";
  };

  // Which fields the writers include. Callers set every flag; the forms in use are below.
  struct dataOptions {
    bool uuid = false;
    bool directory = false;
    bool userId = false;
    bool displayName = false;
    bool appName = false;
    bool teams = false;
    bool allowCrossDirectory = false;
  };

  // The longest display name kept, in bytes.
  static constexpr size_t kMaxDisplayNameBytes = 32;

  // The sharing identity: canonical UUID text, or empty for none.
  std::string uuid;
  // The service directory of the peer's account.
  std::string directory;
  std::string userId;
  std::string displayName;
  std::string appName;
  std::vector<std::string> teams;
  // The peer accepts peers of another directory.
  bool allowCrossDirectory = true;

  Json::Value toJson(const dataOptions& options) const;
  // toJson as compact text: no white space, no line end.
  std::string toString(const dataOptions& options) const;

  // Reads a user-data object from its JSON text or from that text Base64-encoded (once or
  // more). Texts over kMaxDescriptorTextBytes are refused. True when `out` holds an identity
  // afterwards; fields read before a failure was known stay in `out`.
  static bool FromString(const std::string& text, UserData& out);
  // Present keys overwrite their fields, absent ones leave them; "t" appends. "u" is taken
  // only as canonical UUID text, "n" is cut to kMaxDisplayNameBytes at a character boundary.
  // True when `out` holds an identity afterwards.
  static bool FromJson(const Json::Value& value, UserData& out);

  // Identity, account, directory, teams in order and the cross-directory flag; the display and
  // application names take no part.
  bool operator!=(const UserData& other) const;
  bool operator==(const UserData& other) const { return !(*this != other); }

  // A team of this peer occurs in the other's list; false when either list is empty.
  bool hasMatchingTeam(const UserData& other) const;
};

struct AddressData {
  // The host's addresses on the local network.
  std::vector<rtc::IPAddress> addresses;
  // TCP port of the host's sharing listener.
  int32_t port = 0;
  // This computer's address through which the host was seen; nil when not known.
  rtc::IPAddress localAddress;
  // The IPv6 scope (interface index) of that adapter.
  uint32_t scopeId = 0;
  bool p2p = false;

  // Not symmetric: the right side may hold addresses that the left one lacks.
  bool operator!=(const AddressData& other) const;
  bool operator==(const AddressData& other) const { return !(*this != other); }
};

struct NetworkShareData : UserData, AddressData {
  struct Keys : UserData::Keys {
    static constexpr char PORT[] = "p";
    // Shares its key with the application name: a descriptor's "a" is the address list.
    static constexpr char ADDRESSES[] = "a";
    static constexpr char SECRET_KEY[] = "s";
    static constexpr char P2P[] = "p2p";
    static constexpr char LOCAL_ADDRESS[] = "local_address";
    // Read only; never written.
    static constexpr char SCOPE_ID[] = "scopeId";
  };

  struct dataOptions : UserData::dataOptions {
    bool secretKey = false;
    bool addresses = false;
    bool port = false;
    bool p2p = false;
    bool localAddress = false;
  };

  // The host's secret used by the peer link.
  std::string secretKey;

  // The user part, then "p", "a" (the address texts, in place of an application name),
  // "s", "p2p" and "local_address" (empty text when nil) as their flags say.
  Json::Value toJson(const dataOptions& options) const;
  std::string toString(const dataOptions& options) const;

  // As UserData::FromString, for a share descriptor. A non-nil `localAddress` replaces
  // whatever the descriptor says about it.
  static bool FromString(const std::string& text, NetworkShareData& out,
                         const rtc::IPAddress& localAddress = rtc::IPAddress());
  // UserData::FromJson, then "p", "a" (addresses that do not parse are skipped), "s", "p2p",
  // "local_address" and "scopeId". False, with no address field read, when there is no identity.
  static bool FromJson(const Json::Value& value, NetworkShareData& out,
                       const rtc::IPAddress& localAddress = rtc::IPAddress());

  // The user and address parts; the secret key takes no part.
  bool operator!=(const NetworkShareData& other) const;
  bool operator==(const NetworkShareData& other) const { return !(*this != other); }
};

// The longest text, in bytes, that the FromString readers take (connect codes, share reports,
// user-data messages).
inline constexpr size_t kMaxDescriptorTextBytes = 64 * 1024;

// The peer link's user-data message: every user field.
inline constexpr UserData::dataOptions kFullUserForm{true, true, true, true, true, true, true};
// The discovery state and the mDNS announcement: identity, directory, teams, cross-directory flag.
inline constexpr UserData::dataOptions kDiscoveryUserForm{true, true, false, false, false, true, true};
// One entry of a peer's network cache: every user field, the port and the addresses (which
// take the application name's key).
inline constexpr NetworkShareData::dataOptions kCacheShareForm{
    {true, true, true, true, true, true, true}, false, true, true, false, false};

}  // namespace networksharing

#endif  // NETWORKSHARING_SHARE_DATA_H_
