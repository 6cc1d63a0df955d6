#ifndef WEBRTC_SHARE_PEER_ADAPTERS_H_
#define WEBRTC_SHARE_PEER_ADAPTERS_H_

// What the network manager asks network sharing about a peer's adapters. Network sharing
// does not keep proxy-only host adapters yet, so the answer is false unless a test names
// some. Called on the engine thread.

#include <set>
#include <string>

namespace networksharing {

// The guid belongs to a sharing peer's host adapter that is reached only through its proxy
// and is bound to no local network.
bool isPeerAsHostUnboundProxyOnlyAdapterGuid(const std::string& guid);
// The guids answered true from now on; an empty set answers false for every guid.
void SetProxyOnlyHostAdaptersForTesting(std::set<std::string> guids);

}  // namespace networksharing

#endif  // WEBRTC_SHARE_PEER_ADAPTERS_H_
