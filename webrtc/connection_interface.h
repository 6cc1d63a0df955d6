#ifndef WEBRTC_CONNECTION_INTERFACE_H_
#define WEBRTC_CONNECTION_INTERFACE_H_

#include <cstdint>
#include <string>

#include "webrtc/brevanto_network.h"

namespace brevanto {

// Weight factors by connection-cost index: 4 is full usage (every connection's default),
// 0 gives no weight to a connection whose network priority is above ALWAYS.
inline constexpr double CONN_USAGE_STEPS[5] = {0.0, 0.25, 0.5, 0.75, 1.0};

// The view of one tunnel connection (one network to one server address) through which the
// bonding channel, the queueing layer and the local flow proxy read and steer it. They hold
// plain pointers; the channel owns the connections through shared pointers to the
// implementation, so the interface is never deleted through. Used on the network thread.
//
// The order of the operations is the order of every implementation's virtual table.
class ConnectionInterface {
 public:
  virtual uint8_t Id() const = 0;
  // The server's id of this connection; 0 until the peer's feedback names it.
  virtual uint8_t RemoteId() const = 0;
  virtual uint64_t PortId() const = 0;
  // 0 until the peer's feedback names it.
  virtual uint64_t RemotePortId() const = 0;
  virtual std::string ToString() const = 0;
  virtual bool IsUsable() const = 0;
  virtual bool IsLosingConnectivity(bool, bool, bool, bool) = 0;
  virtual bool IsPoorConnection() const = 0;
  virtual bool IsStalling() const = 0;
  virtual void SetBondingFiltered(bool filtered) = 0;
  virtual bool IsBondingFiltered() const = 0;
  virtual bool IsRecentlyFiltered() const = 0;
  virtual void SetBondingFilteredCount(int count) = 0;
  virtual int GetBondingFilteredCount() = 0;
  virtual void StartBondingFilteredTimeCount() = 0;
  virtual void EndBondingFilteredTimeCount() = 0;
  // Milliseconds.
  virtual int64_t GetBondingFilteredTotalTime() = 0;
  virtual void SetLatencyFiltered(bool filtered) = 0;
  virtual bool IsLatencyFiltered() const = 0;
  // First flag: judge against the unweighted window; second: ignore the bytes in flight.
  virtual bool AbleToSend(bool unweighted, bool ignore_in_flight) const = 0;
  virtual bool AbleToSendBytes(unsigned int bytes, bool ignore_in_flight) = 0;
  virtual uint32_t BytesInFlight() const = 0;
  virtual uint32_t PacingBytesInFlight() const = 0;
  // 0: pacing off.
  virtual uint32_t PacingRate() const = 0;
  virtual bool SendBandwidthDetected() const = 0;
  virtual bool HasProvenDataSinceStable() const = 0;
  // The congestion window; 4294967295 while the open window is on.
  virtual uint32_t GetConnectionWeight() const = 0;
  virtual uint32_t WeightedConnectionWeight() const = 0;
  virtual double GetEstimatedMbps() const = 0;
  virtual double GetWeightedEstimatedMbps() const = 0;
  virtual double GetTheoreticalMbps() const = 0;
  virtual uint32_t sec_since_removed_bytes() const = 0;
  virtual bool IsInflightFullyUtilized() = 0;
  virtual bool IsIncomingFullyUtilized() const = 0;
  virtual bool IsIncomingCongested() const = 0;
  virtual bool WasFullyUtilized() = 0;
  virtual bool IsLatencyOrLossElevated() const = 0;
  virtual void StartCongestionPeriod() = 0;
  virtual void EndCongestionPeriod() = 0;
  virtual bool InCongestionPeriod() const = 0;
  virtual uint64_t BytesDuringCongestionPeriod() = 0;
  // Milliseconds.
  virtual uint32_t CongestionPeriodLength() = 0;
  virtual bool ReachedCongestionThreshold() = 0;
  // Latest receive time of the connected sockets; of the socket with that local port when
  // it is not 0.
  virtual int64_t last_received(unsigned short local_port) const = 0;
  virtual int64_t last_sent() const = 0;
  virtual double SentUtilizationMbps() const = 0;
  virtual double RecvUtilizationMbps() const = 0;
  // Milliseconds.
  virtual uint16_t total_latency() const = 0;
  // Milliseconds; 0 until valid.
  virtual uint16_t packet_latency() const = 0;
  virtual uint16_t bbr_min_rtt() const = 0;
  virtual bool IsLatencyValid() const = 0;
  virtual uint32_t sec_since_latency_sample() const = 0;
  // Milliseconds; 65535 while there is no sample.
  virtual uint16_t jitter() const = 0;
  virtual uint16_t send_timeout() const = 0;
  virtual bool HasSustainedLatencyDivergence() const = 0;
  // Loss ratios, 0..1.
  virtual float sent_loss() const = 0;
  virtual float recv_loss() = 0;
  // 0 until valid.
  virtual float MOS() const = 0;
  // A NetworkPriority.
  virtual int GetWorkingPriority() const = 0;
  // 0..4, an index into CONN_USAGE_STEPS.
  virtual int GetLocalCostUsageIndex() const = 0;
  virtual double GetLocalCostUsageFactor() const = 0;
  virtual void SetLocalCostUsageIndex(int index) = 0;
  virtual void SetLocalCostToFullUsage() = 0;
  virtual NetworkDirectionalModePair GetDirectionalModes() const = 0;
  virtual bool IsDirectionalSendAllowed() const = 0;
  virtual void SetDirectionalModes(NetworkDirectionalModePair modes) = 0;
  virtual bool isUdp() const = 0;
  virtual bool isTcp() const = 0;
  virtual bool isWebSocket() const = 0;
  virtual void SetOpenWindow(bool open) = 0;
  virtual bool GetOpenWindow() const = 0;
  // A byte stream whose path loses segments of its own: beyond the path's own flight, what was
  // sent behind a lost segment waits at the far end until the kernel has resent it (no queue
  // ahead of a new packet: that data has crossed the path and is released at once).
  virtual bool IsStreamPathLossy() const = 0;

 protected:
  ConnectionInterface() = default;
  ConnectionInterface(const ConnectionInterface&) = default;
  ConnectionInterface& operator=(const ConnectionInterface&) = default;
  ~ConnectionInterface() = default;
};

}  // namespace brevanto

#endif  // WEBRTC_CONNECTION_INTERFACE_H_
