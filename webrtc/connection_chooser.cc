#include "webrtc/connection_chooser.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/timefunc.h"
#include "rtc_base/logging.h"
#include "webrtc/connection_interface.h"

namespace brevanto {

const char* ChooserDisplayName(ConnectionChooserType type) {
  switch (type) {
    case CHOOSER_ROUND_ROBIN:
      return "Round Robin";
    case CHOOSER_LOWEST_LATENCY:
      return "Lowest Latency";
    case CHOOSER_MINIMAX:
      return "Minimax";
    case CHOOSER_VARIABLE_MINIMAX:
      return "Variable Minimax";
    case CHOOSER_REDUNDANT:
      return "Redundant";
    case CHOOSER_SPEED:
      return "Speed";
    case CHOOSER_STREAMING:
      return "Streaming";
    default:
      return "Unknown";
  }
}

namespace {

struct ChooserName {
  ConnectionChooserType type;
  const char* id;
  const char* display;
};

constexpr ChooserName kChooserNames[] = {
    {CHOOSER_ROUND_ROBIN, ROUND_ROBIN_ID, "Round Robin"},
    {CHOOSER_LOWEST_LATENCY, LOWEST_LATENCY_ID, "Lowest Latency"},
    {CHOOSER_MINIMAX, MINIMAX_ID, "Minimax"},
    {CHOOSER_VARIABLE_MINIMAX, VARIABLE_MINIMAX_ID, "Variable Minimax"},
    {CHOOSER_REDUNDANT, REDUNDANT_ID, "Redundant"},
    {CHOOSER_SPEED, SPEED_ID, "Speed"},
    {CHOOSER_STREAMING, STREAMING_ID, "Streaming"},
};

const ChooserName* FindName(ConnectionChooserType type) {
  for (const ChooserName& name : kChooserNames) {
    if (name.type == type) return &name;
  }
  return nullptr;
}

// Above this estimate a connection still in start-up is taken to be about as fast as the
// fastest measured one.
constexpr double kUndetectedFastMbps = 10.0;
// A chooser's draw counts as spent once what is left of it falls below this.
constexpr double kDrawEpsilon = 0.0001;

}  // namespace

// ---- Ordering

bool connectionCompare(ConnectionInterface* a, ConnectionInterface* b) {
  const bool a_poor = a->IsPoorConnection();
  const bool b_poor = b->IsPoorConnection();
  if (a_poor != b_poor) return b_poor;

  const int a_upload = a->GetDirectionalModes().upload;
  const int b_upload = b->GetDirectionalModes().upload;
  if (a_upload != b_upload) return a_upload < b_upload;

  const int a_priority = a->GetWorkingPriority();
  const int b_priority = b->GetWorkingPriority();
  if (a_priority != b_priority) return a_priority < b_priority;

  // An estimate without detected bandwidth is only a lower bound: it decides only when it is
  // already the higher one.
  const double a_mbps = a->GetEstimatedMbps();
  const double b_mbps = b->GetEstimatedMbps();
  if (std::fabs(a_mbps - b_mbps) > 0.1 * std::max(a_mbps, b_mbps)) {
    const bool a_detected = a->SendBandwidthDetected();
    const bool b_detected = b->SendBandwidthDetected();
    if (a_detected && b_detected) return a_mbps > b_mbps;
    if (a_detected && b_mbps > a_mbps) return false;
    if (b_detected && a_mbps > b_mbps) return true;
  }

  const double a_mos = a->MOS();
  const double b_mos = b->MOS();
  if (a_mos > 0 && b_mos > 0 && std::fabs(a_mos - b_mos) > 0.01) return a_mos > b_mos;

  const double a_loss = a->sent_loss();
  const double b_loss = b->sent_loss();
  if (std::fabs(a_loss - b_loss) > 0.01) return a_loss < b_loss;

  return a->total_latency() < b->total_latency();
}

void SortConnections(std::vector<ConnectionInterface*>& connections) {
  for (size_t i = 1; i < connections.size(); ++i) {
    ConnectionInterface* moving = connections[i];
    size_t j = i;
    for (; j > 0 && connectionCompare(moving, connections[j - 1]); --j) connections[j] = connections[j - 1];
    connections[j] = moving;
  }
}

// ---- ConnectionChooser

ConnectionChooserType ConnectionChooser::GetChooserTypeFromIdString(const std::string& id) {
  for (const ChooserName& name : kChooserNames) {
    if (id == name.id) return name.type;
  }
  return CHOOSER_NONE;
}

std::string ConnectionChooser::GetChooserIdStrFromType(ConnectionChooserType chooser_type) {
  const ChooserName* name = FindName(chooser_type);
  return name ? name->id : "";
}

std::string ConnectionChooser::PrettyChooserString(bool use_id) const {
  std::string text;
  if (use_id) {
    text = GetChooserIdStrFromType(type);
  } else {
    const ChooserName* name = FindName(type);
    text = name ? name->display : "Unknown";
  }
  const ConnectionChooserType effective = GetEffectiveType();
  if (effective != type) text += " (" + GetChooserIdStrFromType(effective) + ")";
  return text;
}

// ---- Round Robin

ConnectionInterface* RoundRobinConnectionChooser::GetConnection(std::vector<ConnectionInterface*>& connections,
                                                                uint32_t /*packet_size*/) {
  // The channel never asks with an empty list; should it, there is nothing to take.
  if (connections.empty()) return nullptr;
  if (nextIndex >= connections.size()) nextIndex = 0;
  ConnectionInterface* taken = connections[nextIndex];
  if (connections.size() > 1) nextIndex = static_cast<uint32_t>((nextIndex + 1) % connections.size());
  return taken;
}

// ---- Lowest Latency

ConnectionInterface* LowLatencyConnectionChooser::GetConnection(std::vector<ConnectionInterface*>& connections,
                                                                uint32_t /*packet_size*/) {
  ConnectionInterface* best = nullptr;
  uint16_t best_latency = 0;
  for (ConnectionInterface* connection : connections) {
    if (connection->GetLocalCostUsageIndex() == 0) continue;
    const uint16_t latency = connection->total_latency();
    if (!best || latency < best_latency) {
      best = connection;
      best_latency = latency;
    }
  }
  return best;
}

// ---- Minimax

double MinimaxConnectionChooser::GetConnectionWeight(ConnectionInterface* connection) {
  return static_cast<double>(connection->WeightedConnectionWeight()) - static_cast<double>(connection->BytesInFlight());
}

ConnectionInterface* MinimaxConnectionChooser::GetConnection(std::vector<ConnectionInterface*>& connections,
                                                             uint32_t /*packet_size*/) {
  if (connections.size() == 1) return connections.front();
  if (connections.empty()) {
    RTC_LOG(LS_ERROR) << "MinimaxConnectionChooser: No connections to choose";
    return nullptr;
  }
  ConnectionInterface* best = nullptr;
  double best_headroom = 0.0;
  for (ConnectionInterface* connection : connections) {
    const double headroom = GetConnectionWeight(connection);
    if (headroom > best_headroom) {
      best = connection;
      best_headroom = headroom;
    }
  }
  return best;
}

// ---- Variable Minimax

VariableMinimaxConnectionChooser::VariableMinimaxConnectionChooser()
    : VariableMinimaxConnectionChooser(static_cast<uint32_t>(TimeUTCSeconds())) {}

VariableMinimaxConnectionChooser::VariableMinimaxConnectionChooser(uint32_t seed)
    : ConnectionChooser(CHOOSER_VARIABLE_MINIMAX), generator_(seed) {}

double VariableMinimaxConnectionChooser::GetConnectionWeight(ConnectionInterface* connection,
                                                             double max_detected_mbps) {
  if (connection->GetLocalCostUsageIndex() == 0) return 0.0;
  double weight = connection->GetWeightedEstimatedMbps();
  if (!connection->SendBandwidthDetected() && connection->GetEstimatedMbps() > kUndetectedFastMbps) {
    weight = std::max(connection->GetLocalCostUsageFactor() * max_detected_mbps * 1.2, weight);
  }
  const uint16_t min_rtt = connection->bbr_min_rtt();
  const uint16_t latency = connection->total_latency();
  if (connection->IsLatencyValid() && connection->sec_since_latency_sample() <= 4 && min_rtt != 0 &&
      latency > min_rtt + 100) {
    double penalty = 0.0005 * (latency - min_rtt);
    if (penalty >= 1.0) penalty = 0.99;
    weight *= 1.0 - penalty;
  }
  return weight;
}

ConnectionInterface* VariableMinimaxConnectionChooser::GetConnection(std::vector<ConnectionInterface*>& connections,
                                                                     uint32_t packet_size) {
  if (connections.size() == 1) {
    return connections.front()->AbleToSendBytes(packet_size, false) ? connections.front() : nullptr;
  }
  if (connections.empty()) {
    RTC_LOG(LS_ERROR) << "No connections to choose";
    return nullptr;
  }
  double max_detected = 0.0;
  for (ConnectionInterface* connection : connections) {
    if (connection->GetLocalCostUsageIndex() > 0 && connection->SendBandwidthDetected())
      max_detected = std::max(max_detected, connection->GetEstimatedMbps());
  }
  double sum = 0.0;
  for (ConnectionInterface* connection : connections) {
    if (connection->AbleToSendBytes(packet_size, false)) sum += GetConnectionWeight(connection, max_detected);
  }
  if (sum <= 0) return nullptr;

  double draw = Draw(generator_) / 2147483647.0;
  for (ConnectionInterface* connection : connections) {
    if (!connection->AbleToSendBytes(packet_size, false)) continue;
    draw -= GetConnectionWeight(connection, max_detected) / sum;
    if (draw < kDrawEpsilon) return connection;
  }
  RTC_LOG(LS_ERROR) << "Did not choose a connection from " << connections.size()
                    << " connections. sumOfWeights = " << sum;
  return nullptr;
}

// ---- Redundant

ConnectionInterface* RedundantConnectionChooser::GetConnection(std::vector<ConnectionInterface*>& connections,
                                                               uint32_t packet_size) {
  if (connections.empty()) return nullptr;
  SortConnections(connections);
  ConnectionInterface* best = connections.front();
  return best->AbleToSendBytes(packet_size, false) ? best : nullptr;
}

// ---- Speed

namespace {

inline double BaseWeight(ConnectionInterface* connection) {
  const double kept = 1.0 - connection->sent_loss();
  return std::max(1.0, connection->GetWeightedEstimatedMbps() * 1000000.0 * kept * kept * kept);
}

}  // namespace

double SpeedConnectionChooser::BaseConnectionWeight(ConnectionInterface* connection) { return BaseWeight(connection); }

namespace {

// BiasedConnectionWeight on readings already taken.
double Biased(bool detected, uint16_t min_rtt, double base_weight, double max_weight, uint16_t rtt, bool boost) {
  if (detected) return base_weight;
  double weight = std::max(max_weight, base_weight);
  if (rtt != 0 && min_rtt != 0) weight *= std::clamp(static_cast<double>(rtt) / min_rtt, 0.25, 4.0);
  if (boost) weight *= 1.2;
  return weight;
}

}  // namespace

double SpeedConnectionChooser::BiasedConnectionWeight(ConnectionInterface* connection, double base_weight,
                                                      double max_weight, uint16_t rtt, bool boost) {
  const bool detected = connection->SendBandwidthDetected();
  return Biased(detected, detected ? 0 : connection->bbr_min_rtt(), base_weight, max_weight, rtt, boost);
}

namespace {

// A connection whose packet arrives later than the earliest may still hold this much queued
// ahead of it, so that it stays busy and its estimate can grow: a share of its minimum round
// trip, and at least a few ms.
constexpr double kArrivalAllowanceShare = 0.25;
constexpr double kMinArrivalAllowanceMs = 5.0;
// Arrivals this close count as equally early: waiting for the earliest connection's pacer or
// window would cost about as much.
constexpr double kArrivalSlackMs = 5.0;

// `share` of the connection's minimum round trip, at least `floor_ms`.
double RoundTripShareMs(ConnectionInterface* connection, double share, double floor_ms) {
  return std::max(floor_ms, share * connection->bbr_min_rtt());
}

// The earliest connection counts as loaded (later ones join it) once more than this is queued
// ahead of the packet: a tenth of its minimum round trip, and at least a few ms. Its allowance
// was the bar before: an inner bbr flow's probe for more (a quarter above its rate for a round)
// then went into the faster links' allowances as queue, the 120-ms link carried 0.2-2 Mbit/s of
// its 10 for the flow's first three or four seconds, and the flow found the rate it left there
// only as that link's window grew, a filled burst at a time.
constexpr double kLoadedShare = 0.1;
constexpr double kMinLoadedMs = 3.0;

// The arrival of ExpectedArrivalMs, and of it the time queued ahead of the packet.
struct Arrival {
  double at_ms = 0;
  double queued_ms = 0;
};

Arrival ArrivalOf(ConnectionInterface* connection, uint32_t bytes) {
  const double min_rtt = connection->bbr_min_rtt();
  const double rate = connection->GetEstimatedMbps() * 1e6 / 8;
  if (min_rtt <= 0 || !(rate > 0)) return {};
  // On a lossy stream path the flight also holds what waits behind a lost segment, a round
  // trip more: it has crossed the path, so it is no queue ahead of the packet.
  const double pipe = rate * min_rtt * (connection->IsStreamPathLossy() ? 2 : 1) / 1000;
  const double queued_ms = std::max(0.0, static_cast<double>(connection->BytesInFlight()) - pipe) * 1000 / rate;
  return {min_rtt / 2 + queued_ms + bytes * 1000 / rate, queued_ms};
}

}  // namespace

double ExpectedArrivalMs(ConnectionInterface* connection, uint32_t bytes) { return ArrivalOf(connection, bytes).at_ms; }

ConnectionInterface* SpeedConnectionChooser::GetConnection(std::vector<ConnectionInterface*>& connections,
                                                           uint32_t packet_size) {
  pendingIncrements.clear();
  pendingValid = false;
  if (connections.empty()) return nullptr;

  // Candidates, with their arrival, base weights and the readings their bias needs.
  candidates_.clear();
  double earliest = earliest_arrival_ms_;
  bool any_known = false;
  for (ConnectionInterface* connection : connections) {
    if (!connection->AbleToSendBytes(packet_size, false) || connection->GetLocalCostUsageIndex() <= 0) continue;
    Candidate& candidate = candidates_.emplace_back();
    candidate.connection = connection;
    const Arrival arrival = ArrivalOf(connection, packet_size);
    candidate.arrival_ms = arrival.at_ms;
    candidate.queued_ms = arrival.queued_ms;
    candidate.within_allowance =
        arrival.queued_ms <= RoundTripShareMs(connection, kArrivalAllowanceShare, kMinArrivalAllowanceMs);
    if (arrival.at_ms > 0) {
      any_known = true;
      if (earliest <= 0 || arrival.at_ms < earliest) earliest = arrival.at_ms;
    }
  }
  if (candidates_.empty()) return nullptr;
  if (any_known) {
    // A later path carries a flow's backlog sooner than the earliest path alone would; a packet
    // with nothing behind it would only arrive later there (and hold back the packets that
    // overtake it at the far end), so it waits for the earliest path instead.
    const bool backlog = flow_backlog_ >= kFlowBacklogPackets;
    // Only what arrives in time: no later than the earliest over every usable connection, or,
    // for a backlog, with no more than the connection's allowance queued ahead of it.
    const auto late = [earliest, backlog](const Candidate& c) {
      return c.arrival_ms > 0 && c.arrival_ms > earliest + kArrivalSlackMs && !(backlog && c.within_allowance);
    };
    candidates_.erase(std::remove_if(candidates_.begin(), candidates_.end(), late), candidates_.end());
    if (candidates_.empty()) return nullptr;
    // The earliest candidate, and those arriving within the slack of it, share by credit. A
    // later one joins them while the earliest is loaded (the traffic is more than it carries
    // alone) and its own queue is within its allowance: light traffic takes the quickest path,
    // heavy traffic every path, each with a short queue of its own.
    const Candidate* first = nullptr;
    for (const Candidate& c : candidates_) {
      if (c.arrival_ms > 0 && (!first || c.arrival_ms < first->arrival_ms)) first = &c;
    }
    if (first) {
      const double first_ms = first->arrival_ms;
      const bool first_loaded =
          backlog && first->queued_ms > RoundTripShareMs(first->connection, kLoadedShare, kMinLoadedMs);
      // An earlier connection that cannot take the packet (full, or held by its pacer) holds
      // the backlog back as a loaded one does. A connection still in startup then joins within
      // its allowance: left to take only what the earlier ones cannot, a slow path beside two
      // faster ones neither filled its window nor grew it, and a flow's first seconds ran
      // without it.
      const bool earlier_full = backlog && earliest > 0 && earliest + kArrivalSlackMs < first_ms;
      // A connection without a round trip yet may be the slowest: it joins as a later one does,
      // and otherwise takes a packet only when it has none in flight, enough to learn its round
      // trip without holding a light flow's packets back at the far end.
      const auto apart = [first_ms, first_loaded, earlier_full](const Candidate& c) {
        if (c.arrival_ms <= 0) return !first_loaded && c.connection->BytesInFlight() != 0;
        const bool joins = first_loaded || (earlier_full && !c.connection->SendBandwidthDetected());
        return c.arrival_ms > first_ms + kArrivalSlackMs && !(joins && c.within_allowance);
      };
      candidates_.erase(std::remove_if(candidates_.begin(), candidates_.end(), apart), candidates_.end());
    }
  }
  if (candidates_.size() == 1) return candidates_.front().connection;
  return ChooseByCredit(connections);
}

ConnectionInterface* SpeedConnectionChooser::ChooseByCredit(const std::vector<ConnectionInterface*>& connections) {
  bool any_detected = false;
  double max_weight = 1.0;
  uint16_t undetected_rtt = 0;
  int undetected = 0;
  for (Candidate& candidate : candidates_) {
    ConnectionInterface* connection = candidate.connection;
    candidate.base_weight = BaseWeight(connection);
    candidate.detected = connection->SendBandwidthDetected();
    candidate.min_rtt = candidate.detected ? 0 : connection->bbr_min_rtt();
    candidate.id = connection->Id();
    max_weight = std::max(max_weight, candidate.base_weight);
    if (candidate.detected) {
      any_detected = true;
    } else {
      ++undetected;
      if (candidate.min_rtt != 0 && (undetected_rtt == 0 || candidate.min_rtt < undetected_rtt))
        undetected_rtt = candidate.min_rtt;
    }
  }

  // Forget the credit of connections that left, once there are more accounts than connections.
  if (sendCredits.size() > connections.size()) {
    std::bitset<256> listed;
    for (ConnectionInterface* connection : connections) listed[connection->Id()] = true;
    for (int id = 0; id < 256 && sendCredits.size() > connections.size(); ++id) {
      if (sendCredits.contains(static_cast<uint8_t>(id)) && !listed[id]) sendCredits.erase(static_cast<uint8_t>(id));
    }
  }

  // The quickest round trip among the undetected ones scales them when there are several.
  const uint16_t rtt = undetected >= 2 ? undetected_rtt : 0;
  double sum = 0.0;
  for (Candidate& candidate : candidates_) {
    candidate.biased_weight =
        Biased(candidate.detected, candidate.min_rtt, candidate.base_weight, max_weight, rtt, any_detected);
    sum += candidate.biased_weight;
  }
  if (sum <= 0) return nullptr;

  const Candidate* winner = nullptr;
  double best_score = 0.0;
  for (const Candidate& candidate : candidates_) {
    const double share = candidate.biased_weight / sum;
    pendingIncrements.push_back({candidate.id, share});
    const double score = share + sendCredits[candidate.id];
    if (!winner || score > best_score) {
      winner = &candidate;
      best_score = score;
    }
  }
  pendingValid = true;
  return winner->connection;
}

void SpeedConnectionChooser::ConsumeSendCredit(ConnectionInterface* used) {
  if (!used || !pendingValid) return;
  for (const PendingIncrement& increment : pendingIncrements) sendCredits[increment.connection_id] += increment.share;
  sendCredits[used->Id()] -= 1.0;
  pendingIncrements.clear();
  pendingValid = false;
}

// ---- Factory

std::unique_ptr<ConnectionChooser> ConnectionChooserFactory::GetChooserForType(ConnectionChooserType chooser_type) {
  switch (chooser_type) {
    case CHOOSER_ROUND_ROBIN:
      return std::make_unique<RoundRobinConnectionChooser>();
    case CHOOSER_LOWEST_LATENCY:
      return std::make_unique<LowLatencyConnectionChooser>();
    case CHOOSER_MINIMAX:
      return std::make_unique<MinimaxConnectionChooser>();
    case CHOOSER_VARIABLE_MINIMAX:
      return std::make_unique<VariableMinimaxConnectionChooser>();
    case CHOOSER_REDUNDANT:
      return std::make_unique<RedundantConnectionChooser>();
    case CHOOSER_SPEED:
      return std::make_unique<SpeedConnectionChooser>();
    default:
      return std::make_unique<StreamingConnectionChooser>();
  }
}

}  // namespace brevanto
