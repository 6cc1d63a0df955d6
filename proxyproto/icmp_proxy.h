#ifndef PROXYPROTO_ICMP_PROXY_H_
#define PROXYPROTO_ICMP_PROXY_H_

// The ICMP side of the local flow proxy, and the monitoring pings. Echo requests and replies
// (pings) from the tunnel leave through one raw ICMP socket per adapter and family, with the
// client's TTL; all other ICMP types from the tunnel are dropped. On the wire the echo
// identifier has bit 7 of its low byte flipped; replies are matched to the requests by it and
// the sequence number, get the client's identifier back and a new IP header addressed to the
// client, and are written toward the tunnel. ICMP errors that quote one of the socket's
// pending echoes reach the client too; everything else the socket sees is dropped.
//
// Each socket keeps per destination the round-trip times and failures of its echoes and, over
// all its echoes, a windowed minimum round-trip time (the baseline), a windowed maximum
// deviation from it (the jitter) and a failure timeout from both. The proxy statistics ping
// one monitoring destination on every adapter and read those figures.
//
// The socket table and the monitoring state are guarded by one recursive lock; the sockets
// themselves, like the rest of the proxy, live on the engine's thread "main".

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "net/windowed_filter.h"
#include "proxyproto/proxy_manager.h"
#include "proxyproto/proxy_socket.h"
#include "proxyproto/tunnel_datagram.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/socket_address.h"
#include "webrtc/averager.h"

namespace proxyproto {

// One echo request sent and not yet answered.
struct icmp_fields {
  uint16_t id = 0;  // the client's identifier
  uint16_t seq = 0;
  uint32_t sentMs = 0;  // LatencyClock32
  bool failed = false;  // counted as a failure already
};

// The figures of one destination.
struct IcmpLatencyStats {
  // Round-trip times (ms) of the last three replies.
  brevanto::MovingAverager<unsigned short> rtt{2, 3};
  // 3 per failure and 0 per reply: the mean is the number of failures among the last three.
  brevanto::MovingAverager<unsigned short> failures{2, 3};
  uint32_t consecutiveFailures = 0;
};

class IcmpProxySocket : public ProxySocket {
 public:
  static constexpr uint32_t kInitialFailureTimeoutMs = 500;
  static constexpr uint32_t kFailureTimeoutStepMs = 500;
  static constexpr uint32_t kMaxFailureTimeoutMs = 5000;
  static constexpr uint32_t kFilterWindowMs = 60000;
  static constexpr uint32_t kPendingEchoMaxAgeMs = 30000;
  static constexpr uint16_t kFailureSample = 3;
  // The identifier bit flipped on the wire.
  static constexpr uint16_t kIdentifierXor = 0x0080;

  explicit IcmpProxySocket(int family);

  bool connectProxy() override;
  // Raw sockets are not connected: a system socket is open while it exists.
  bool isOpen() override;
  int64_t sendData(const uint8_t*, size_t) override { return -1; }
  std::string toString() override;
  void SetUsedInterface(const brevanto::NetworkData& record) override;
  void OnReadEvent(rtc::Socket* s) override;
  // Sends the ICMP message of the IP packet to `destination`; the bytes sent, -1 or -2
  // without a usable socket, or the negative send result.
  int sendData(uint8_t* packet, size_t length, const rtc::SocketAddress& destination);
  void setOriginalLocalAddress(const rtc::IPAddress& address) { originalLocalAddress_ = address; }

  // An echo request with the client's identifier `id` leaves for `destination` (text): the
  // failure scan runs first, then the request waits for its reply.
  void noteEchoSent(const std::string& destination, uint16_t id, uint16_t seq);
  // A reply from `sender` with the wire identifier `wireId`: true when it answers a waiting
  // request, which is then counted and forgotten.
  bool noteEchoReply(const std::string& sender, uint16_t wireId, uint16_t seq);
  // A request to `destination` with the wire identifier and sequence waits.
  bool isEchoPending(const std::string& destination, uint16_t wireId, uint16_t seq) const;

  void updateFailuresForDestination(const std::string& destination);
  uint16_t getAvgRttForDestination(const std::string& destination);
  bool pingsFailingForDestination(const std::string& destination);
  uint16_t numPingFailuresForDestination(const std::string& destination);
  uint32_t getComputedFailureTimeoutMs();
  void resetLatencyToBaselineForDestination(const std::string& destination);
  void resetRttStats() { latencyStats_.clear(); }
  void setHighUsageActive(bool active) { highUsageActive_ = active; }
  int family() const { return family_; }
  const brevanto::NetworkData& usedNetwork() const { return network; }
  uint16_t baseline() const { return minRttFilter_.GetBest(); }
  uint16_t jitter() const { return maxJitterFilter_.GetBest(); }

 private:
  // Locates the ICMP message of a read of `length` bytes at `data`; null after a log.
  uint8_t* LocateMessage(uint8_t* data, size_t length, size_t* messageLength);
  // An ICMP error whose quoted echo request is pending: the quote gets the client's
  // identifier and address back. False for anything else.
  bool RestoreQuotedEcho(uint8_t* icmp, size_t length);

  const int family_;
  rtc::IPAddress originalLocalAddress_;
  std::unordered_map<std::string, std::deque<icmp_fields>> pendingEchoes_;
  std::unordered_map<std::string, IcmpLatencyStats> latencyStats_;
  bool highUsageActive_ = false;
  brevanto::WindowedFilter<uint16_t, brevanto::MinFilter<uint16_t>, uint32_t, uint32_t> minRttFilter_{kFilterWindowMs,
                                                                                                      0, 0};
  brevanto::WindowedFilter<uint16_t, brevanto::MaxFilter<uint16_t>, uint32_t, uint32_t> maxJitterFilter_{
      kFilterWindowMs, 0, 0};
  uint32_t failureTimeoutMs_ = kInitialFailureTimeoutMs;
};

class IcmpProxy {
 public:
  // Results of checkIncomingFlowIp.
  enum : int { ERR_OK = 0, ERR_VAL = -6, ERR_CONN = -11 };
  // The tunnel-side source of the monitoring pings.
  static constexpr char kMonitoringSource[] = "10.202.0.2";
  static constexpr uint8_t kMonitoringIdentifier[2] = {0x34, 0x12};

  // Sends an echo request or reply of the tunnel through the socket of the adapter `guid`
  // (empty: the network selection's choice). `ipv4` or `ipv6` is the packet's header.
  static int checkIncomingFlowIp(uint8_t* packet, size_t length, uint8_t* ipv4, uint8_t* ipv6,
                                 const std::string& guid, bool monitoring);
  // One socket per adapter and family: keeps those whose adapter stays, makes the new ones.
  static void configureSockets();
  static void proxyCleanup();
  static bool sendMonitoringPingOn(const std::string& guid);
  static void setMonitoringPingDestination(const std::string& destination);
  static rtc::IPAddress getMonitoringPingAddress();
  static uint16_t getMonitoringLatency(const std::string& guid);
  static bool failingMonitoringPing(const std::string& guid);
  static uint16_t numMonitoringPingFailures(const std::string& guid);
  static uint32_t getComputedFailureTimeoutMs(const std::string& guid);
  static void setHighUsageActive(const std::string& guid, bool active);
  static void resetMonitoringLatencyToBaseline(const std::string& guid);
  static void resetLatencyStats(const std::string& guid);
  // Closes nothing: every echo picks its adapter afresh, and the monitoring pings need the
  // adapter's socket.
  static void closeConnectionsForInterface(const std::string& guid);
  static bool haveConnectionsForInterface(const std::string& guid);
  static void ReportPingAttempt(const std::string& guid);
  static void ReportPingSuccess(const std::string& guid);
  // Flips bit 7 of the identifier's low byte; ICMPv4 gets its checksum again over `length`.
  static void ApplyIcmpIdXorOutbound(uint8_t* icmp, size_t length, int family);
  // The socket under `key` (guid + "_" + local address), or null.
  static std::shared_ptr<IcmpProxySocket> socketForKey(const std::string& key);

  static PacketToWriteSignal& SignalPacketToWrite;

 private:
  using SocketTable = std::unordered_map<std::string, std::shared_ptr<IcmpProxySocket>>;
  // The monitoring destination as statistics key; call with the lock held.
  static std::string MonitoringKey();

  // Never destroyed: a controller destroyed at exit still cleans up after them.
  static std::recursive_mutex& shared_socks_crit_;
  static SocketTable& shared_socks_;
  static std::unordered_map<std::string, uint16_t>& monitoring_sequence_;
  static std::string& monitoring_ping_destination_;
  static rtc::IPAddress& monitoring_ping_address_;
};

// The ICMP proxy as the manager's entry for ICMP and ICMPv6.
class IcmpProxyEntry : public PacketFlowEntry {
 public:
  IcmpProxyEntry();
  ~IcmpProxyEntry() override;
  int checkIncomingFlowIp(brevanto::Packet* packet) override;
  void configureSockets() override { IcmpProxy::configureSockets(); }
  void cleanupIdleSockets() override {}
  void proxyCleanup() override { IcmpProxy::proxyCleanup(); }

 private:
  int closer_;
};

}  // namespace proxyproto

#endif  // PROXYPROTO_ICMP_PROXY_H_
