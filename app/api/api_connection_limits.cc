#include "app/api/api_connection_limits.h"

#include <algorithm>

#include "rtc_base/logging.h"

namespace brevanto {

size_t ApiConnectionLimits::ConnectionLimitFor(uint64_t open_file_limit, uint64_t open_descriptors) {
  const uint64_t taken = open_descriptors + kEngineDescriptorReserve;
  const uint64_t free = open_file_limit > taken ? open_file_limit - taken : 0;
  const uint64_t share = free / kDescriptorShareDivisor;
  return static_cast<size_t>(std::clamp<uint64_t>(share, kMinConnections, kMaxConnections));
}

void ApiConnectionLimits::Reset(size_t max_connections) {
  max_connections_ = std::max(max_connections, kMinConnections);
  live_.clear();
  pending_.clear();
}

size_t ApiConnectionLimits::max_pending() const {
  return std::min(kMaxPendingHandshakes, max_connections_ / 2);
}

// The slow handshakes of a single source leave a quarter of the places to the others.
size_t ApiConnectionLimits::max_pending_per_source() const { return std::max<size_t>(1, max_pending() * 3 / 4); }

bool ApiConnectionLimits::AdmitConnection(int64_t now_ms) {
  if (live_.size() < max_connections_) return true;
  ++refused_unlogged_;
  if (!refusal_logged_ || now_ms - last_refusal_log_ms_ >= kRefusalLogIntervalMs) {
    RTC_LOG(LS_WARNING) << "Refusing local API connections: " << live_.size() << " open, the limit; "
                        << refused_unlogged_ << " refused since the last report";
    refusal_logged_ = true;
    last_refusal_log_ms_ = now_ms;
    refused_unlogged_ = 0;
  }
  return false;
}

std::vector<const void*> ApiConnectionLimits::OnConnectionCreated(const void* connection, const std::string& source,
                                                                  int64_t now_ms) {
  live_.insert(connection);
  std::vector<const void*> closed;
  auto slow = [&](const Pending& p) { return now_ms - p.since_ms >= kSlowHandshakeMs; };
  auto close_oldest = [&](auto matches) {
    auto oldest = std::find_if(pending_.begin(), pending_.end(), matches);
    if (oldest == pending_.end()) return false;
    RTC_LOG(LS_VERBOSE) << "Closing a slow local API handshake of " << oldest->source;
    closed.push_back(oldest->connection);
    pending_.erase(oldest);
    return true;
  };
  auto slow_from_source = [&](const Pending& p) { return p.source == source && slow(p); };
  // The source's slow handshakes past its share make room first...
  if (static_cast<size_t>(std::count_if(pending_.begin(), pending_.end(), slow_from_source)) >=
      max_pending_per_source()) {
    close_oldest(slow_from_source);
  }
  // ...then any slow one; when none is slow yet, the newcomer waits for none of them.
  if (pending_.size() >= max_pending() && !close_oldest(slow)) {
    closed.push_back(connection);
    return closed;
  }
  pending_.push_back({connection, source, now_ms});
  return closed;
}

void ApiConnectionLimits::OnHandshakeDone(const void* connection) {
  auto found =
      std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.connection == connection; });
  if (found != pending_.end()) pending_.erase(found);
}

void ApiConnectionLimits::OnConnectionDestroyed(const void* connection) {
  live_.erase(connection);
  OnHandshakeDone(connection);
}

}  // namespace brevanto
