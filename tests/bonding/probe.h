#ifndef TESTS_BONDING_PROBE_H_
#define TESTS_BONDING_PROBE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brevanto_test {

// The datagrams of the UDP probe: "BRVP", sequence number and send time (monotonic ns, one
// clock for every namespace of the machine), both big-endian, then padding. The sender ends
// with "BRVE" and the number it sent.
constexpr size_t kProbeHeaderSize = 20;
constexpr size_t kProbeMaxSequences = 10'000'000;

size_t WriteProbeDatagram(uint64_t sequence, int64_t sent_ns, uint8_t* out, size_t size);
size_t WriteProbeEnd(uint64_t sent, uint8_t* out, size_t size);

// Counts what a UDP probe receiver saw: order, loss, duplicates and one-way delay.
// Not thread-safe.
class ProbeAccounting {
 public:
  explicit ProbeAccounting(int64_t start_ns) : start_ns_(start_ns) {}

  // Takes one received datagram; false when it is no probe datagram.
  bool Take(const uint8_t* data, size_t size, int64_t received_ns);

  uint64_t received() const { return received_; }
  uint64_t duplicates() const { return duplicates_; }
  uint64_t reordered() const { return reordered_; }
  // Sent as the end datagram told, or else the highest sequence seen plus one.
  uint64_t expected() const;
  uint64_t lost() const { return expected() > received_ ? expected() - received_ : 0; }
  bool end_seen() const { return end_seen_; }
  // The one-way delay at `fraction` (0..1) of the sorted delays, in milliseconds.
  double DelayPercentileMs(double fraction) const;
  // Unique datagrams per second since the start.
  const std::vector<uint64_t>& per_second() const { return per_second_; }
  std::string ToJson() const;

 private:
  int64_t start_ns_;
  uint64_t received_ = 0;
  uint64_t duplicates_ = 0;
  uint64_t reordered_ = 0;
  uint64_t highest_ = 0;
  bool any_ = false;
  bool end_seen_ = false;
  uint64_t end_count_ = 0;
  std::vector<bool> seen_;
  std::vector<int64_t> delays_us_;
  std::vector<uint64_t> per_second_;
};

// The seeded byte stream of the TCP probe: both ends make the same bytes from the seed, so
// the receiver finds the first byte that differs.
class SeededStream {
 public:
  explicit SeededStream(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void Fill(uint8_t* out, size_t size);

 private:
  uint64_t state_;
  uint64_t word_ = 0;
  int left_ = 0;
};

}  // namespace brevanto_test

#endif  // TESTS_BONDING_PROBE_H_
