/*
 * Each update sorts the connections, surveys them, moves one shared level for the secondary
 * connections and then settles each connection's usage index. The level and its counters carry
 * over between updates, so how fast it moves depends on how often updates come. While indexes are
 * settled the count of enabled connections is kept current, so connections earlier in the order
 * take the open places first. The open window comes last, once the number of active connections is
 * known.
 */
#include "webrtc/connection_weight_manager.h"

#include "base/timefunc.h"
#include "rtc_base/logging.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/connection_chooser.h"
#include "webrtc/connection_interface.h"

namespace brevanto {
namespace {

constexpr int kFullUsage = 4;
// A level that decayed to 0 this long ago (ms) or longer jumps straight back to full usage.
constexpr uint32_t kLevelZeroJumpMs = 5001;
// Relaxed updates in a row before the level steps down.
constexpr int kLowerAfter = 3;
// Updates with an undetected ALWAYS connection before the level is dropped to 0.
constexpr int kUndetectedDropAfter = 3;

// BACKUP_OFF uploads may be switched on; STRICT_OFF uploads never.
bool UploadMayBeEnabled(NetworkDirectionalMode mode) { return mode < DIRECTIONAL_STRICT_OFF; }

bool IsUnhealthy(ConnectionInterface* c) {
  return c->IsLosingConnectivity(false, true, true, true) || c->IsPoorConnection();
}

}  // namespace

void ConnectionWeightManager::Reset() {
  secondaryUsageLevel = 0;
  raiseCount = 0;
  lowerCount = 0;
  undetectedUpdates = 0;
  levelZeroSince = 0;
}

void ConnectionWeightManager::UpdateConnectionWeights(std::vector<ConnectionInterface*>& connections,
                                                      bool secondary_full, double threshold_mbps) {
  SortConnections(connections);
  if (connections.empty()) {
    undetectedUpdates = 0;
    secondaryUsageLevel = kFullUsage;
    return;
  }
  const int64_t now_ms = ProcessTime();
  const uint32_t now = static_cast<uint32_t>(now_ms);

  // Survey.
  bool primary_seen = false;
  bool any_undetected = false;
  bool all_saturated = true;
  bool all_elevated = true;
  bool any_proven = false;
  double primary_sum = 0.0;
  int64_t enabled_count = 0;
  for (ConnectionInterface* c : connections) {
    const bool healthy = c->IsDirectionalSendAllowed() && !IsUnhealthy(c);
    const int priority = c->GetWorkingPriority();
    const NetworkDirectionalMode upload = c->GetDirectionalModes().upload;
    if (healthy && priority == PRIORITY_ALWAYS && !c->IsBondingFiltered()) {
      primary_seen = true;
      if (!c->SendBandwidthDetected()) any_undetected = true;
      const double mbps = c->GetEstimatedMbps();
      primary_sum += mbps;
      const uint32_t window = c->GetConnectionWeight();
      const uint32_t in_flight = c->BytesInFlight();
      const bool blocked =
          now_ms - c->last_sent() > c->send_timeout() && c->PacingBytesInFlight() == 0 && in_flight >= window;
      // With bbr_min_rtt 40 and a window of 100000, this needs a latency above 340 and more than
      // 25000 bytes in flight.
      const bool saturated = c->total_latency() > c->bbr_min_rtt() + 300 && in_flight > 0.25 * window &&
                             (threshold_mbps > mbps || threshold_mbps > c->SentUtilizationMbps());
      // A primary with more than 5 % loss or a blocked one has no vote. The flag starts true, so
      // with no voter left the secondaries are still raised.
      if (c->sent_loss() <= 0.05 && !blocked) all_saturated = all_saturated && saturated;
    }
    if (healthy && upload == DIRECTIONAL_ON) {
      // Unhealthy and BACKUP_OFF connections are not counted here; the apply loop adds a
      // BACKUP_OFF one that ends up on.
      if (c->GetLocalCostUsageIndex() > 0) ++enabled_count;
      if ((priority == PRIORITY_ALWAYS || priority == PRIORITY_SECONDARY) && c->HasProvenDataSinceStable())
        any_proven = true;
    }
    if (c->SendBandwidthDetected() && c->GetEstimatedMbps() > 0 && c->WasFullyUtilized()) {
      if (!c->InCongestionPeriod()) c->StartCongestionPeriod();
    } else {
      c->EndCongestionPeriod();
    }
    // Unlike the primary sum, this takes in unhealthy and filtered ALWAYS connections too.
    if (priority == PRIORITY_ALWAYS) all_elevated = all_elevated && c->IsLatencyOrLossElevated();
  }

  // Level: up one step per saturated update (straight to full usage when saturation comes
  // back more than 5 s after the level decayed to 0), down one step every fourth relaxed one.
  undetectedUpdates = any_undetected ? undetectedUpdates + 1 : 0;
  // A shortfall alone is not enough: with a threshold of 5 and primaries giving 4, their bandwidth
  // must also be detected and each ALWAYS connection elevated.
  const bool need = all_saturated || (primary_sum < threshold_mbps && !any_undetected && all_elevated);
  if (need) {
    if (!primary_seen) {
      secondaryUsageLevel = kFullUsage;
    } else if (secondaryUsageLevel > 3) {
      // Already at full usage.
    } else if (secondaryUsageLevel == 0 && now - levelZeroSince >= kLevelZeroJumpMs) {
      secondaryUsageLevel = kFullUsage;
    } else {
      ++secondaryUsageLevel;
      raiseCount = 0;
      lowerCount = 0;
    }
  } else if (!primary_seen) {
    secondaryUsageLevel = kFullUsage;
  } else if (primary_sum >= threshold_mbps || undetectedUpdates >= kUndetectedDropAfter) {
    secondaryUsageLevel = 0;
    raiseCount = 0;
    lowerCount = 0;
    levelZeroSince = 0;
  } else if (secondaryUsageLevel > 0) {
    const int previous = lowerCount;
    ++lowerCount;
    raiseCount = 0;
    // Going from 4 down to 0 takes 16 relaxed updates.
    if (previous >= kLowerAfter) {
      lowerCount = 0;
      if (--secondaryUsageLevel == 0) levelZeroSince = now;
    }
  }

  // Apply.
  int active_count = 0;
  for (ConnectionInterface* c : connections) {
    const int index_before = c->GetLocalCostUsageIndex();
    const bool unhealthy = IsUnhealthy(c);
    const bool healthy = c->IsDirectionalSendAllowed() && !unhealthy;
    const NetworkDirectionalMode upload = c->GetDirectionalModes().upload;
    const int priority = c->GetWorkingPriority();
    if (!UploadMayBeEnabled(upload)) {
      if (index_before > 0) c->SetLocalCostUsageIndex(0);
    } else if (enabled_count < numTargetConnections && index_before == 0) {
      RTC_LOG(LS_INFO) << "Enabling sending on connection when only " << enabled_count << "/" << numTargetConnections
                       << " connections available: " << c->ToString();
      c->SetLocalCostToFullUsage();
    } else if (priority != PRIORITY_BACKUP && upload == DIRECTIONAL_BACKUP_OFF) {
      if (enabled_count >= numTargetConnections && index_before > 0) {
        RTC_LOG(LS_INFO) << "Setting BACKUP_OFF connection back to 0 usage index: " << c->ToString();
        c->SetLocalCostUsageIndex(0);
      }
    } else if (priority == PRIORITY_ALWAYS) {
      c->SetLocalCostToFullUsage();
    } else if (priority == PRIORITY_SECONDARY) {
      if (secondary_full) {
        c->SetLocalCostToFullUsage();
      } else {
        c->SetLocalCostUsageIndex(secondaryUsageLevel);
      }
    } else if (priority == PRIORITY_BACKUP) {
      if (any_proven) {
        // An unhealthy connection is not in the count, so it can go at exactly the target; a
        // healthy one goes only when the rest still reach it.
        if (index_before > 0 &&
            (enabled_count > numTargetConnections || (enabled_count == numTargetConnections && unhealthy))) {
          RTC_LOG(LS_INFO) << "Setting backup connection back to 0 usage index: " << c->ToString();
          c->SetLocalCostUsageIndex(0);
        }
      } else if (index_before == 0) {
        RTC_LOG(LS_INFO) << "Setting backup connection to full usage " << c->ToString();
        c->SetLocalCostToFullUsage();
      }
    }
    const int index_after = c->GetLocalCostUsageIndex();
    if (index_after > 0) {
      ++active_count;
      // Adds what the survey left out, while the branch below takes off only what the survey
      // counted, so later connections see a true count.
      if (upload != DIRECTIONAL_ON || index_before == 0) ++enabled_count;
    } else if (index_before > 0 && healthy && upload == DIRECTIONAL_ON) {
      --enabled_count;
    }
  }

  // This needs its own pass, as active_count is complete only now; connections other than a sole
  // active one have the window turned off.
  for (ConnectionInterface* c : connections)
    c->SetOpenWindow(allowOpenWindow && active_count == 1 && c->GetLocalCostUsageIndex() > 0);
}

}  // namespace brevanto
