#include "app/api/api_connection_limits.h"

#include <algorithm>

#include "rtc_base/logging.h"

namespace brevanto {

size_t ApiConnectionLimits::ConnectionLimitFor(uint64_t open_file_limit) {
  const uint64_t share = open_file_limit / kDescriptorShareDivisor;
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

// A single source leaves a quarter of the handshake places to the others.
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

std::vector<const void*> ApiConnectionLimits::OnConnectionCreated(const void* connection,
                                                                  const std::string& source) {
  live_.insert(connection);
  std::vector<const void*> victims;
  const size_t from_source = static_cast<size_t>(
      std::count_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.source == source; }));
  auto oldest = pending_.end();
  if (from_source >= max_pending_per_source()) {
    oldest = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.source == source; });
  } else if (pending_.size() >= max_pending()) {
    oldest = pending_.begin();
  }
  if (oldest != pending_.end()) {
    RTC_LOG(LS_VERBOSE) << "Closing the oldest unfinished local API handshake of " << oldest->source;
    victims.push_back(oldest->connection);
    pending_.erase(oldest);
  }
  pending_.push_back({connection, source});
  return victims;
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
