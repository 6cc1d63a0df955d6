// The host's disconnect records, the abrupt-exit mark, the engine state updates and the
// startup connect.

#include <json/reader.h>
#include <json/writer.h>

#include <memory>

#include "clientsdk/tunnel_host.h"
#include "foundation/defaults_store.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

constexpr char kReportDisconnectEvents[] = "report_external_disconnect_events";
constexpr char kSessionUUID[] = "sessionUUID";
constexpr char kDisconnectReasonField[] = "disconnectReason";
constexpr char kExtendedReasonField[] = "extendedDisconnectReason";
// Below this uptime an abrupt end is put down to a restart of the computer.
constexpr double kRebootUptimeSeconds = 180;

std::string CompactRecord(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

// A list whose every element is an object of texts.
bool IsRecordList(const Json::Value& value) {
  if (!value.isArray()) return false;
  for (const Json::Value& record : value) {
    if (!record.isObject()) return false;
    for (const std::string& key : record.getMemberNames()) {
      if (!record[key].isString()) return false;
    }
  }
  return true;
}

// A list whose every element is an object.
bool IsObjectList(const Json::Value& value) {
  if (!value.isArray()) return false;
  for (const Json::Value& record : value) {
    if (!record.isObject()) return false;
  }
  return true;
}

std::optional<int64_t> IntegerValue(const Json::Value& value) {
  if (value.isBool()) return std::nullopt;
  if (value.isInt64()) return value.asInt64();
  if (value.isUInt64()) return std::nullopt;
  if (value.isDouble()) {
    const double number = value.asDouble();
    if (number == static_cast<double>(static_cast<int64_t>(number))) return static_cast<int64_t>(number);
  }
  return std::nullopt;
}

}  // namespace

void TunnelHost::addDisconnectEvent(const std::string& reason, bool shouldSend, const std::string& extendedReason) {
  std::shared_ptr<foundation::DefaultsStore> defaults = myDefaults();
  std::string session;
  if (!defaults) {
    RTC_LOG(LS_WARNING) << "Please check your defaults";
  } else if (std::optional<std::string> last = defaults->getString(kLastSessionUUIDKey)) {
    RTC_LOG(LS_INFO) << "Assigning lastSessionUUID " << *last;
    session = *last;
  } else {
    RTC_LOG(LS_INFO) << "There is no lastSessionUUID";
  }

  Json::Value record(Json::objectValue);
  record[kSessionUUID] = session;
  record[kDisconnectReasonField] = reason;
  if (!extendedReason.empty()) record[kExtendedReasonField] = extendedReason;
  RTC_LOG(LS_INFO) << "Setting event " << CompactRecord(record);

  // One atomic read-modify-write, so that a record added while the queue is sent is neither
  // lost nor sent twice. A queue of another form is replaced.
  if (defaults) {
    defaults->update(kDisconnectEventQueueKey, [&record](Json::Value& queue) {
      if (!IsRecordList(queue)) queue = Json::Value(Json::arrayValue);
      queue.append(record);
    });
  }
  if (shouldSend) sendEvent();
}

void TunnelHost::sendEvent() {
  std::shared_ptr<foundation::DefaultsStore> defaults = myDefaults();
  Json::Value message(Json::arrayValue);
  message.append(kReportDisconnectEvents);
  std::string text;
  if (defaults) {
    // The queue is taken and emptied in one step: whatever is queued afterwards waits for
    // the next delivery.
    defaults->update(kDisconnectEventQueueKey, [&](Json::Value& queue) {
      if (!queue.isNull()) message.append(queue);
      text = CompactRecord(message);
      queue = Json::Value(Json::arrayValue);
    });
  }
  if (text.empty()) text = CompactRecord(message);
  RTC_LOG(LS_INFO) << "Delivering disconnect event. " << text;
  deliver(text, false);
  markEventSent();
}

void TunnelHost::markEventSent() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    hasSentEvent_ = true;
  }
  saveCurrentSessionUUID();
}

void TunnelHost::saveCurrentSessionUUID() {
  std::string session;
  std::shared_ptr<foundation::DefaultsStore> defaults;
  {
    std::lock_guard<std::mutex> lock(lock_);
    session = currentSessionUUID_;
    defaults = myDefaults_;
  }
  if (session.empty()) return;
  RTC_LOG(LS_INFO) << "Saving UUID " << session;
  if (defaults) defaults->setString(kLastSessionUUIDKey, session);
}

void TunnelHost::checkForAbruptExit() {
  std::shared_ptr<foundation::DefaultsStore> defaults = myDefaults();
  if (!defaults || !defaults->getBool(kAbruptExitKey).value_or(false)) {
    if (defaults) defaults->setBool(kAbruptExitKey, true);
    markEventSent();
    return;
  }
  if (defaults->getInt64(kPressureEventKey) == static_cast<int64_t>(kPressureCritical)) {
    addDisconnectEvent("RESOURCES", true, "ext_abrupt_resources");
    return;
  }
  const double uptime = env_.uptimeSeconds();
  RTC_LOG(LS_INFO) << "We have an abrupt exit, checking for reboot. " << uptime;
  if (uptime <= kRebootUptimeSeconds) {
    addDisconnectEvent("REBOOT", true, "ext_abrupt_reboot");
    return;
  }
  addDisconnectEvent("CRASH", true, "ext_abrupt_crash");
  defaults->setBool(kAbruptExitKey, true);
}

void TunnelHost::stateUpdated(const std::string& object) {
  // Once the stop has begun the run is over: queued records wait for the next start (a
  // stopping engine would take them with it), no startup connect goes out and the run is
  // not marked as one that may end abruptly.
  if (stopping_) return;
  Json::Value update;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (object.empty() || !reader->parse(object.data(), object.data() + object.size(), &update, nullptr) ||
      !update.isObject()) {
    return;
  }
  const Json::Value& attempt = update["pendingAttempt"];
  const bool pending = attempt.isBool() ? attempt.asBool() : IntegerValue(attempt).value_or(0) != 0;
  std::shared_ptr<foundation::DefaultsStore> defaults = myDefaults();

  if (std::optional<int64_t> state = IntegerValue(update["state"])) {
    if (defaults) {
      const Json::Value queue = defaults->get(kDisconnectEventQueueKey);
      if (IsObjectList(queue) && !queue.empty()) {
        RTC_LOG(LS_INFO) << "Disconnect queue has some remaining items. " << CompactRecord(queue);
        sendEvent();
      }
    }
    if (*state == kStateConnected) {
      int64_t previous;
      {
        std::lock_guard<std::mutex> lock(lock_);
        previous = currentState_;
      }
      if (previous != kStateConnected && defaults) defaults->setDate(kLastConnectedDateKey, env_.nowSeconds());
      const Json::Value& session = update[kSessionUUID];
      if (session.isString()) {
        const std::string uuid = session.asString();
        // A connected state without its session is not taken as this run's state.
        if (uuid.empty()) return;
        bool changed = false;
        {
          std::lock_guard<std::mutex> lock(lock_);
          if (uuid != currentSessionUUID_) {
            currentSessionUUID_ = uuid;
            changed = true;
          }
        }
        if (changed) {
          RTC_LOG(LS_INFO) << "Setting session UUID " << uuid << ".";
          saveCurrentSessionUUID();
        }
      }
    }
    // An application that reopened asked for no start-up connect: that is decided, and said,
    // at the first state the engine reports, signed in or not. Otherwise the connect waits
    // for the first sign-in without an attempt under way.
    bool connect = false;
    bool declined = false;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (!didSendConnect_ && startupConnectSuppressed()) {
        didSendConnect_ = true;
        declined = true;
      } else if (*state == kStateLoggedIn && !pending && !didSendConnect_) {
        didSendConnect_ = true;
        connect = true;
      }
      currentState_ = *state;
    }
    if (declined) RTC_LOG(LS_INFO) << "Not delivering startup connect: app reopen";
    if (connect) {
      RTC_LOG(LS_INFO) << "Sending connect to Brevanto";
      connectToBrevanto(true);
    }
  }
  if (!hasSentEvent()) checkForAbruptExit();
}

void TunnelHost::connectToBrevanto(bool) {
  std::shared_ptr<foundation::DefaultsStore> defaults = myDefaults();
  if (defaults && !defaults->getBool(kKeepTunnelAliveKey).value_or(false) && isUiDriven()) return;
  // Reaches the engine after the state update that asked for it has returned.
  std::weak_ptr<CompletionTarget> weak = completionTarget_;
  env_.scheduleStartupConnect([weak] {
    std::shared_ptr<CompletionTarget> target = weak.lock();
    if (!target) return;
    WithHost(target, [](TunnelHost& host) {
      RTC_LOG(LS_INFO) << "Delivering auto connect";
      host.deliver(R"(["server_auto_connect",{"server":"startup"}])", false);
    });
  });
  if (defaults) defaults->setBool(kKeepTunnelAliveKey, true);
}

bool TunnelHost::hasSentEvent() const {
  std::lock_guard<std::mutex> lock(lock_);
  return hasSentEvent_;
}

bool TunnelHost::didSendConnect() const {
  std::lock_guard<std::mutex> lock(lock_);
  return didSendConnect_;
}

int64_t TunnelHost::currentState() const {
  std::lock_guard<std::mutex> lock(lock_);
  return currentState_;
}

std::string TunnelHost::currentSessionUUID() const {
  std::lock_guard<std::mutex> lock(lock_);
  return currentSessionUUID_;
}

}  // namespace brevanto
