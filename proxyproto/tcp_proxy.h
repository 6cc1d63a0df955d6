#ifndef PROXYPROTO_TCP_PROXY_H_
#define PROXYPROTO_TCP_PROXY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rtc_base/ip_address.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/socket.h"
#include "rtc_base/socket_address.h"

namespace brevanto {
class Packet;
}

namespace proxyproto {

class ProxySocket;
class TcpFlowEntry;
class TcpProxySocket;

// The TCP flow proxy: process-wide tables of the proxied TCP flows (TcpProxySocket), filled as
// the applications' SYNs arrive and emptied as the flows end. The proxy manager hands it each
// new flow's SYN, the connections the proxy device's stack accepts, the idle sweep and the
// clean-up (through Entry()); the network selection closes an adapter's flows through it, and
// the proxy statistics read the kernel's TCP statistics of the upstream sockets per adapter.
//
// Everything runs on the engine's thread "main"; tcpSocketsCrit guards the tables all the same
// and is held only while they are read or changed, never while a socket is closed or a signal
// is emitted.
class TcpProxy {
 public:
  // Raises the open-files limit, sets the connect callback and registers the adapter closer.
  static void proxyInitialize();
  // Closes every flow; the tables and the statistics are empty afterwards.
  static void proxyCleanup();

  // An application's SYN (a SYN without ACK): true when the proxy took it: held until the
  // flow's upstream connection is up (a repeat replaces the held one), or answered with a reset
  // when no upstream attempt could start. False lets it into the device at once: its upstream
  // connection is already up.
  static bool cacheTcpSynUntilConnected(brevanto::Packet* syn);
  // A connection the device's stack accepted for `target`; true when a flow took it.
  static bool linkProxySocketToPcb(std::unique_ptr<rtc::Socket>& accepted, const rtc::SocketAddress& target,
                                   const rtc::SocketAddress& client);
  // Makes, connects and registers a flow's socket; null when one is registered for the same
  // server and ports, or when it could not start connecting.
  static std::shared_ptr<TcpProxySocket> createProxySocket(const rtc::IPAddress& address, uint16_t targetPort,
                                                           uint16_t clientPort, uint64_t flowId);
  // Links `app`, an already-connected socket, as the application side of a new flow to `target`:
  // the relay runs without a device (tests and benchmarks).
  static std::shared_ptr<TcpProxySocket> linkConnectedSocket(std::unique_ptr<rtc::Socket> app,
                                                             const rtc::SocketAddress& target, uint16_t clientPort,
                                                             uint64_t flowId);
  static std::shared_ptr<TcpProxySocket> findSocket(const rtc::IPAddress& address, uint64_t key);
  static std::shared_ptr<TcpProxySocket> findSocket(uint64_t flowId);
  static void removeSocket(const std::shared_ptr<TcpProxySocket>& socket);
  // The close callback of every flow's socket.
  static void removeRawSocket(ProxySocket* socket);
  // Closes sockets that stayed unconnected over two sweeps.
  static void cleanupIdleSockets();
  static void closeConnectionsForInterface(const std::string& guid);
  static bool haveConnectionsForInterface(const std::string& guid);
  static size_t socketCount();

  // The kernel's TCP statistics of the upstream sockets to public addresses, per adapter.
  static void updateSocketStats(const std::string& guid, uint64_t bytes);
  static float getAvgLossRatio(const std::string& guid);
  static uint16_t getAvgRtt(const std::string& guid);
  // An adapter has a statistics entry (made with its first upstream socket to a public address).
  static bool hasSocketStats(const std::string& guid);

  static void onTcpProxySocketConnected(TcpProxySocket* socket, brevanto::Packet* syn);
  static void SetFlowReadsEnabled(uint64_t flowId, bool enabled);
  static void FlowClosed(uint64_t flowId);

  // Makes the flows' sockets (null: TcpProxySocket itself); tests put in sockets with fake
  // upstream connections.
  using SocketMaker = std::shared_ptr<TcpProxySocket> (*)(const rtc::IPAddress& address, uint16_t targetPort,
                                                           uint16_t clientPort, uint64_t flowId);
  static void SetSocketMakerForTesting(SocketMaker maker);

  // What the proxy manager registers to reach the functions above.
  static TcpFlowEntry* Entry();

  using PacketSignal = sigslot::signal4<const uint8_t*, size_t, uint64_t, int*, sigslot::multi_threaded_local>;
  using FlowSignal = sigslot::signal1<uint64_t, sigslot::multi_threaded_local>;
  using HeldSynSignal = sigslot::signal2<const uint8_t*, size_t, sigslot::multi_threaded_local>;
  // The signals live as long as the process: a manager destroyed at exit still disconnects.
  // A held SYN whose upstream connection is up (IP packet bytes, length), for the device.
  static HeldSynSignal& GetSendDelayedTcpAckSignal();
  // A flow's upload buffer emptied (flow id).
  static FlowSignal& SignalReadyToSend;
  // A flow was closed (flow id), at every close.
  static FlowSignal& SignalFlowClosed;
  // A packet for the application (bytes, length, flow id, status out): the resets that
  // answer SYNs of flows that cannot be carried.
  static PacketSignal& SignalPacketToWrite;
};

}  // namespace proxyproto

#endif  // PROXYPROTO_TCP_PROXY_H_
