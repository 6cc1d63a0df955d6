/*
 * Lets a test drive the socket group's own code through a subclass that adds almost no behaviour.
 * The group's calls upwards end in public counters and vectors, and its questions are answered
 * from public fields or constants. Fields are read at the moment of the call, so a test can change
 * a figure between two steps and the next question sees it. Nothing here takes a lock, so fields,
 * records and lists belong to the thread that runs the group.
 */
#ifndef TESTS_SUPPORT_FAKE_CONNECTION_WRAPPER_H_
#define TESTS_SUPPORT_FAKE_CONNECTION_WRAPPER_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "webrtc/cricket_connection_wrapper.h"

namespace brevanto_test {

// The smallest upper half of a socket group, for tests of the group itself: it answers the
// connection figures the group reads (send time-out, jitter, latencies, minimum RTT, latency
// validity, full utilisation, transport, id) from values the test sets, records what the
// group hands up, and runs the group's state change when a DTLS session opens, as the real
// upper half does. Every other connection query answers a neutral value.
//
// The group's lists and records are readable here so that tests can check where a socket is.
class FakeConnectionWrapper : public brevanto::CricketConnectionWrapper {
 public:
  struct Received {
    // A plain pointer that does not keep the socket alive: once the socket may be gone, compare it
    // but do not follow it.
    cricket::Connection* conn;
    // A copy made by length, so it outlasts the caller's buffer and keeps zero bytes inside the
    // payload.
    std::string bytes;
    bool decrypted;
  };

  using CricketConnectionWrapper::CricketConnectionWrapper;
  ~FakeConnectionWrapper() override = default;

  // Settable figures.
  uint8_t id = 1;
  // Feeds both isUdp and isTcp, so exactly one of them is true; false makes the connection TCP,
  // never WebSocket.
  bool udp = true;
  uint16_t send_timeout_ms = 100;
  // Starts at the top of the uint16_t range while the latency figures start at 0, so a test that
  // needs low jitter has to set it.
  uint16_t jitter_ms = 65535;
  uint16_t total_latency_ms = 0;
  uint16_t packet_latency_ms = 0;
  uint16_t min_rtt_ms = 0;
  // Independent of the figures above: setting total_latency_ms to 40 makes total_latency() return
  // 40, yet IsLatencyValid() stays false until this is set too.
  bool latency_valid = false;
  bool fully_utilized = false;
  bool bandwidth_detected = false;  // the tunnel's own control past its start

  // What the group handed up.
  std::vector<Received> received;
  int destroyed_calls = 0;
  int destroy_async_calls = 0;
  int encryption_mode_changes = 0;
  int dtls_opened = 0;
  int messages = 0;
  // Packets refused at a socket's batch flush, with the error.
  std::vector<std::pair<SentPacketTag, int>> deferred_failures;

  using CricketConnectionWrapper::all_conns_;
  using CricketConnectionWrapper::closing_conns_;
  using CricketConnectionWrapper::configured_encryption_mode_;
  using CricketConnectionWrapper::pending_conns_;
  using CricketConnectionWrapper::remote_encryption_mode_;
  using CricketConnectionWrapper::send_error_counts_;
  using CricketConnectionWrapper::SetConnectionNotWritable;
  using CricketConnectionWrapper::stall_refresh_time_;
  using CricketConnectionWrapper::stalled_sockets_;
  using CricketConnectionWrapper::state_generation_;
  using CricketConnectionWrapper::tracked_fds_;
  using CricketConnectionWrapper::write_conn_idx_;
  using CricketConnectionWrapper::write_conns_;

  // These four look at the group's lists as they are now, so the same check before and after a
  // step shows whether it moved the socket.
  bool InWriteList(const cricket::Connection* conn) const { return ExistsInList(conn, write_conns_); }
  bool InPendingList(const cricket::Connection* conn) const { return ExistsInList(conn, pending_conns_); }
  bool InAllList(const cricket::Connection* conn) const { return ExistsInList(conn, all_conns_); }
  bool InCloseList(const cricket::Connection* conn) const { return ExistsInCloseList(conn); }

  // ---- The group's abstract operations.
  void OnDataReceived(cricket::Connection* conn, const char* data, size_t length, bool decrypted) override {
    received.push_back({conn, std::string(data, length), decrypted});
  }
  void OnDestroyed() override { ++destroyed_calls; }
  // Only counts the request: nothing is posted or deleted, so the object lives until its owner
  // destroys it, and a second request shows up as a count of 2.
  void DestroyAsync() override { ++destroy_async_calls; }
  void OnEncryptionModeChange() override { ++encryption_mode_changes; }
  void OnDtlsOpen(cricket::Connection* conn) override {
    // Counted before the state change, so anything that OnStateChange sets off already sees this
    // opening in the count.
    ++dtls_opened;
    OnStateChange(conn);
  }
  // The message is counted and dropped, so work that the group posts to itself for later does not
  // run from here.
  void OnMessage(rtc::Message*) override { ++messages; }
  void OnDeferredSendFailure(const SentPacketTag& packet, int error) override {
    // Kept in the order reported and without merging, so a packet refused twice appears twice.
    deferred_failures.emplace_back(packet, error);
  }

  // ---- What the group reads.
  uint8_t Id() const override { return id; }
  bool isUdp() const override { return udp; }
  bool isTcp() const override { return !udp; }
  bool isWebSocket() const override { return false; }
  uint16_t send_timeout() const override { return send_timeout_ms; }
  uint16_t jitter() const override { return jitter_ms; }
  uint16_t total_latency() const override { return total_latency_ms; }
  uint16_t packet_latency() const override { return packet_latency_ms; }
  uint16_t bbr_min_rtt() const override { return min_rtt_ms; }
  bool IsLatencyValid() const override { return latency_valid; }
  bool WasFullyUtilized() override { return fully_utilized; }

  // ---- Neutral answers.
  uint8_t RemoteId() const override { return 0; }
  // Port ids are 0 in every fake, and `id` also starts at 1 in each, so a test with several
  // wrappers must give them different `id` values to tell them apart.
  uint64_t PortId() const override { return 0; }
  uint64_t RemotePortId() const override { return 0; }
  bool IsLosingConnectivity(bool, bool, bool, bool) override { return false; }
  bool IsPoorConnection() const override { return false; }
  bool IsStalling() const override { return false; }
  // Setters in this part discard their argument: after SetBondingFiltered(true),
  // IsBondingFiltered() still answers false.
  void SetBondingFiltered(bool) override {}
  bool IsBondingFiltered() const override { return false; }
  bool IsRecentlyFiltered() const override { return false; }
  void SetBondingFilteredCount(int) override {}
  int GetBondingFilteredCount() override { return 0; }
  void StartBondingFilteredTimeCount() override {}
  void EndBondingFilteredTimeCount() override {}
  int64_t GetBondingFilteredTotalTime() override { return 0; }
  void SetLatencyFiltered(bool) override {}
  bool IsLatencyFiltered() const override { return false; }
  // Sending is allowed whatever the flags or the size, and the bytes in flight stay 0, so these
  // answers do not hold a packet back.
  bool AbleToSend(bool, bool) const override { return true; }
  bool AbleToSendBytes(unsigned int, bool) override { return true; }
  uint32_t BytesInFlight() const override { return 0; }
  uint32_t PacingBytesInFlight() const override { return 0; }
  uint32_t PacingRate() const override { return 0; }
  // The exception among the fixed answers: it follows a field the test can set.
  bool SendBandwidthDetected() const override { return bandwidth_detected; }
  bool HasProvenDataSinceStable() const override { return false; }
  uint32_t GetConnectionWeight() const override { return 0; }
  uint32_t WeightedConnectionWeight() const override { return 0; }
  double GetEstimatedMbps() const override { return 0; }
  double GetWeightedEstimatedMbps() const override { return 0; }
  double GetTheoreticalMbps() const override { return 0; }
  uint32_t sec_since_removed_bytes() const override { return 0; }
  bool IsInflightFullyUtilized() override { return false; }
  bool IsIncomingFullyUtilized() const override { return false; }
  bool IsIncomingCongested() const override { return false; }
  bool IsLatencyOrLossElevated() const override { return false; }
  // Starting a period leaves no trace: InCongestionPeriod() stays false and its bytes and length
  // stay 0.
  void StartCongestionPeriod() override {}
  void EndCongestionPeriod() override {}
  bool InCongestionPeriod() const override { return false; }
  uint64_t BytesDuringCongestionPeriod() override { return 0; }
  uint32_t CongestionPeriodLength() override { return 0; }
  bool ReachedCongestionThreshold() override { return false; }
  double SentUtilizationMbps() const override { return 0; }
  double RecvUtilizationMbps() const override { return 0; }
  uint32_t sec_since_latency_sample() const override { return 0; }
  bool HasSustainedLatencyDivergence() const override { return false; }
  float sent_loss() const override { return 0; }
  float recv_loss() override { return 0; }
  float MOS() const override { return 0; }
  int GetWorkingPriority() const override { return 0; }
  // Stays at 4 with a factor of 1.0, even after SetLocalCostUsageIndex or SetLocalCostToFullUsage.
  int GetLocalCostUsageIndex() const override { return 4; }
  double GetLocalCostUsageFactor() const override { return 1.0; }
  void SetLocalCostUsageIndex(int) override {}
  void SetLocalCostToFullUsage() override {}
  // A value-initialised pair each time, whatever was set; IsDirectionalSendAllowed does not
  // consult it and stays true.
  brevanto::NetworkDirectionalModePair GetDirectionalModes() const override { return {}; }
  bool IsDirectionalSendAllowed() const override { return true; }
  void SetDirectionalModes(brevanto::NetworkDirectionalModePair) override {}
  void SetOpenWindow(bool) override {}
  bool GetOpenWindow() const override { return false; }
  bool IsStreamPathLossy() const override { return false; }
};

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_FAKE_CONNECTION_WRAPPER_H_
