#ifndef WEBRTC_CONNECTION_FILTER_H_
#define WEBRTC_CONNECTION_FILTER_H_

// The filters that narrow the channel's connections before a chooser picks one. Each works
// in place on the caller's list and keeps the order of what remains; some also mark the
// connections they take out, through ConnectionInterface. They run on the channel's network
// thread; the two process-wide switches are atomics because the settings appliers write them
// from other threads.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace brevanto {

class ConnectionInterface;

class ConnectionFilter {
 public:
  virtual void FilterConnections(std::vector<ConnectionInterface*>& connections) const = 0;
  virtual ~ConnectionFilter() = default;
};

// Keeps the usable connections.
class UsableConnectionFilter : public ConnectionFilter {
 public:
  void FilterConnections(std::vector<ConnectionInterface*>& connections) const override;
};

// Keeps the connections whose weighted window has room (AbleToSend(false, false)).
class InflightAvailableConnectionFilter : public ConnectionFilter {
 public:
  void FilterConnections(std::vector<ConnectionInterface*>& connections) const override;
};

// Takes out BACKUP (and worse) connections whose usage index is 0 while an ALWAYS or
// SECONDARY connection exists; puts everything to full usage when nothing else would be used.
class BackupConnectionFilter : public ConnectionFilter {
 public:
  void FilterConnections(std::vector<ConnectionInterface*>& connections) const override;
};

// Per local port, keeps the preferred one of UDP and TCP over the other, any usable UDP/TCP
// connection over WebSocket (WebSocket over both while WebSocket transport is forced); an
// unusable connection stays only while its port has nothing usable of the competing kind.
class ProtocolConnectionFilter : public ConnectionFilter {
 public:
  // Prefers TCP.
  void FilterConnections(std::vector<ConnectionInterface*>& connections) const override;
  void FilterConnections(std::vector<ConnectionInterface*>& connections, bool prefer_tcp) const;

  static void ForceWebSocketTransport(bool forced);
  static bool WebSocketTransportForced() { return websocket_forced_.load(std::memory_order_relaxed); }

 private:
  static std::atomic<bool> websocket_forced_;
};

// Moves the poor connections out to `failing`; when that leaves none, the first poor one
// able to send comes back.
class FailingConnectionFilter : public ConnectionFilter {
 public:
  void FilterConnections(std::vector<ConnectionInterface*>& connections) const override;
  void FilterConnections(std::vector<ConnectionInterface*>& connections,
                         std::vector<ConnectionInterface*>& failing) const;
};

// Takes out of bonding, and marks, the connections that would slow the tunnel down: those
// whose transfer latency for a packet is far above the best connection's, that are much
// slower than the fastest or that stall. At least one unmarked connection always stays.
class PoorBondingConnectionFilter : public ConnectionFilter {
 public:
  static constexpr uint32_t kDefaultPacketBytes = 1500;
  static constexpr double kDefaultMinimumMbps = 30.0;

  // 1500 bytes, 30 Mbit/s.
  void FilterConnections(std::vector<ConnectionInterface*>& connections) const override;
  // 1500 bytes.
  void FilterConnections(std::vector<ConnectionInterface*>& connections, double minimum_mbps) const;
  // `minimum_mbps`: an ALWAYS connection at least this fast stays while the fastest
  // connection is of a lesser priority.
  void FilterConnections(std::vector<ConnectionInterface*>& connections, uint32_t packet_bytes,
                         double minimum_mbps) const;

  static void EnableFiltering(bool enabled);
  static bool FilteringEnabled() { return filtering_enabled_.load(std::memory_order_relaxed); }

  // Seconds to deliver `packet_bytes` over the connection: its base latency raised for loss
  // and lasting latency divergence, plus the transfer time at its estimate (at the
  // theoretical rate when `use_theoretical` and that is higher than an undetected estimate).
  // `threshold_out`, when given, gets the threshold this connection sets for the others.
  double GetConnectionTransferLatency(ConnectionInterface* connection, uint32_t packet_bytes, double* threshold_out,
                                      bool use_theoretical) const;
  static std::string FilterInputsString(ConnectionInterface* connection);
  // The lowest of the latencies that are known (minimum RTT first), plus the jitter.
  static uint16_t BaseLatencyMs(uint16_t min_rtt, int32_t jitter, uint16_t total_latency, uint16_t packet_latency);

 private:
  static std::atomic<bool> filtering_enabled_;
};

// Takes out, and marks, the connections whose packet latency is above the packet's cap (80 %
// of it for a connection already marked); when all are above it, only the quickest stays.
class LatencySensitiveConnectionFilter {
 public:
  void FilterConnections(std::vector<ConnectionInterface*>& connections, uint16_t cap_ms);

 private:
  struct Judged {
    ConnectionInterface* connection;
    bool marked;
  };
  // Kept from call to call so that a filtering allocates nothing.
  std::vector<Judged> passing_;
  std::vector<Judged> filtered_;
};

// One instance of every filter, with one call per filter. A member of the channel.
class ConnectionFilterManager {
 public:
  void FilterBackupConnections(std::vector<ConnectionInterface*>& connections) const {
    backup_filter_.FilterConnections(connections);
  }
  void FilterInflightConnections(std::vector<ConnectionInterface*>& connections) const {
    inflight_filter_.FilterConnections(connections);
  }
  void FilterConnectionProtocols(std::vector<ConnectionInterface*>& connections, bool prefer_tcp) const {
    protocol_filter_.FilterConnections(connections, prefer_tcp);
  }
  void FilterFailingConnections(std::vector<ConnectionInterface*>& connections,
                                std::vector<ConnectionInterface*>& failing) const {
    failing_filter_.FilterConnections(connections, failing);
  }
  void FilterPoorBondingConnections(std::vector<ConnectionInterface*>& connections, uint32_t packet_bytes,
                                    double minimum_mbps) const {
    poor_bonding_filter_.FilterConnections(connections, packet_bytes, minimum_mbps);
  }
  void FilterLatencySensitiveConnections(std::vector<ConnectionInterface*>& connections, uint16_t cap_ms) {
    latency_filter_.FilterConnections(connections, cap_ms);
  }
  // The backup filter, then the in-flight rule and the failing filter when asked for.
  void FilterConnections(std::vector<ConnectionInterface*>& connections, std::vector<ConnectionInterface*>& failing,
                         bool apply_inflight, bool apply_failing) const;

  const PoorBondingConnectionFilter& poor_bonding_filter() const { return poor_bonding_filter_; }

 private:
  UsableConnectionFilter usable_filter_;
  BackupConnectionFilter backup_filter_;
  InflightAvailableConnectionFilter inflight_filter_;
  FailingConnectionFilter failing_filter_;
  ProtocolConnectionFilter protocol_filter_;
  PoorBondingConnectionFilter poor_bonding_filter_;
  LatencySensitiveConnectionFilter latency_filter_;
};

}  // namespace brevanto

#endif  // WEBRTC_CONNECTION_FILTER_H_
