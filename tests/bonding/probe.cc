/*
 * Builds and parses the probe's datagrams, tallies what a receiver saw and generates the checkable
 * byte stream. A sender fills buffers with the two Write functions, and the receiver hands what it
 * gets to Take, which tells the two kinds apart by their magic and updates the counters, delays
 * and per-second buckets. The queries and ToJson work out loss and percentiles from that state
 * when called, so they can be used at any moment. SeededStream shares nothing with the accounting.
 */
#include "bonding/probe.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace brevanto_test {
namespace {

constexpr uint8_t kDataMagic[4] = {'B', 'R', 'V', 'P'};
constexpr uint8_t kEndMagic[4] = {'B', 'R', 'V', 'E'};

// Fills from the last byte backwards, so 258 ends in the bytes 1, 2.
void Put64(uint64_t value, uint8_t* out) {
  for (int i = 7; i >= 0; --i, value >>= 8) out[i] = static_cast<uint8_t>(value);
}

uint64_t Get64(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | in[i];
  return value;
}

}  // namespace

size_t WriteProbeDatagram(uint64_t sequence, int64_t sent_ns, uint8_t* out, size_t size) {
  if (size < kProbeHeaderSize) return 0;
  std::memcpy(out, kDataMagic, 4);
  Put64(sequence, out + 4);
  Put64(static_cast<uint64_t>(sent_ns), out + 12);
  std::memset(out + kProbeHeaderSize, 0, size - kProbeHeaderSize);
  return size;
}

size_t WriteProbeEnd(uint64_t sent, uint8_t* out, size_t size) {
  if (size < 12) return 0;
  std::memcpy(out, kEndMagic, 4);
  Put64(sent, out + 4);
  return 12;
}

bool ProbeAccounting::Take(const uint8_t* data, size_t size, int64_t received_ns) {
  // The end marker is tested first: at 12 bytes it would fail the 20-byte check for data below.
  if (size >= 12 && std::memcmp(data, kEndMagic, 4) == 0) {
    end_seen_ = true;
    end_count_ = std::min<uint64_t>(Get64(data + 4), kProbeMaxSequences);
    return true;
  }
  if (size < kProbeHeaderSize || std::memcmp(data, kDataMagic, 4) != 0) return false;
  const uint64_t sequence = Get64(data + 4);
  if (sequence >= kProbeMaxSequences) return false;
  // Doubling keeps growth cheap for steady arrivals: with 8 entries, sequence 8 resizes to 16,
  // while a jump to 100 resizes to 101.
  if (sequence >= seen_.size()) seen_.resize(std::max<size_t>(sequence + 1, seen_.size() * 2), false);
  // A repeat stops here, so delays, order and buckets cover unique datagrams only.
  if (seen_[sequence]) {
    ++duplicates_;
    return true;
  }
  seen_[sequence] = true;
  ++received_;
  if (any_ && sequence < highest_) ++reordered_;
  if (!any_ || sequence > highest_) highest_ = sequence;
  any_ = true;
  const int64_t sent_ns = static_cast<int64_t>(Get64(data + 12));
  delays_us_.push_back((received_ns - sent_ns) / 1000);
  // An arrival before the start goes to bucket 0, and one from second 100000 on gets no bucket,
  // which bounds the vector.
  const int64_t second = std::max<int64_t>(0, (received_ns - start_ns_) / 1'000'000'000);
  if (second < 100000) {
    if (per_second_.size() <= static_cast<size_t>(second)) per_second_.resize(second + 1, 0);
    ++per_second_[second];
  }
  return true;
}

uint64_t ProbeAccounting::expected() const {
  if (end_seen_) return end_count_;
  return any_ ? highest_ + 1 : 0;
}

double ProbeAccounting::DelayPercentileMs(double fraction) const {
  if (delays_us_.empty()) return 0;
  std::vector<int64_t> sorted = delays_us_;
  // Nearest rank: with 4 delays, 0.5 gives 0.5 * 3 + 0.5 = 2, the third smallest. The copy keeps
  // the member in arrival order.
  const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(fraction * (sorted.size() - 1) + 0.5));
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(index), sorted.end());
  return sorted[index] / 1000.0;
}

std::string ProbeAccounting::ToJson() const {
  std::ostringstream out;
  out << "{\"received\":" << received_ << ",\"expected\":" << expected() << ",\"lost\":" << lost()
      << ",\"duplicates\":" << duplicates_ << ",\"reordered\":" << reordered_
      << ",\"end_seen\":" << (end_seen_ ? "true" : "false") << ",\"delay_ms\":{\"p50\":" << DelayPercentileMs(0.5)
      << ",\"p95\":" << DelayPercentileMs(0.95) << ",\"p99\":" << DelayPercentileMs(0.99)
      << ",\"max\":" << DelayPercentileMs(1.0) << "},\"per_second\":[";
  for (size_t i = 0; i < per_second_.size(); ++i) out << (i ? "," : "") << per_second_[i];
  out << "]}";
  return out.str();
}

void SeededStream::Fill(uint8_t* out, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    // word_ and left_ outlive the call, so a Fill that stops inside a word is continued by the
    // next one.
    if (left_ == 0) {
      // xorshift64*: cheap, and any change of a byte shows.
      state_ ^= state_ >> 12;
      state_ ^= state_ << 25;
      state_ ^= state_ >> 27;
      word_ = state_ * 0x2545F4914F6CDD1Dull;
      left_ = 8;
    }
    out[i] = static_cast<uint8_t>(word_ >> (8 * --left_));
  }
}

}  // namespace brevanto_test
