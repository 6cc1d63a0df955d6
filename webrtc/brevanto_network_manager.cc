// The adapter manager's core: starting and stopping, the message schedule (enumerations and
// their follow-ups, the coalesced networks-changed signal, pause expiry, dish polls) and the
// manager's own reaction to a changed list.

#include <utility>

#include "base/message_ids.h"
#include "base/value_message_data.h"
#include "net/starlink/starlink_stats.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/engine_message_poster.h"

namespace brevanto {

// Runs the adapter manager as messages handled on the thread that called StartUpdating, while a
// second thread, net-enum, is kept for enumerations. An update message starts an enumeration, its
// result returns as another message, and the list-changed signal leads through OnNetworksChanged
// to the outside listeners. Requests, follow-ups and change signals are merged by clearing a
// queued message before posting its replacement, and the dish polls keep themselves going by
// posting their own next message. StopUpdating ends the enumeration thread before it empties the
// queue, and StartUpdating may follow it again.
BrevantoNetworkManager::BrevantoNetworkManager(UsageLimitDatabase* usage_database)
    : usage_database_(usage_database ? usage_database : UsageLimitDatabase::Instance()) {
  initializePriorities();
  initializeDirectionalModes();
  initializeCachedNetworks();
  initializeRateLimits();
  initializeAutomaticConnectionPriorityFields();
  // Connected first, so that request threads see a change before any listener acts on it.
  using M = BrevantoNetworkManager;
  // RefreshRequestNetworks is overloaded on the arguments of these signals, so its bare name would
  // be ambiguous; each cast selects the overload that fits the signal.
  SignalNetworksChanged.connect(this, static_cast<void (M::*)()>(&M::RefreshRequestNetworks));
  SignalNetworkIgnored.connect(this, static_cast<void (M::*)(const std::string&)>(&M::RefreshRequestNetworks));
  SignalNetworkPriorityChanged.connect(
      this, static_cast<void (M::*)(const std::string&, NetworkPriority)>(&M::RefreshRequestNetworks));
  SignalNetworkOverlimitChanged.connect(
      this, static_cast<void (M::*)(const std::string&, bool)>(&M::RefreshRequestNetworks));
  SignalShareNetworkSleeping.connect(
      this, static_cast<void (M::*)(const std::string&, bool)>(&M::RefreshRequestNetworks));
  SignalNetworkRateLimitChanged.connect(
      this, static_cast<void (M::*)(const std::string&, uint32_t, uint32_t)>(&M::RefreshRequestNetworks));
  SignalNetworkLimitChanged.connect(
      this, static_cast<void (M::*)(const std::string&, usageLimitData*)>(&M::RefreshRequestNetworks));
}

BrevantoNetworkManager::~BrevantoNetworkManager() {
  // The producer stops its own work first; it posts to the manager until then.
  dish_advisor_ = nullptr;
  starlink_.reset();
  // Raised before the join so that a running enumeration can see it. It stays raised here, whereas
  // StopUpdating lowers it again for a later start.
  stopping_.exchange(true);
  if (enum_thread_) {
    enum_thread_->Stop();
    enum_thread_.reset();
  }
  // The message handler's own destructor removes the manager's messages from every thread
  // that still exists; the owner thread may be gone already.
}

// The calling thread becomes the owner whose queue carries the whole schedule. Repeated calls are
// allowed: only one made while stopped starts the schedule, so the poll chains are not doubled.
void BrevantoNetworkManager::StartUpdating() {
  rtc::Thread* current = rtc::Thread::Current();
  if (!current) {
    RTC_LOG(LS_ERROR) << "The network manager needs a message-loop thread to start on";
    return;
  }
  owner_thread_ = current;
  request_owner_thread_.store(std::this_thread::get_id());
  if (!enum_thread_) {
    enum_thread_ = rtc::Thread::Create();
    enum_thread_->SetName("net-enum");
    enum_thread_->Start();
  }
  if (!started_) {
    // StopUpdating leaves this connection in place. Connecting again on a restart would run
    // OnNetworksChanged twice for one signal.
    if (!SignalNetworkListChanged.is_connected(this)) {
      SignalNetworkListChanged.connect(this, &BrevantoNetworkManager::OnNetworksChanged);
    }
    follow_up_count_ = kInitialFollowUps;
    owner_thread_->Post(RTC_FROM_HERE, this, MSG_UPDATE_NETWORKS);
    owner_thread_->PostDelayed(RTC_FROM_HERE, kFirstDishStatsDelayMs, this, MSG_POLL_DISH_STATS);
    owner_thread_->PostDelayed(RTC_FROM_HERE, kFirstDishMapsDelayMs, this, MSG_POLL_DISH_OBSTRUCTION_MAPS);
  } else if (first_update_sent_) {
    // A listener that joined late hears the current list at once.
    owner_thread_->Post(RTC_FROM_HERE, this, MSG_SIGNAL_NETWORKS_CHANGED);
  }
  started_ = true;
}

void BrevantoNetworkManager::StopUpdating() {
  if (!started_) return;
  started_ = false;
  stopping_.exchange(true);
  if (enum_thread_) {
    // Waits for a running enumeration, which then drops its result.
    enum_thread_->Stop();
    enum_thread_.reset();
  }
  // Lowered only after the join. Earlier, a running enumeration could miss the flag; left raised,
  // it would still be set for the enumerations of the next start.
  stopping_.exchange(false);
  enumerating_ = false;
  // The cleared queue holds no enumeration request any more.
  update_pending_ = false;
  // Comes after the join, so that a result queued by the enumeration just before it ended is
  // removed too, along with the polls and any pending change signal.
  if (owner_thread_) owner_thread_->Clear(this);
  first_update_sent_ = false;
}

// The count is the number of follow-ups: 0 for none, -1 for no end. It is stored even when a
// request is already queued, so the latest caller's count applies.
void BrevantoNetworkManager::CheckForNetworkChanges(int count) {
  follow_up_count_ = count;
  if (update_pending_ || !owner_thread_) return;
  // Removes a delayed follow-up, which the immediate request replaces. Follow-ups do not set
  // update_pending_, so they never hold back a request made here.
  owner_thread_->Clear(this, MSG_UPDATE_NETWORKS);
  owner_thread_->Post(RTC_FROM_HERE, this, MSG_UPDATE_NETWORKS);
  update_pending_ = true;
}

// Replaces what the caller's list held, shared networks first. The entries point to the manager's
// own network objects, not to copies of them.
void BrevantoNetworkManager::GetNetworks(BrevantoNetworkList* networks) const {
  networks->clear();
  networks->reserve(share_networks_.size() + networks_.size());
  networks->insert(networks->end(), share_networks_.begin(), share_networks_.end());
  networks->insert(networks->end(), networks_.begin(), networks_.end());
}

void BrevantoNetworkManager::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_UPDATE_NETWORKS:
      // Reset before the update starts, so that a change reported while it runs queues another
      // enumeration instead of being taken for this one.
      update_pending_ = false;
      DoUpdateNetworks();
      break;
    case MSG_SIGNAL_NETWORKS_CHANGED:
      SignalNetworkListChanged();
      break;
    case MSG_NETWORKS_READY:
      // The loop releases the record afterwards, applied or not.
      if (auto* data = dynamic_cast<NetEnumResultData*>(msg->pdata)) OnNetworksReady(&data->result);
      break;
    case MSG_NETWORK_PAUSE_EXPIRED:
      if (auto* guid = dynamic_cast<StringMessageData*>(msg->pdata)) OnNetworkPauseExpired(guid->data);
      break;
    case MSG_POLL_DISH_STATS: {
      UpdateStarlinkStats();
      int delay_ms = stats_ui_active_ ? kDishStatsViewPollMs : kDishStatsIdlePollMs;
      // Zero means no fast polling. With a deadline of 50000, a poll at 49000 picks the fast
      // delay; one at 50000 clears the deadline and keeps the view or idle delay.
      if (dish_fast_poll_deadline_ms_ != 0) {
        if (rtc::TimeMillis() < dish_fast_poll_deadline_ms_) {
          delay_ms = kDishStatsFastPollMs;
        } else {
          dish_fast_poll_deadline_ms_ = 0;
        }
      }
      // Each poll posts the next one, so the chain lasts until the queue is cleared, and only a
      // fresh start begins it again.
      owner_thread_->PostDelayed(RTC_FROM_HERE, delay_ms, this, MSG_POLL_DISH_STATS);
      break;
    }
    case MSG_POLL_DISH_OBSTRUCTION_MAPS:
      UpdateStarlinkObstructionMaps();
      owner_thread_->PostDelayed(RTC_FROM_HERE, stats_ui_active_ ? kDishMapsViewPollMs : kDishMapsIdlePollMs, this,
                                 MSG_POLL_DISH_OBSTRUCTION_MAPS);
      break;
    case MSG_DISH_STATS_READY:
      ApplyStarlinkStats();
      break;
    case MSG_DISH_OBSTRUCTION_MAPS_READY:
      ApplyStarlinkObstructionMaps();
      break;
    default:
      break;
  }
}

// Usage records are brought up to today first, so that both the dump and the listeners see current
// limits.
void BrevantoNetworkManager::OnNetworksChanged() {
  limits_.CheckDailyUpdate();
  DumpNetworks();
  SignalNetworksChanged();
  checkForDynamicNetworkData();
}

// Each call replaces the pending signal, so a burst of delayed calls yields one signal, counted
// from the last call.
void BrevantoNetworkManager::scheduleNetworkChangeSignal(bool immediate) {
  if (!owner_thread_) return;
  owner_thread_->Clear(this, MSG_SIGNAL_NETWORKS_CHANGED);
  if (immediate) {
    owner_thread_->Post(RTC_FROM_HERE, this, MSG_SIGNAL_NETWORKS_CHANGED);
  } else {
    owner_thread_->PostDelayed(RTC_FROM_HERE, kChangeSignalDelayMs, this, MSG_SIGNAL_NETWORKS_CHANGED);
  }
}

// A count of 2 gives two follow-ups and then stops; -1 is never reduced and goes on. Needs
// owner_thread_ to be set, hence an earlier StartUpdating.
void BrevantoNetworkManager::ScheduleFollowUp() {
  if (follow_up_count_ == 0 || follow_up_count_ < -1) return;
  if (follow_up_count_ > 0) --follow_up_count_;
  owner_thread_->PostDelayed(RTC_FROM_HERE, kFollowUpDelayMs, this, MSG_UPDATE_NETWORKS);
}

void BrevantoNetworkManager::PostNewAdapter(const std::string& guid, bool had_type) {
  PostToEngine(MSG_NEW_ADAPTER, std::make_unique<NewAdapterMessageData>(guid, had_type), 0);
}

void BrevantoNetworkManager::PostToEngine(uint32_t id, std::unique_ptr<rtc::MessageData> data, int delay_ms) {
  if (engine_poster_) {
    engine_poster_(id, std::move(data), delay_ms);
  } else {
    PostEngineMessage(id, std::move(data), delay_ms);
  }
}

void BrevantoNetworkManager::ClearFromEngine(uint32_t id) {
  if (engine_poster_) {
    // With a replaced poster but no clearer nothing is cleared, and the real engine queue is left
    // alone.
    if (engine_clearer_) engine_clearer_(id);
  } else {
    ClearEngineMessages(id);
  }
}

}  // namespace brevanto
