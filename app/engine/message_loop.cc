// Posting to the engine, and the frame that runs around the handling of every engine
// message. Which handler an id runs is the dispatch table's (engine/message_table.cc).

#include <mutex>
#include <shared_mutex>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/settings/locked_setting_filter.h"
#include "base/message_ids.h"
#include "rtc_base/logging.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {
namespace {

// Guards the engine's publication (pInstance_ going away, mainThread appearing) against
// posters on other threads: a poster holds it shared while it posts, so no message reaches
// an engine that is being destroyed.
std::shared_mutex& PostingLock() {
  static std::shared_mutex* lock = new std::shared_mutex();
  return *lock;
}

// Whether the message this thread is handling came from the local API. Per thread, because
// the engine handles messages on "main" and on "db" at the same time.
thread_local bool t_handling_external_message = false;

class ScopedExternalMessage {
 public:
  explicit ScopedExternalMessage(bool external) : previous_(t_handling_external_message) {
    t_handling_external_message = external;
  }
  ~ScopedExternalMessage() { t_handling_external_message = previous_; }
  ScopedExternalMessage(const ScopedExternalMessage&) = delete;
  ScopedExternalMessage& operator=(const ScopedExternalMessage&) = delete;

 private:
  const bool previous_;
};

// A network change is followed by this many more enumerations, one second apart, which
// catch the addresses the system assigns late.
constexpr int kNetworkChangeFollowUps = 10;

void ReleaseRecord(rtc::Message* msg) {
  delete msg->pdata;
  msg->pdata = nullptr;
}

}  // namespace

void PostToMain(uint32_t id, std::unique_ptr<rtc::MessageData> data, int32_t delay_ms,
                const webrtc::Location& posted_from) {
  Brevanto::PostToMainImpl(posted_from, nullptr, id, std::move(data), delay_ms, kMessageOriginEngine);
}

void PostToMainFromApi(uint32_t id, std::unique_ptr<rtc::MessageData> data, int32_t delay_ms,
                       const webrtc::Location& posted_from) {
  Brevanto::PostToMainImpl(posted_from, nullptr, id, std::move(data), delay_ms, kMessageOriginLocalApi);
}

void ClearFromMain(uint32_t id) { Brevanto::ClearFromMain(nullptr, id); }

void Brevanto::PostToMainImpl(const webrtc::Location& posted_from, rtc::MessageHandler* handler, uint32_t id,
                              std::unique_ptr<rtc::MessageData> data, int32_t delay_ms, uint32_t origin) {
  std::shared_lock<std::shared_mutex> lock(PostingLock());
  Brevanto* engine = pInstance_.load();
  if (!engine || !engine->mainThread) return;
  rtc::MessageHandler* target = handler ? handler : engine;
  if (delay_ms > 0) {
    engine->mainThread->PostDelayed(posted_from, delay_ms, target, id, data.release(), origin);
  } else {
    engine->mainThread->Post(posted_from, target, id, data.release(), false, origin);
  }
}

void Brevanto::ClearFromMain(rtc::MessageHandler* handler, uint32_t id) {
  rtc::Thread* main_thread = nullptr;
  rtc::MessageHandler* target = nullptr;
  {
    std::shared_lock<std::shared_mutex> lock(PostingLock());
    Brevanto* engine = pInstance_.load();
    if (!engine || !engine->mainThread) return;
    main_thread = engine->mainThread;
    target = handler ? handler : engine;
  }
  // Outside the lock: the released records' destructors may post.
  main_thread->Clear(target, id);
}

void Brevanto::SetMainThread(rtc::Thread* thread) {
  std::unique_lock<std::shared_mutex> lock(PostingLock());
  mainThread = thread;
}

void Brevanto::ClearInstance() {
  std::unique_lock<std::shared_mutex> lock(PostingLock());
  Brevanto* self = this;
  pInstance_.compare_exchange_strong(self, nullptr);
}

bool Brevanto::isExternalMessage(const rtc::Message* msg) { return msg->origin == kMessageOriginLocalApi; }

bool Brevanto::HandlingExternalMessage() { return t_handling_external_message; }

const char* Brevanto::MessageName(uint32_t id) {
  const MessageRoute* route = FindRoute(id);
  return route ? route->name : nullptr;
}

void Brevanto::OnMessage(rtc::Message* msg) {
  const uint32_t id = msg->message_id;
  {
    rtc::CritScope lock(&stateLock);
    if (exiting && id != MSG_CLEANUP_THREAD) {
      RTC_LOG(LS_ERROR) << "Exiting, ignoring message " << id;
      ReleaseRecord(msg);
      return;
    }
  }

  ScopedExternalMessage external(isExternalMessage(msg));
  const MessageRoute* route = FindRoute(id);
  if (!route || !route->handle) {
    RTC_LOG(LS_ERROR) << "Got an unknown message type! " << id << " from " << msg->posted_from.ToString();
    ReleaseRecord(msg);
    return;
  }
  if (RefusedAsLocked(msg)) {
    ReleaseRecord(msg);
    return;
  }
  (this->*route->handle)(msg);
}

// The lock-down check, once for every set-setting message before its handler. The connect
// settings (330 and 348) are checked by their own handlers, which have cases around it.
bool Brevanto::RefusedAsLocked(rtc::Message* msg) {
  const LockedSettingRow* row = FindLockedSettingRow(msg->message_id);
  if (!row || row->id == MSG_SET_SERVER_CONNECTBEST || row->id == MSG_SERVER_AUTO_CONNECT) return false;
  rtc::AdapterType type = rtc::ADAPTER_TYPE_UNKNOWN;
  if (row->per_adapter && transportChannel) {
    if (BrevantoNetworkManager* network_manager = transportChannel->GetNetworkManager()) {
      type = network_manager->getAdapterType(LockedSettingMessageGuid(*msg));
    }
  }
  const LoginErrorType lock = ignoreSettingRequest(msg, type);
  if (lock == OK_NO_ERROR) return false;
  SendSettingsLockedError(row->command ? row->command : MessageName(row->id), lock);
  return true;
}

void Brevanto::IgnoreMessage(rtc::Message* msg) { ReleaseRecord(msg); }

void Brevanto::HandleLater(rtc::Message* msg) {
  RTC_LOG(LS_WARNING) << "No handling yet for engine message " << MessageName(msg->message_id) << " ("
                      << msg->message_id << ") from " << msg->posted_from.ToString();
  ReleaseRecord(msg);
}

void Brevanto::OnInactiveTimeout(rtc::Message*) {
  if (transportChannel && transportChannel->HasConnections()) return;
  RTC_LOG(LS_INFO) << "Posting MSG_EXIT INACTIVE_TIMEOUT";
  addDisconnectEvent("INACTIVETIMEOUT", false, "", "daemon_inactive_timeout");
  Disconnect(true);
  doConnectRetry(1, -1);
}

void Brevanto::OnRequestCurrentState(rtc::Message*) {
  RTC_LOG(LS_INFO) << "Got State Request Message";
  ReportCurrentState();
}

void Brevanto::OnExitMessage(rtc::Message*) { Exit(); }

void Brevanto::OnSendDebouncedEvent(rtc::Message* msg) {
  if (!api) return;
  auto* name = dynamic_cast<StringMessageData*>(msg->pdata);
  if (!name) {
    RTC_LOG(LS_ERROR) << "MSG_SEND_DEBOUNCED_EVENT without an event name from " << msg->posted_from.ToString();
    return;
  }
  api->sendDebouncedEvent(name->data);
}

void Brevanto::OnCleanupThread(rtc::Message*) {
  RTC_LOG(LS_INFO) << "MSG_CLEANUP_THREAD, quitting main thread";
  if (mainThread) mainThread->Quit();
}

void Brevanto::OnCheckNetworkChanges(rtc::Message*) {
  if (BrevantoNetworkManager* network_manager = transportChannel->GetNetworkManager()) {
    network_manager->CheckForNetworkChanges(kNetworkChangeFollowUps);
  }
}

void Brevanto::OnSetPreferredDefaultNetwork(rtc::Message* msg) {
  auto* name = dynamic_cast<StringMessageData*>(msg->pdata);
  if (!name) {
    RTC_LOG(LS_ERROR) << "MSG_SET_PREFERRED_DEFAULT_NETWORK without a network name from "
                      << msg->posted_from.ToString();
    return;
  }
  if (BrevantoNetworkManager* network_manager = transportChannel->GetNetworkManager()) {
    network_manager->SetPreferredDefaultNetwork(name->data);
  }
}

}  // namespace brevanto
