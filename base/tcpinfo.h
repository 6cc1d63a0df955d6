#ifndef BASE_TCPINFO_H_
#define BASE_TCPINFO_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct tcp_info;

namespace brevanto {

// One loss sample of a socket: bytes retransmitted and bytes sent between two reads.
struct LossSample {
  uint64_t retransmittedBytes = 0;
  uint64_t sentBytes = 0;
};
using LossWindow = std::deque<LossSample>;

// What the tracker keeps of one socket. All zero at creation.
struct TcpStatValues {
  uint16_t srttMs = 0;  // smoothed round-trip time
  uint32_t srttUs = 0;    // the same in microseconds, as the kernel keeps it
  uint32_t minRttUs = 0;  // the least round trip the socket has seen
  uint8_t caState = 0;    // the kernel's congestion state (TCP_CA_Open and on)
  // Retransmission state; the kernel statistics read here do not supply these, so they stay
  // 0 and no socket counts as stalled.
  uint32_t rtoMs = 0;
  uint32_t timeouts = 0;  // non-zero marks the socket as stalled
  uint32_t unackedBytes = 0;
  uint64_t retransmittedBytesDelta = 0;
  uint64_t lastRetransmittedBytes = 0;
  uint64_t sentBytesDelta = 0;
  uint64_t lastSentBytes = 0;
  LossWindow lossWindow;  // the last 6 samples at most
  float lossRatio = 0;    // over the loss window
  bool valid = false;     // the last kernel read succeeded
  std::string ccaName;    // congestion-control algorithm; not supplied here either
};

// One kernel read of a socket's TCP statistics.
struct TcpKernelReading {
  uint32_t srttMs = 0;
  uint32_t srttUs = 0;
  uint32_t minRttUs = 0;
  uint32_t rtoMs = 0;
  uint8_t caState = 0;
  uint32_t timeouts = 0;
  uint32_t unackedBytes = 0;
  uint64_t sentBytes = 0;  // since the socket was opened, retransmissions included
  uint64_t retransmittedBytes = 0;
  // The congestion window and the slow-start threshold, in segments; the threshold is the
  // kernel's "infinite" value until a loss or a delay rise ends the socket's slow start.
  uint32_t cwndSegments = 0;
  uint32_t ssthreshSegments = 0;
  std::string ccaName;
};

// The retransmission state of the worst stalled socket.
struct StalledSocketInfo {
  uint32_t rtoMs = 0;
  uint8_t caState = 0;
  uint32_t timeouts = 0;
};

// Reads the kernel's statistics of a group of TCP sockets and condenses them into a
// weighted average smoothed round-trip time and a weighted average loss ratio
// (retransmitted over sent bytes). A TCP tunnel connection keeps one for its socket group,
// the local flow proxy one per adapter. Not locked: refreshed and read on its owner's thread.
class TCPKernelStatTracker {
 public:
  TCPKernelStatTracker();
  virtual ~TCPKernelStatTracker();
  TCPKernelStatTracker(const TCPKernelStatTracker&) = delete;
  TCPKernelStatTracker& operator=(const TCPKernelStatTracker&) = delete;

  // Tracks `fd` (a tracked one is left as it is); `monitor` also adds it to the monitored set.
  void addSocketFd(int fd, bool monitor);
  // Forgets `fd`; with no socket left both averages become 0.
  void removeSocketFd(int fd);
  // Only monitored sockets count towards the averages; an empty set means all do.
  void setMonitoringSockets(const std::set<int>& fds);
  bool shouldMonitorSocket(int fd) const;

  // Reads every tracked socket and recomputes both averages. `sentBytesPerSecond` is the
  // group's current send rate; `excludeRttOutliers` leaves sockets with an outlying RTT out.
  // A socket whose descriptor is closed (EBADF, ENOTSOCK) is dropped.
  void update(uint64_t sentBytesPerSecond, bool excludeRttOutliers);
  // One kernel read of `fd`, tracked or not, outside the update: 0 on success, else the errno.
  int readSocket(int fd, TcpKernelReading* reading) { return ReadKernelStats(fd, reading); }

  float getAvgLossRatio() const { return avg_loss_ratio_; }
  uint16_t getAvgRtt() const { return avg_rtt_ms_; }
  // At least one socket's last read succeeded.
  bool valid() const;
  bool supported() const { return true; }

  // What the last update read of `fd`; none when it is not tracked or that read failed.
  const TcpStatValues* socketStats(int fd) const;
  bool isSocketStalled(int fd) const;
  size_t getStalledSocketCount() const;
  uint32_t getSocketRtoMs(int fd) const;
  uint32_t getSocketTimeouts(int fd) const;
  bool socketHasUnackedData(int fd) const;
  // The statistics read here do not tell loss recovery apart.
  bool socketInLossRecovery(int fd) const {
    (void)fd;
    return false;
  }
  // The valid stalled socket with the largest retransmission timeout; zeros when none.
  StalledSocketInfo getWorstStalledSocket() const;

  // The integer average of the last (at most 6) send rates given to update; 0 when none.
  uint64_t windowSentBytesPerSecond() const;

 protected:
  // Reads the kernel's statistics of `fd`: 0 on success, else the errno.
  virtual int ReadKernelStats(int fd, TcpKernelReading* reading);

 private:
  const TcpStatValues* Find(int fd) const;
  std::optional<uint16_t> RttOutlierLimit();

  float avg_loss_ratio_ = 0;
  uint16_t avg_rtt_ms_ = 0;
  std::unique_ptr<tcp_info> kernel_info_;  // made on the first read, then reused
  std::deque<uint64_t> rate_window_;
  std::unordered_map<int, TcpStatValues> sockets_;
  std::set<int> monitored_;
  // Scratch space of update, kept to avoid allocating on every refresh.
  std::vector<int> closed_;
  std::vector<uint16_t> rtts_;
};

// Retransmitted over sent bytes of the window, capped at 1.0; nothing with fewer than 100
// sent bytes.
std::optional<float> windowLossRatio(const LossWindow& window);
// The loss ratio a BBR group reports at most: 5 Mbit/s over the rate in Mbit/s, at most 1.0
// (1.0 for a rate of 0).
float bbrLossRatioCap(uint64_t bytesPerSecond);
// Theoretical TCP throughput in bytes per second for an RTT and a loss ratio (loss below
// 0.00001 counts as 0.00001); 0 for an RTT of 0.
float calculateTheoreticalBandwidthBps(uint16_t rttMs, float lossRatio);

}  // namespace brevanto

#endif  // BASE_TCPINFO_H_
