#ifndef NETWORKSHARING_PEER_ADAPTER_GUID_H_
#define NETWORKSHARING_PEER_ADAPTER_GUID_H_

// The guids of network adapters that belong to a sharing peer, and how to recognise them.
// Pure text functions, callable from any thread and from any part of the engine (the usage
// database, the adapter manager, the port allocator) without the sharing controller.
//
//   peer as host             <peer uuid>/<tunnel id>
//   peer as host, proxy only <peer uuid>/proxy
//   peer as client           <peer uuid>\<second part>
//   combined host            combined\<peer uuid>
//
// A guid with neither "/" nor a backslash is not a peer adapter.

#include <string>
#include <string_view>

namespace networksharing {

inline constexpr char kPeerAsHostSeparator[] = "/";
inline constexpr char kPeerAsClientSeparator[] = "\\";
inline constexpr char kCombinedHostPrefix[] = "combined";
inline constexpr char kHostProxyInnerName[] = "proxy";

std::string getPeerAsHostAdapterGuid(std::string_view peer_uuid, std::string_view second_part);
std::string getPeerAsClientAdapterGuid(std::string_view peer_uuid, std::string_view second_part);
std::string getCombinedHostAdapterGuid(std::string_view peer_uuid);
std::string getPeerAsHostProxyAdapterGuid(std::string_view peer_uuid);

// True when the guid holds a "/"; the parts, split at the first one, are written only then.
bool isPeerAsHostAdapterGuid(std::string_view guid, std::string* first_part = nullptr,
                             std::string* second_part = nullptr);
// True when the guid holds a backslash; the parts, split at the first one, are written only then.
bool isPeerAsClientAdapterGuid(std::string_view guid, std::string* first_part = nullptr,
                               std::string* second_part = nullptr);
// A peer-as-client guid whose first part is "combined"; `peer_uuid` gets the second part.
bool isCombinedHostAdapterGuid(std::string_view guid, std::string* peer_uuid = nullptr);
// A peer-as-host guid whose second part is exactly "proxy": a host's SOCKS proxy bound to no
// tunnel. `peer_uuid` gets the first part.
bool isPeerAsHostUnboundProxyOnlyAdapterGuid(std::string_view guid, std::string* peer_uuid = nullptr);

// The text before the first "/" or backslash; empty when there is none, when the guid starts
// with one, or when that text is "combined".
std::string extractPeerUuid(std::string_view guid);

}  // namespace networksharing

#endif  // NETWORKSHARING_PEER_ADAPTER_GUID_H_
