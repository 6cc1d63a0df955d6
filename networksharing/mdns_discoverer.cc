/*
 * Runs a time-limited discovery window on one thread. discover() opens or extends it by posting a
 * delayed message to thread_; OnMessage() answers that message by re-arming it in always-on mode,
 * or else by closing the window. Opening, extending and closing each send out the state as JSON.
 * Found shares come in through the same queue, so the members need no lock while the other calls
 * stay on that thread.
 */
#include "networksharing/mdns_discoverer.h"

#include <algorithm>

#include "base/jsonutil.h"
#include "base/string_utils.h"
#include "foundation/notification_center.h"
#include "networksharing/keys.h"
#include "rtc_base/logging.h"

namespace networksharing {

std::unique_ptr<MdnsDiscoverer> MdnsDiscoverer::create(rtc::Thread* thread) {
  return std::make_unique<iOSMdnsDiscoverer>(thread);
}

MdnsDiscoverer::MdnsDiscoverer(rtc::Thread* thread) : thread_(thread) {}

MdnsDiscoverer::~MdnsDiscoverer() = default;

// Closing has to happen here, not in the base destructor: it calls the virtual stopDiscover(),
// which is pure again once this part is gone.
iOSMdnsDiscoverer::~iOSMdnsDiscoverer() { disableDiscovering(true); }

void MdnsDiscoverer::discover(uint32_t timeout_ms, const UserData& user_data,
                              const brevanto::NetworkDataList& networks, int32_t host_port, bool enable_requests) {
  if (!discovering_) {
    RTC_LOG(LS_INFO) << "beginning discovery as " << user_data.uuid << "...";
    discovering_ = true;
    userData_ = user_data;
    hostPort_ = host_port;
    enableRequests_ = enable_requests;
    startDiscover(networks);
  }
  // With 60000 ms pending, a call for 10000 ms made 20 s in re-arms the full 60000, so the end
  // moves from 60 s to 80 s.
  if (thread_->HasPending(this, MSG_WINDOW_END)) timeout_ms = std::max(timeout_ms, lastTimeoutMs_);
  thread_->Clear(this, MSG_WINDOW_END);
  // PostDelayed takes an int; without the cap, 3000000000 ms would turn negative in the cast.
  thread_->PostDelayed(RTC_FROM_HERE, static_cast<int>(std::min<uint32_t>(timeout_ms, INT32_MAX)), this,
                       MSG_WINDOW_END);
  lastTimeoutMs_ = timeout_ms;
  signalDiscoveryState();
}

void MdnsDiscoverer::disableDiscovering(bool clear_timer) {
  if (!discovering_) return;
  discovering_ = false;
  signalDiscoveryState();
  if (clear_timer) thread_->Clear(this, MSG_WINDOW_END);
  stopDiscover();
  RTC_LOG(LS_INFO) << "stopped discovering.";
}

void MdnsDiscoverer::signalDiscoveryState() { SignalDiscoveryState(stateToJson()); }

Json::Value MdnsDiscoverer::stateToJson() const {
  Json::Value state(Json::objectValue);
  state[ApiKeys::discovering] = discovering_;
  state[ApiKeys::user_data] = userData_.toString(kDiscoveryUserForm);
  state[ApiKeys::host_port] = hostPort_;
  state[ApiKeys::enable_requests] = enableRequests_;
  // Despite its name, SERVICE_NAME holds the service type; the instance name is the uuid.
  state[ApiKeys::service_type] = SERVICE_NAME;
  state[ApiKeys::service_name] = userData_.uuid;
  return state;
}

void MdnsDiscoverer::foundShare(const NetworkShareData& share) {
  if (share.uuid.empty()) return;
  thread_->Post(RTC_FROM_HERE, this, MSG_SHARE_FOUND, new NetworkShareDataMessage(share));
}

void MdnsDiscoverer::OnMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_SHARE_FOUND: {
      const NetworkShareData share = static_cast<NetworkShareDataMessage*>(msg->pdata)->data();
      // This device's identity belongs to this thread, so its own share is dropped here.
      if (share.uuid != userData_.uuid) SignalShareFound(share);
      break;
    }
    case MSG_WINDOW_END:
      if (alwaysOnDiscovery_) {
        // The mode is looked at only here: switched off 10 s after a re-arm, it lets the window
        // close 20 s later.
        thread_->PostDelayed(RTC_FROM_HERE, kAlwaysOnRearmMs, this, MSG_WINDOW_END);
      } else {
        RTC_LOG(LS_INFO) << "Disabling discovery due to timeout";
        disableDiscovering(true);
      }
      break;
    default:
      break;
  }
}

void shimRemoveFromServiceCache(const std::string& uuid) {
  RTC_LOG(LS_INFO) << uuid << " Removing service from cache";
  // The uuid goes into JSON text, which has to be UTF-8.
  if (!isUtf8(uuid)) return;
  Json::Value object(Json::objectValue);
  object[ApiKeys::uuid] = uuid;
  foundation::NotificationCenter::Default().Post(kRemoveFromServiceCacheNotification, brevanto::CompactJsonText(object));
}

}  // namespace networksharing
