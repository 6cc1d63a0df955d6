#ifndef PROXYPROTO_UDP_PROXY_H_
#define PROXYPROTO_UDP_PROXY_H_

// The UDP side of the local flow proxy. It works on the tunnel's datagrams as they are: each
// flow (client address and port to server address and port) gets an upstream socket on the
// adapter the network selection picks, directly or through the adapter's SOCKS5 proxy; the
// payload leaves on it, and what the server sends back is written toward the tunnel as a
// datagram from the server to the client, with valid checksums.
//
// DNS (server port 53) is special: queries to the tunnel's gateway go to the tunnel's DNS
// server, all queries to one server over one adapter share one socket, and a reply reaches
// the client that asked only when its transaction id and question match a query that waits.
//
// Everything runs on the engine's thread "main"; the flow table has no lock.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "proxyproto/proxy_manager.h"
#include "proxyproto/proxy_socket.h"
#include "proxyproto/tunnel_datagram.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/socket_address.h"

namespace proxyproto {

// The question of a DNS message in wire form (name, type, class); empty when the message has
// none that can be read. Names compare without regard to case.
struct DnsQuestion {
  static constexpr size_t kMaxBytes = 255 + 4;
  // Reads the first question of the DNS message `dns`.
  static DnsQuestion Read(const uint8_t* dns, size_t length);
  bool operator==(const DnsQuestion& other) const;

  uint16_t length = 0;
  uint8_t bytes[kMaxBytes];
};

// The upstream socket of one UDP flow, or of the DNS queries to one server over one adapter.
class UdpProxySocket : public ProxySocket {
 public:
  // A DNS query waiting for its reply.
  struct DnsRequest {
    uint16_t id = 0;
    DnsQuestion question;
    uint16_t sourcePort = 0;
    rtc::IPAddress queriedDestination;  // before the redirect
    rtc::IPAddress clientAddress;
  };
  // Queries waiting per socket; beyond it the oldest is forgotten.
  static constexpr size_t kMaxDnsRequests = 1024;
  static constexpr int kSocketBufferBytes = 262144;

  // `server` as the client addressed it (after the redirect); `client` is unused for DNS.
  UdpProxySocket(const rtc::SocketAddress& server, const rtc::SocketAddress& client, bool isDns);

  // Opens the socket on `record` instead of the network selection's choice.
  void UseNetwork(const brevanto::NetworkData& record) { preferred_ = record; }
  bool connectProxy() override;
  int64_t sendData(const uint8_t* data, size_t length) override;
  std::string toString() override;
  void OnReadEvent(rtc::Socket* s) override;

  void registerDnsId(uint16_t id, const DnsQuestion& question, uint16_t sourcePort,
                     const rtc::IPAddress& queriedDestination, const rtc::IPAddress& clientAddress);
  // The server address while the upstream socket exists, else null.
  const rtc::IPAddress* getTargetIp() const;
  const rtc::SocketAddress& server() const { return server_; }
  const rtc::SocketAddress& client() const { return client_; }
  bool isDns() const { return isDns_; }
  const brevanto::NetworkData& usedNetwork() const { return network; }
  size_t waitingDnsRequests() const { return dnsRequests_.size(); }
  void SignalDNSAttempt();
  void SignalDNSSuccess();

 private:
  // Writes the datagram read to `payload` toward the tunnel.
  void Deliver(uint8_t* payload, size_t length);

  const rtc::SocketAddress server_;
  const rtc::SocketAddress client_;
  const bool isDns_;
  brevanto::NetworkData preferred_;
  std::list<DnsRequest> dnsRequests_;  // oldest first
};

class UdpProxy {
 public:
  using FlowTable = std::unordered_map<uint64_t, std::vector<std::shared_ptr<UdpProxySocket>>>;

  // Admits the datagram's flow and sends its payload upstream. `ipv4` or `ipv6` is the
  // packet's header (the packet itself). May rewrite the destination (DNS redirect).
  // ProxyManager::DELIVER_TAKEN when sent or dropped, DELIVER_REFUSED when no flow could be
  // set up.
  static int checkIncomingFlowIp(uint8_t* packet, size_t length, uint8_t* ipv4, uint8_t* ipv6);
  static void removeSocket(const std::shared_ptr<UdpProxySocket>& socket);
  static void removeRawSocket(ProxySocket* socket);
  static std::shared_ptr<UdpProxySocket> findSocket(ProxySocket* socket);
  static void proxyCleanup();
  // Closes the sockets that stayed idle since the last sweep; marks the others idle.
  static void cleanupIdleSockets();
  static void closeConnectionsForInterface(const std::string& guid);
  static bool haveConnectionsForInterface(const std::string& guid);
  static const FlowTable& flows() { return udp_flows_; }

  // Datagrams for the tunnel.
  static PacketToWriteSignal& SignalPacketToWrite;

 private:
  // Never destroyed, like every static of the proxies: a controller destroyed at exit still
  // cleans up after them.
  static FlowTable& udp_flows_;
};

// The UDP proxy as the manager's entry for protocol 17, registered with the network
// selection's closers while it exists.
class UdpProxyEntry : public PacketFlowEntry {
 public:
  UdpProxyEntry();
  ~UdpProxyEntry() override;
  int checkIncomingFlowIp(brevanto::Packet* packet) override;
  void configureSockets() override {}
  void cleanupIdleSockets() override { UdpProxy::cleanupIdleSockets(); }
  void proxyCleanup() override { UdpProxy::proxyCleanup(); }

 private:
  int closer_;
};

}  // namespace proxyproto

#endif  // PROXYPROTO_UDP_PROXY_H_
