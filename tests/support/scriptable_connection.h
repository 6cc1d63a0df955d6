#ifndef TESTS_SUPPORT_SCRIPTABLE_CONNECTION_H_
#define TESTS_SUPPORT_SCRIPTABLE_CONNECTION_H_

// A tunnel connection made of settable readings, for tests of everything that sees
// connections only through ConnectionInterface (choosers, filters, weights, queueing).

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtc_base/time_utils.h"
#include "webrtc/connection_interface.h"

namespace brevanto_test {

enum class ScriptedTransport { kUdp, kTcp, kWebSocket };

// Everything a ScriptableConnection reports. The defaults describe a settled, healthy UDP
// connection of an ALWAYS network at full usage: usable, bandwidth detected at 10 Mbit/s, a
// 64000-byte window with nothing in flight, 30 ms latency over a 25 ms minimum RTT, no loss,
// no jitter, no marks. The marks and the usage index change through the interface's setters
// as a real connection's do.
struct ConnectionReadings {
  uint8_t id = 1;
  uint8_t remote_id = 0;
  uint64_t port_id = 1;
  uint64_t remote_port_id = 0;
  // ToString; empty gives "conn <id>".
  std::string name;

  bool usable = true;
  bool losing_connectivity = false;
  bool poor = false;
  bool stalling = false;

  // Marks kept by the filters.
  bool bonding_filtered = false;
  bool recently_filtered = false;
  int bonding_filtered_count = 0;
  bool latency_filtered = false;
  // A filtered period runs from this process time (ms) while `filtered_time_running`.
  bool filtered_time_running = false;
  int64_t filtered_time_start_ms = 0;
  int64_t filtered_total_ms = 0;

  // Sending. `can_send` false stands for every reason besides the window that stops a send
  // (blocked sockets, no socket able to send, no available bandwidth).
  bool can_send = true;
  uint32_t bytes_in_flight = 0;
  uint32_t pacing_bytes_in_flight = 0;
  uint32_t pacing_rate = 0;
  bool bandwidth_detected = true;
  bool proven_data = true;
  uint32_t window = 64000;
  // A TCP connection whose path loses segments of its own.
  bool stream_path_lossy = false;
  bool open_window = false;
  double estimated_mbps = 10.0;
  double theoretical_mbps = 10.0;
  uint32_t sec_since_removed_bytes = 0;
  bool inflight_fully_utilized = false;
  bool incoming_fully_utilized = false;
  bool was_fully_utilized = false;
  bool latency_or_loss_elevated = false;
  bool in_congestion_period = false;
  uint64_t bytes_during_congestion = 0;
  uint32_t congestion_length_ms = 0;
  bool reached_congestion_threshold = false;
  int64_t last_received = 0;
  int64_t last_sent = 0;
  double sent_utilization_mbps = 0.0;
  double recv_utilization_mbps = 0.0;

  // Latency, ms.
  uint16_t total_latency = 30;
  uint16_t packet_latency = 30;
  uint16_t min_rtt = 25;
  bool latency_valid = true;
  uint32_t sec_since_latency_sample = 0;
  uint16_t jitter = 0;
  uint16_t send_timeout = 200;
  bool sustained_divergence = false;
  float sent_loss = 0.0f;
  float recv_loss = 0.0f;
  float mos = 0.0f;

  // Network.
  int working_priority = brevanto::PRIORITY_ALWAYS;
  int usage_index = 4;
  brevanto::NetworkDirectionalModePair modes{brevanto::DIRECTIONAL_ON, brevanto::DIRECTIONAL_ON};
  ScriptedTransport transport = ScriptedTransport::kUdp;
};

// Implements ConnectionInterface from ConnectionReadings (`r`, set freely at any time). The
// derived readings follow the real connection's rules: the weighted window and estimate, the
// usage factor, the directional send rule, AbleToSend and AbleToSendBytes. Every call that
// takes arguments or changes state is recorded as a line such as "SetBondingFiltered(1)",
// and every plain reading is counted by name, unless recording is off (benchmarks turn it
// off: recording allocates).
class ScriptableConnection final : public brevanto::ConnectionInterface {
 public:
  ScriptableConnection() = default;
  explicit ScriptableConnection(ConnectionReadings readings) : r(std::move(readings)) {}
  ScriptableConnection(const ScriptableConnection&) = delete;
  ScriptableConnection& operator=(const ScriptableConnection&) = delete;
  ~ScriptableConnection() = default;

  ConnectionReadings r;

  // ---- Recorded calls.
  void set_recording(bool on) { recording_ = on; }
  const std::vector<std::string>& calls() const { return calls_; }
  void ClearCalls() {
    calls_.clear();
    reads_.clear();
  }
  // Calls whose line starts with `prefix` ("SetBondingFiltered" or "SetBondingFiltered(1)").
  size_t CallCount(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& call : calls_) n += call.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  // How often the reading of that name (the operation's name, "IsUsable") was taken.
  int ReadCount(std::string_view name) const {
    auto it = reads_.find(name);
    return it == reads_.end() ? 0 : it->second;
  }
  // The periodic rate update of a real connection ends the recently-filtered mark.
  void EndRecentlyFiltered() { r.recently_filtered = false; }

  // ---- ConnectionInterface.
  uint8_t Id() const override {
    Read("Id");
    return r.id;
  }
  uint8_t RemoteId() const override {
    Read("RemoteId");
    return r.remote_id;
  }
  uint64_t PortId() const override {
    Read("PortId");
    return r.port_id;
  }
  uint64_t RemotePortId() const override {
    Read("RemotePortId");
    return r.remote_port_id;
  }
  std::string ToString() const override {
    Read("ToString");
    return r.name.empty() ? "conn " + std::to_string(r.id) : r.name;
  }
  bool IsUsable() const override {
    Read("IsUsable");
    return r.usable;
  }
  bool IsLosingConnectivity(bool verbose, bool latency, bool unacknowledged, bool loss) override {
    Record([&] {
      return std::string("IsLosingConnectivity(" + Flag(verbose) + "," + Flag(latency) + "," + Flag(unacknowledged) +
                         "," + Flag(loss) + ")");
    });
    return r.losing_connectivity;
  }
  bool IsPoorConnection() const override {
    Read("IsPoorConnection");
    return r.poor;
  }
  bool IsStalling() const override {
    Read("IsStalling");
    return r.stalling;
  }
  void SetBondingFiltered(bool filtered) override {
    Record([&] { return std::string("SetBondingFiltered(" + Flag(filtered) + ")"); });
    if (filtered != r.bonding_filtered) r.recently_filtered = true;
    r.bonding_filtered = filtered;
  }
  bool IsBondingFiltered() const override {
    Read("IsBondingFiltered");
    return r.bonding_filtered;
  }
  bool IsRecentlyFiltered() const override {
    Read("IsRecentlyFiltered");
    return r.recently_filtered;
  }
  void SetBondingFilteredCount(int count) override {
    Record([&] { return std::string("SetBondingFilteredCount(" + std::to_string(count) + ")"); });
    r.bonding_filtered_count = count;
  }
  int GetBondingFilteredCount() override {
    Read("GetBondingFilteredCount");
    return r.bonding_filtered_count;
  }
  void StartBondingFilteredTimeCount() override {
    Record([&] { return std::string("StartBondingFilteredTimeCount()"); });
    if (r.filtered_time_running) return;
    r.filtered_time_running = true;
    r.filtered_time_start_ms = rtc::TimeMillis();
  }
  void EndBondingFilteredTimeCount() override {
    Record([&] { return std::string("EndBondingFilteredTimeCount()"); });
    if (!r.filtered_time_running) return;
    r.filtered_time_running = false;
    r.filtered_total_ms += rtc::TimeMillis() - r.filtered_time_start_ms;
  }
  int64_t GetBondingFilteredTotalTime() override {
    Read("GetBondingFilteredTotalTime");
    return r.filtered_total_ms;
  }
  void SetLatencyFiltered(bool filtered) override {
    Record([&] { return std::string("SetLatencyFiltered(" + Flag(filtered) + ")"); });
    r.latency_filtered = filtered;
  }
  bool IsLatencyFiltered() const override {
    Read("IsLatencyFiltered");
    return r.latency_filtered;
  }
  bool AbleToSend(bool unweighted, bool ignore_in_flight) const override {
    Record([&] { return std::string("AbleToSend(" + Flag(unweighted) + "," + Flag(ignore_in_flight) + ")"); });
    return Able(unweighted, ignore_in_flight);
  }
  bool AbleToSendBytes(unsigned int bytes, bool unweighted) override {
    Record([&] { return std::string("AbleToSendBytes(" + std::to_string(bytes) + "," + Flag(unweighted) + ")"); });
    if (!Able(unweighted, false)) return false;
    if (r.pacing_rate == 0 || r.pacing_bytes_in_flight == 0) return true;
    return uint64_t{r.pacing_bytes_in_flight} + bytes <= r.pacing_rate;
  }
  uint32_t BytesInFlight() const override {
    Read("BytesInFlight");
    return r.bytes_in_flight;
  }
  uint32_t PacingBytesInFlight() const override {
    Read("PacingBytesInFlight");
    return r.pacing_bytes_in_flight;
  }
  uint32_t PacingRate() const override {
    Read("PacingRate");
    return r.pacing_rate;
  }
  bool SendBandwidthDetected() const override {
    Read("SendBandwidthDetected");
    return r.bandwidth_detected;
  }
  bool HasProvenDataSinceStable() const override {
    Read("HasProvenDataSinceStable");
    return r.proven_data;
  }
  uint32_t GetConnectionWeight() const override {
    Read("GetConnectionWeight");
    return Window();
  }
  uint32_t WeightedConnectionWeight() const override {
    Read("WeightedConnectionWeight");
    return WeightedWindow();
  }
  double GetEstimatedMbps() const override {
    Read("GetEstimatedMbps");
    return r.estimated_mbps;
  }
  double GetWeightedEstimatedMbps() const override {
    Read("GetWeightedEstimatedMbps");
    return r.working_priority == brevanto::PRIORITY_ALWAYS ? r.estimated_mbps : r.estimated_mbps * Factor();
  }
  double GetTheoreticalMbps() const override {
    Read("GetTheoreticalMbps");
    return r.theoretical_mbps;
  }
  uint32_t sec_since_removed_bytes() const override {
    Read("sec_since_removed_bytes");
    return r.sec_since_removed_bytes;
  }
  bool IsInflightFullyUtilized() override {
    Read("IsInflightFullyUtilized");
    return r.inflight_fully_utilized;
  }
  bool IsIncomingFullyUtilized() const override {
    Read("IsIncomingFullyUtilized");
    return r.incoming_fully_utilized;
  }
  bool IsIncomingCongested() const override {
    Read("IsIncomingCongested");
    return r.incoming_fully_utilized;
  }
  bool WasFullyUtilized() override {
    Read("WasFullyUtilized");
    return r.was_fully_utilized;
  }
  bool IsLatencyOrLossElevated() const override {
    Read("IsLatencyOrLossElevated");
    return r.latency_or_loss_elevated;
  }
  void StartCongestionPeriod() override {
    Record([&] { return std::string("StartCongestionPeriod()"); });
    r.in_congestion_period = true;
  }
  void EndCongestionPeriod() override {
    Record([&] { return std::string("EndCongestionPeriod()"); });
    r.in_congestion_period = false;
  }
  bool InCongestionPeriod() const override {
    Read("InCongestionPeriod");
    return r.in_congestion_period;
  }
  uint64_t BytesDuringCongestionPeriod() override {
    Read("BytesDuringCongestionPeriod");
    return r.bytes_during_congestion;
  }
  uint32_t CongestionPeriodLength() override {
    Read("CongestionPeriodLength");
    return r.congestion_length_ms;
  }
  bool ReachedCongestionThreshold() override {
    Read("ReachedCongestionThreshold");
    return r.reached_congestion_threshold;
  }
  int64_t last_received(unsigned short) const override {
    Read("last_received");
    return r.last_received;
  }
  int64_t last_sent() const override {
    Read("last_sent");
    return r.last_sent;
  }
  double SentUtilizationMbps() const override {
    Read("SentUtilizationMbps");
    return r.sent_utilization_mbps;
  }
  double RecvUtilizationMbps() const override {
    Read("RecvUtilizationMbps");
    return r.recv_utilization_mbps;
  }
  uint16_t total_latency() const override {
    Read("total_latency");
    return r.total_latency;
  }
  uint16_t packet_latency() const override {
    Read("packet_latency");
    return r.packet_latency;
  }
  uint16_t bbr_min_rtt() const override {
    Read("bbr_min_rtt");
    return r.min_rtt;
  }
  bool IsLatencyValid() const override {
    Read("IsLatencyValid");
    return r.latency_valid;
  }
  uint32_t sec_since_latency_sample() const override {
    Read("sec_since_latency_sample");
    return r.sec_since_latency_sample;
  }
  uint16_t jitter() const override {
    Read("jitter");
    return r.jitter;
  }
  uint16_t send_timeout() const override {
    Read("send_timeout");
    return r.send_timeout;
  }
  bool HasSustainedLatencyDivergence() const override {
    Read("HasSustainedLatencyDivergence");
    return r.sustained_divergence;
  }
  float sent_loss() const override {
    Read("sent_loss");
    return r.sent_loss;
  }
  float recv_loss() override {
    Read("recv_loss");
    return r.recv_loss;
  }
  float MOS() const override {
    Read("MOS");
    return r.mos;
  }
  int GetWorkingPriority() const override {
    Read("GetWorkingPriority");
    return r.working_priority;
  }
  int GetLocalCostUsageIndex() const override {
    Read("GetLocalCostUsageIndex");
    return r.usage_index;
  }
  double GetLocalCostUsageFactor() const override {
    Read("GetLocalCostUsageFactor");
    return Factor();
  }
  void SetLocalCostUsageIndex(int index) override {
    Record([&] { return std::string("SetLocalCostUsageIndex(" + std::to_string(index) + ")"); });
    SetIndex(index);
  }
  void SetLocalCostToFullUsage() override {
    Record([&] { return std::string("SetLocalCostToFullUsage()"); });
    SetIndex(4);
  }
  brevanto::NetworkDirectionalModePair GetDirectionalModes() const override {
    Read("GetDirectionalModes");
    return r.modes;
  }
  bool IsDirectionalSendAllowed() const override {
    Read("IsDirectionalSendAllowed");
    return SendAllowed();
  }
  void SetDirectionalModes(brevanto::NetworkDirectionalModePair modes) override {
    Record([&] {
      return std::string("SetDirectionalModes(" + std::to_string(modes.upload) + "," + std::to_string(modes.download) +
                         ")");
    });
    r.modes = modes;
  }
  bool isUdp() const override {
    Read("isUdp");
    return r.transport == ScriptedTransport::kUdp;
  }
  bool isTcp() const override {
    Read("isTcp");
    return r.transport == ScriptedTransport::kTcp;
  }
  bool isWebSocket() const override {
    Read("isWebSocket");
    return r.transport == ScriptedTransport::kWebSocket;
  }
  void SetOpenWindow(bool open) override {
    Record([&] { return std::string("SetOpenWindow(" + Flag(open) + ")"); });
    r.open_window = open;
  }
  bool GetOpenWindow() const override {
    Read("GetOpenWindow");
    return r.open_window;
  }
  bool IsStreamPathLossy() const override {
    Read("IsStreamPathLossy");
    return r.stream_path_lossy;
  }

 private:
  static std::string Flag(bool on) { return on ? "1" : "0"; }
  // Builds the line only while recording, so that a benchmark allocates nothing here.
  template <class MakeLine>
  void Record(MakeLine make_line) const {
    if (recording_) calls_.push_back(make_line());
  }
  // Counts a reading while recording; the first of a name allocates, the others do not. The
  // test stays inline so that a benchmark pays one branch per reading.
  void Read(const char* name) const {
    if (recording_) [[unlikely]]
      CountRead(name);
  }
  void CountRead(std::string_view name) const {
    auto it = reads_.find(name);
    if (it == reads_.end()) {
      reads_.emplace(name, 1);
    } else {
      ++it->second;
    }
  }
  // The derived readings, as a real connection computes them.
  double Factor() const {
    return r.usage_index >= 0 && r.usage_index <= 4 ? brevanto::CONN_USAGE_STEPS[r.usage_index] : 0.0;
  }
  uint32_t Window() const { return r.open_window ? 0xFFFFFFFFu : r.window; }
  uint32_t WeightedWindow() const {
    if (r.open_window) return 0xFFFFFFFFu;
    if (r.working_priority == brevanto::PRIORITY_ALWAYS) return r.window;
    return static_cast<uint32_t>(std::round(r.window * Factor()));
  }
  bool SendAllowed() const {
    switch (r.modes.upload) {
      case brevanto::DIRECTIONAL_STRICT_OFF:
        return false;
      case brevanto::DIRECTIONAL_BACKUP_OFF:
        return r.usage_index != 0;
      default:
        return true;
    }
  }
  bool Able(bool unweighted, bool ignore_in_flight) const {
    if (!SendAllowed() || !r.can_send) return false;
    if (ignore_in_flight) return true;
    return r.bytes_in_flight < (unweighted ? Window() : WeightedWindow());
  }
  void SetIndex(int index) {
    // As a real connection: entering or leaving index 0 turns a poor mark into a bonding mark.
    if ((index == 0) != (r.usage_index == 0) && r.poor) {
      r.poor = false;
      if (!r.bonding_filtered) r.recently_filtered = true;
      r.bonding_filtered = true;
    }
    r.usage_index = index;
  }

  bool recording_ = true;
  mutable std::vector<std::string> calls_;
  mutable std::map<std::string, int, std::less<>> reads_;
};

// Scripted connections owned together, with ids 1, 2, ... in the order given, and the list
// of their interface pointers that choosers and filters take.
class ScriptableConnectionSet {
 public:
  explicit ScriptableConnectionSet(const std::vector<ConnectionReadings>& readings) {
    uint8_t id = 1;
    for (ConnectionReadings r : readings) {
      r.id = id++;
      owned_.push_back(std::make_unique<ScriptableConnection>(std::move(r)));
      list_.push_back(owned_.back().get());
    }
  }

  // All of them, in order; callers may filter or reorder it.
  std::vector<brevanto::ConnectionInterface*>& list() { return list_; }
  ScriptableConnection& operator[](size_t i) { return *owned_[i]; }
  size_t size() const { return owned_.size(); }
  // The position of `connection` in the set, -1 for none.
  int IndexOf(const brevanto::ConnectionInterface* connection) const {
    for (size_t i = 0; i < owned_.size(); ++i) {
      if (owned_[i].get() == connection) return static_cast<int>(i);
    }
    return -1;
  }
  std::vector<int> Indexes(const std::vector<brevanto::ConnectionInterface*>& connections) const {
    std::vector<int> indexes;
    for (const brevanto::ConnectionInterface* connection : connections) indexes.push_back(IndexOf(connection));
    return indexes;
  }
  void set_recording(bool on) {
    for (auto& connection : owned_) connection->set_recording(on);
  }

 private:
  std::vector<std::unique_ptr<ScriptableConnection>> owned_;
  std::vector<brevanto::ConnectionInterface*> list_;
};

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_SCRIPTABLE_CONNECTION_H_
