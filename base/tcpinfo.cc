#include "base/tcpinfo.h"

// linux/tcp.h rather than netinet/tcp.h: only the kernel's own tcp_info has the byte counters.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "rtc_base/logging.h"

namespace brevanto {
namespace {

constexpr size_t kMaxWindowSamples = 6;
constexpr uint64_t kMinWindowSentBytes = 100;
// Below this spread (or smallest RTT) the RTTs are too close to call any an outlier.
constexpr uint32_t kMinOutlierSpreadMs = 10;

template <typename T>
void PushBounded(std::deque<T>* window, const T& sample) {
  if (window->size() >= kMaxWindowSamples) window->pop_front();
  window->push_back(sample);
}

}  // namespace

TCPKernelStatTracker::TCPKernelStatTracker() = default;
TCPKernelStatTracker::~TCPKernelStatTracker() = default;

void TCPKernelStatTracker::addSocketFd(int fd, bool monitor) {
  sockets_.try_emplace(fd);
  if (monitor) monitored_.insert(fd);
}

void TCPKernelStatTracker::removeSocketFd(int fd) {
  sockets_.erase(fd);
  monitored_.erase(fd);
  if (sockets_.empty()) {
    avg_loss_ratio_ = 0;
    avg_rtt_ms_ = 0;
  }
}

void TCPKernelStatTracker::setMonitoringSockets(const std::set<int>& fds) {
  monitored_ = fds;
  RTC_LOG(LS_INFO) << "Set " << fds.size() << " monitoring sockets for TCP stats";
}

bool TCPKernelStatTracker::shouldMonitorSocket(int fd) const {
  return monitored_.empty() || monitored_.count(fd) != 0;
}

int TCPKernelStatTracker::ReadKernelStats(int fd, TcpKernelReading* reading) {
  if (!kernel_info_) kernel_info_ = std::make_unique<tcp_info>();
  std::memset(kernel_info_.get(), 0, sizeof(tcp_info));
  socklen_t length = sizeof(tcp_info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, kernel_info_.get(), &length) != 0) return errno;
  // The kernel keeps the smoothed RTT in microseconds. Rounding up keeps a measured
  // sub-millisecond RTT (a LAN, loopback) apart from 0, which means "no measurement".
  reading->srttMs = (kernel_info_->tcpi_rtt + 999) / 1000;
  reading->srttUs = kernel_info_->tcpi_rtt;
  reading->minRttUs = kernel_info_->tcpi_min_rtt;
  reading->caState = kernel_info_->tcpi_ca_state;
  reading->sentBytes = kernel_info_->tcpi_bytes_sent;
  reading->retransmittedBytes = kernel_info_->tcpi_bytes_retrans;
  reading->cwndSegments = kernel_info_->tcpi_snd_cwnd;
  reading->ssthreshSegments = kernel_info_->tcpi_snd_ssthresh;
  return 0;
}

void TCPKernelStatTracker::update(uint64_t sentBytesPerSecond, bool excludeRttOutliers) {
  if (sockets_.empty()) {
    avg_loss_ratio_ = 0;
    avg_rtt_ms_ = 0;
    return;
  }
  PushBounded(&rate_window_, sentBytesPerSecond);

  uint64_t total_sent = 0;
  int counted = 0;
  closed_.clear();
  for (auto& [fd, stats] : sockets_) {
    if (fd < 0) continue;
    TcpKernelReading reading;
    const int error = ReadKernelStats(fd, &reading);
    if (error != 0) {
      RTC_LOG(LS_INFO) << "getsockopt failed " << std::strerror(error) << " fd: " << fd;
      stats.valid = false;
      if (error == EBADF || error == ENOTSOCK) closed_.push_back(fd);
      continue;
    }
    stats.srttMs = static_cast<uint16_t>(reading.srttMs);
    stats.srttUs = reading.srttUs;
    stats.minRttUs = reading.minRttUs;
    stats.rtoMs = reading.rtoMs;
    stats.caState = reading.caState;
    stats.timeouts = reading.timeouts;
    stats.unackedBytes = reading.unackedBytes;
    stats.ccaName = reading.ccaName;
    const bool retransmitted_went_back = reading.retransmittedBytes < stats.lastRetransmittedBytes;
    const bool sent_grew = reading.sentBytes > stats.lastSentBytes;
    stats.retransmittedBytesDelta = reading.retransmittedBytes - stats.lastRetransmittedBytes;
    stats.sentBytesDelta = reading.sentBytes - stats.lastSentBytes;
    stats.lastRetransmittedBytes = reading.retransmittedBytes;
    stats.lastSentBytes = reading.sentBytes;
    stats.valid = true;

    if (!shouldMonitorSocket(fd)) {
      stats.retransmittedBytesDelta = 0;
      stats.sentBytesDelta = 0;
      stats.lossRatio = 0;
      continue;
    }
    if (retransmitted_went_back || !sent_grew) {
      stats.retransmittedBytesDelta = 0;
      stats.sentBytesDelta = 0;
    } else {
      total_sent += stats.sentBytesDelta;
      PushBounded(&stats.lossWindow, LossSample{stats.retransmittedBytesDelta, stats.sentBytesDelta});
      if (const std::optional<float> ratio = windowLossRatio(stats.lossWindow)) stats.lossRatio = *ratio;
    }
    ++counted;
  }
  for (int fd : closed_) removeSocketFd(fd);

  if (counted == 0) {
    avg_loss_ratio_ = 0;
    avg_rtt_ms_ = 0;
    return;
  }

  const std::optional<uint16_t> rtt_limit =
      excludeRttOutliers ? RttOutlierLimit() : std::optional<uint16_t>();
  double rtt_sum = 0;
  double loss_sum = 0;
  double bbr_weight = 0;
  for (const auto& [fd, stats] : sockets_) {
    if (fd < 0 || !stats.valid || !shouldMonitorSocket(fd)) continue;
    if (rtt_limit && stats.srttMs > *rtt_limit) continue;
    const double weight = total_sent != 0
                              ? static_cast<double>(stats.sentBytesDelta) / static_cast<double>(total_sent)
                              : 1.0 / counted;
    rtt_sum += weight * stats.srttMs;
    loss_sum += weight * stats.lossRatio;
    if (stats.ccaName.size() >= 3 && stats.ccaName.compare(0, 3, "bbr") == 0) bbr_weight += weight;
  }
  avg_rtt_ms_ = static_cast<uint16_t>(std::min<long>(std::lround(rtt_sum), UINT16_MAX));

  float cap = 1.0f;
  if (bbr_weight > 0.5) {
    const uint64_t average_rate = windowSentBytesPerSecond();
    if (average_rate >= 1) cap = bbrLossRatioCap(average_rate);
  }
  avg_loss_ratio_ = std::min(cap, static_cast<float>(loss_sum));
}

std::optional<uint16_t> TCPKernelStatTracker::RttOutlierLimit() {
  rtts_.clear();
  for (const auto& [fd, stats] : sockets_) {
    if (fd >= 0 && stats.valid && shouldMonitorSocket(fd)) rtts_.push_back(stats.srttMs);
  }
  if (rtts_.empty()) return std::nullopt;
  std::sort(rtts_.begin(), rtts_.end());
  // Worked in 32 bits and saturated, so that very long RTTs cannot wrap the limit below
  // every socket's RTT.
  uint32_t limit = 0;
  if (rtts_.size() < 8) {
    const uint32_t smallest = rtts_.front();
    if (smallest < kMinOutlierSpreadMs) return std::nullopt;
    limit = (3 * smallest) / 2;
  } else {
    const uint32_t q1 = rtts_[rtts_.size() / 4];
    const uint32_t q3 = rtts_[3 * rtts_.size() / 4];
    const uint32_t spread = q3 - q1;
    if (spread < kMinOutlierSpreadMs) return std::nullopt;
    limit = q3 + (3 * spread) / 2;
  }
  return static_cast<uint16_t>(std::min<uint32_t>(limit, UINT16_MAX));
}

bool TCPKernelStatTracker::valid() const {
  return std::any_of(sockets_.begin(), sockets_.end(),
                     [](const auto& entry) { return entry.second.valid; });
}

const TcpStatValues* TCPKernelStatTracker::Find(int fd) const {
  const auto it = sockets_.find(fd);
  return it == sockets_.end() ? nullptr : &it->second;
}

const TcpStatValues* TCPKernelStatTracker::socketStats(int fd) const {
  const TcpStatValues* stats = Find(fd);
  return stats != nullptr && stats->valid ? stats : nullptr;
}

bool TCPKernelStatTracker::isSocketStalled(int fd) const {
  const TcpStatValues* stats = Find(fd);
  return stats != nullptr && stats->valid && stats->timeouts != 0;
}

size_t TCPKernelStatTracker::getStalledSocketCount() const {
  return std::count_if(sockets_.begin(), sockets_.end(), [](const auto& entry) {
    return entry.second.valid && entry.second.timeouts != 0;
  });
}

uint32_t TCPKernelStatTracker::getSocketRtoMs(int fd) const {
  const TcpStatValues* stats = Find(fd);
  return stats != nullptr ? stats->rtoMs : 0;
}

uint32_t TCPKernelStatTracker::getSocketTimeouts(int fd) const {
  const TcpStatValues* stats = Find(fd);
  return stats != nullptr ? stats->timeouts : 0;
}

bool TCPKernelStatTracker::socketHasUnackedData(int fd) const {
  const TcpStatValues* stats = Find(fd);
  return stats != nullptr && stats->valid && stats->unackedBytes != 0;
}

StalledSocketInfo TCPKernelStatTracker::getWorstStalledSocket() const {
  StalledSocketInfo worst;
  bool found = false;
  for (const auto& [fd, stats] : sockets_) {
    if (!stats.valid || stats.timeouts == 0) continue;
    // On equal timeouts the last socket met wins.
    if (!found || stats.rtoMs >= worst.rtoMs) {
      worst = StalledSocketInfo{stats.rtoMs, stats.caState, stats.timeouts};
      found = true;
    }
  }
  return worst;
}

uint64_t TCPKernelStatTracker::windowSentBytesPerSecond() const {
  if (rate_window_.empty()) return 0;
  uint64_t sum = 0;
  for (uint64_t rate : rate_window_) sum += rate;
  return sum / rate_window_.size();
}

std::optional<float> windowLossRatio(const LossWindow& window) {
  uint64_t sent = 0;
  uint64_t retransmitted = 0;
  for (const LossSample& sample : window) {
    sent += sample.sentBytes;
    retransmitted += sample.retransmittedBytes;
  }
  if (sent < kMinWindowSentBytes) return std::nullopt;
  return std::min(1.0f, static_cast<float>(retransmitted) / static_cast<float>(sent));
}

float bbrLossRatioCap(uint64_t bytesPerSecond) {
  if (bytesPerSecond == 0) return 1.0f;
  const float mbps = static_cast<float>(bytesPerSecond) * 8.0f / 1000000.0f;
  return std::min(1.0f, 5.0f / mbps);
}

float calculateTheoreticalBandwidthBps(uint16_t rttMs, float lossRatio) {
  if (rttMs == 0) return 0.0f;
  const float loss = std::max(lossRatio, 0.00001f);
  return 1460.0f / (static_cast<float>(rttMs) / 1000.0f * 0.5f * std::sqrt(loss));
}

}  // namespace brevanto
