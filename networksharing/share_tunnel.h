#ifndef NETWORKSHARING_SHARE_TUNNEL_H_
#define NETWORKSHARING_SHARE_TUNNEL_H_

#include <cstdint>
#include <string>

#include "net/networkdata.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/thread.h"

namespace networksharing {

// A tunnel that a sharing host granted this device, or the host's proxy adapter, as the
// engine turns it into a share network. A value copied between the link, the controller
// and the engine's thread (it can ride a posted message).
struct ShareTunnelMessage : rtc::MessageData {
  // The share adapter: "<host uuid>/<tunnel id>", or "<host uuid>/proxy" for the proxy adapter.
  std::string peer_adapter_guid;
  // The host's UDP tunnel endpoint; empty for the proxy adapter.
  rtc::SocketAddress tunnel_address;
  // The share network; its proxyUrl and proxyCredentials carry the host's SOCKS proxy.
  brevanto::NetworkData network;
  // The host's number for the tunnel.
  uint64_t number = 0;
  // The interface of the local network the peer link runs over.
  std::string local_interface;
  // This device paused the tunnel.
  bool paused = false;

  // Every field but `paused`.
  bool operator==(const ShareTunnelMessage& other) const {
    return peer_adapter_guid == other.peer_adapter_guid && tunnel_address == other.tunnel_address &&
           tunnel_address.scope_id() == other.tunnel_address.scope_id() && number == other.number &&
           network == other.network && local_interface == other.local_interface;
  }
  bool operator!=(const ShareTunnelMessage& other) const { return !(*this == other); }
};

}  // namespace networksharing

#endif  // NETWORKSHARING_SHARE_TUNNEL_H_
