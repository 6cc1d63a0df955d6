/*
 * Keeps smoothed means of the packet count, the cost, the squared count and their product, and
 * derives a cost line from them on request. AddSample feeds all four means and Reset clears all
 * four, because the line is valid only when they describe the same samples. CapForBudget solves
 * the line for the packet count.
 */
#include "app/packetpath/batch_cost_estimator.h"

namespace brevanto {
namespace {

constexpr uint32_t kMinSamples = 8;
constexpr double kWeight = 0.125;
// Below this the packet counts hardly vary and the slope means nothing.
constexpr double kMinVariance = 0.5;

}  // namespace

BatchCostEstimator::BatchCostEstimator()
    : mean_packets_(kMinSamples, kWeight),
      mean_cost_(kMinSamples, kWeight),
      mean_packets_squared_(kMinSamples, kWeight),
      mean_cost_times_packets_(kMinSamples, kWeight) {}

void BatchCostEstimator::AddSample(int64_t cost_us, size_t packets) {
  if (cost_us < 0 || packets == 0) return;
  const double n = static_cast<double>(packets);
  const double c = static_cast<double>(cost_us);
  mean_packets_.AddSample(n);
  mean_cost_.AddSample(c);
  mean_packets_squared_.AddSample(n * n);
  mean_cost_times_packets_.AddSample(c * n);
}

// The slope is covariance over variance. Two equally weighted batches, 10 packets in 150 us and 20
// in 250 us, give means of 15 and 200, a variance of 250 - 225 = 25 and a covariance of 3250 -
// 3000 = 250: 10 us per packet and 50 us fixed. On false the outputs are left untouched.
bool BatchCostEstimator::Fit(double& fixed_cost_us, double& cost_per_packet_us) const {
  if (mean_packets_.num_samples() < kMinSamplesForFit) return false;
  const double n = mean_packets_.current_value();
  const double c = mean_cost_.current_value();
  const double variance = mean_packets_squared_.current_value() - n * n;
  if (variance < kMinVariance) return false;
  const double covariance = mean_cost_times_packets_.current_value() - n * c;
  if (covariance <= 0) return false;
  cost_per_packet_us = covariance / variance;
  fixed_cost_us = c - cost_per_packet_us * n;
  return true;
}

size_t BatchCostEstimator::CapForBudget(double budget_us, size_t minimum, size_t maximum) const {
  double fixed = 0;
  double per_packet = 0;
  if (!Fit(fixed, per_packet)) return minimum;
  const double room = budget_us - fixed;
  if (room <= 0) return minimum;
  // The slope is positive after a successful Fit, so the division is sound. The bounds are
  // compared as doubles before the cast, which rounds down: 33.7 becomes 33 and stays within the
  // budget.
  const double x = room / per_packet;
  if (static_cast<double>(minimum) >= x) return minimum;
  if (x >= static_cast<double>(maximum)) return maximum;
  return static_cast<size_t>(x);
}

void BatchCostEstimator::Reset() {
  mean_packets_.Reset();
  mean_cost_.Reset();
  mean_packets_squared_.Reset();
  mean_cost_times_packets_.Reset();
}

}  // namespace brevanto
