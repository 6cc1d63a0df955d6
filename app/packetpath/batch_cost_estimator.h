#ifndef APP_PACKETPATH_BATCH_COST_ESTIMATOR_H_
#define APP_PACKETPATH_BATCH_COST_ESTIMATOR_H_

#include <cstddef>
#include <cstdint>

#include "webrtc/averager.h"

namespace brevanto {

// Learns the cost of one read batch as a straight line in its packet count (a fixed cost plus
// a cost per packet, by least squares over smoothed moments) and picks the largest batch that
// fits a time budget. Owned by the packet handler; runs on "main", no lock.
class BatchCostEstimator {
 public:
  // A line is fitted only from this many samples on.
  static constexpr uint64_t kMinSamplesForFit = 32;

  BatchCostEstimator();

  // A batch of `packets` packets took `cost_us`; a negative cost or an empty batch is ignored.
  void AddSample(int64_t cost_us, size_t packets);
  // True, with the line written out, when one could be fitted.
  bool Fit(double& fixed_cost_us, double& cost_per_packet_us) const;
  // The largest packet count whose cost fits `budget_us`, between the two bounds; the
  // minimum while no line is known.
  size_t CapForBudget(double budget_us, size_t minimum, size_t maximum) const;
  uint64_t num_samples() const { return mean_packets_.num_samples(); }
  void Reset();

 private:
  SmoothedAverager<double> mean_packets_;
  SmoothedAverager<double> mean_cost_;
  SmoothedAverager<double> mean_packets_squared_;
  SmoothedAverager<double> mean_cost_times_packets_;
};

}  // namespace brevanto

#endif  // APP_PACKETPATH_BATCH_COST_ESTIMATOR_H_
