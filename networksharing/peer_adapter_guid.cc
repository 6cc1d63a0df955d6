/*
 * Builds adapter guids by joining two parts with a separator, and recognises them by cutting at
 * the first one. Nothing is escaped or checked, so a guid splits back into its parts only if the
 * first part is free of that separator. A combined guid also passes as peer-as-client, with
 * "combined" as its first part, so code that tells the two apart must test for combined first.
 */
#include "networksharing/peer_adapter_guid.h"

#include <utility>

namespace networksharing {
namespace {

// find_first_of() needs one zero-terminated set of characters, hence the first character of each
// separator and the closing 0.
constexpr char kAnySeparator[] = {kPeerAsHostSeparator[0], kPeerAsClientSeparator[0], '\0'};

std::string Join(std::string_view first, std::string_view separator, std::string_view second) {
  std::string guid;
  guid.reserve(first.size() + separator.size() + second.size());
  guid.append(first).append(separator).append(second);
  return guid;
}

// "a/b/c" gives "a" and "b/c"; "/b" also succeeds, with an empty first part. `guid` must not view
// the string behind `first`, which is written before the second part is cut.
bool SplitAt(std::string_view guid, std::string_view separator, std::string* first, std::string* second) {
  const size_t at = guid.find(separator);
  if (at == std::string_view::npos) return false;
  if (first) first->assign(guid.substr(0, at));
  if (second) second->assign(guid.substr(at + separator.size()));
  return true;
}

}  // namespace

std::string getPeerAsHostAdapterGuid(std::string_view peer_uuid, std::string_view second_part) {
  return Join(peer_uuid, kPeerAsHostSeparator, second_part);
}

std::string getPeerAsClientAdapterGuid(std::string_view peer_uuid, std::string_view second_part) {
  return Join(peer_uuid, kPeerAsClientSeparator, second_part);
}

std::string getCombinedHostAdapterGuid(std::string_view peer_uuid) {
  return Join(kCombinedHostPrefix, kPeerAsClientSeparator, peer_uuid);
}

std::string getPeerAsHostProxyAdapterGuid(std::string_view peer_uuid) {
  return Join(peer_uuid, kPeerAsHostSeparator, kHostProxyInnerName);
}

bool isPeerAsHostAdapterGuid(std::string_view guid, std::string* first_part, std::string* second_part) {
  return SplitAt(guid, kPeerAsHostSeparator, first_part, second_part);
}

bool isPeerAsClientAdapterGuid(std::string_view guid, std::string* first_part, std::string* second_part) {
  return SplitAt(guid, kPeerAsClientSeparator, first_part, second_part);
}

bool isCombinedHostAdapterGuid(std::string_view guid, std::string* peer_uuid) {
  std::string first;
  std::string second;
  // The parts go to locals first, so `peer_uuid` stays untouched when the prefix does not match.
  if (!isPeerAsClientAdapterGuid(guid, &first, &second) || first != kCombinedHostPrefix) return false;
  if (peer_uuid) *peer_uuid = std::move(second);
  return true;
}

bool isPeerAsHostUnboundProxyOnlyAdapterGuid(std::string_view guid, std::string* peer_uuid) {
  std::string first;
  std::string second;
  // "ab/proxy/1" fails here, as its second part is "proxy/1".
  if (!isPeerAsHostAdapterGuid(guid, &first, &second) || second != kHostProxyInnerName) return false;
  if (peer_uuid) *peer_uuid = std::move(first);
  return true;
}

std::string extractPeerUuid(std::string_view guid) {
  // The earliest separator of either kind decides: "ab\c/d" gives "ab", where
  // isPeerAsHostAdapterGuid() would give "ab\c".
  const size_t at = guid.find_first_of(kAnySeparator);
  if (at == std::string_view::npos || at == 0) return std::string();
  const std::string_view first = guid.substr(0, at);
  // Here the uuid is the second part; isCombinedHostAdapterGuid() returns it.
  if (first == kCombinedHostPrefix) return std::string();
  return std::string(first);
}

}  // namespace networksharing
