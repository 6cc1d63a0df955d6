/*
 * Carries commands from the program to the daemon socket and events back to registered callbacks.
 * Outgoing commands become JSON arrays and reach the socket from the main loop. Incoming text is
 * parsed on a serial queue, and the callbacks registered for its type run there too, one after
 * another. Handlers are built through create, because the socket delegate and the observers need a
 * shared_ptr to the finished object. State, delegates, callbacks and the extension timer each have
 * their own mutex, and loop jobs hold the handler only weakly.
 */
#include "clientsdk/connection/brevanto_handler.h"

#include <cmath>
#include <utility>

#include "base/jsonutil.h"
#include "clientsdk/analytics/ulp_data.h"
#include "clientsdk/connection/event_parsing.h"
#include "clientsdk/vpn/tunnel_helper.h"
#include "clientsdk/vpn/tunnel_session.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "foundation/serial_queue.h"
#include "foundation/system_log.h"
#include "foundation/worker_pool.h"
#include "rtc_base/time_utils.h"

namespace brevanto::client {
namespace {

constexpr char kEmptyEvents[] = "[]";
constexpr char kTimeoutError[] = "timeout was reached";

void Log(const std::string& line) { foundation::SystemLog::write(line); }

// The payload whose handlers run on this thread now.
thread_local const std::shared_ptr<const Json::Value>* tDispatchedPayload = nullptr;

// Whether JSON can carry every number in `value`.
bool AllNumbersFinite(const Json::Value& value) {
  // JSON has no form for NaN or infinity. Integers also count as doubles here and pass as finite.
  if (value.isDouble()) return std::isfinite(value.asDouble());
  if (value.isArray() || value.isObject()) {
    // For an object this visits the member values, so one bad number at any depth rejects the
    // whole payload.
    for (const Json::Value& element : value) {
      if (!AllNumbersFinite(element)) return false;
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<BrevantoHandler> BrevantoHandler::sharedInstance() {
  // The pointer is never deleted, so the handler's destructor does not run during static
  // destruction at exit.
  static const std::shared_ptr<BrevantoHandler>* const instance = new std::shared_ptr<BrevantoHandler>(create({}));
  return *instance;
}

std::shared_ptr<BrevantoHandler> BrevantoHandler::create(Environment environment) {
  // The set-up below cannot move into the constructor: no shared_ptr owns the object there yet, so
  // weak_from_this would be empty.
  std::shared_ptr<BrevantoHandler> handler(new BrevantoHandler(std::move(environment)));
  handler->socket_->setDelegate(handler);
  handler->registerAllCallBacks();
  handler->daemonReadyObserver_ = handler->center_.AddObserver(
      "daemonReady", [weak = std::weak_ptr<BrevantoHandler>(handler)](const std::string&, const std::string&) {
        if (const std::shared_ptr<BrevantoHandler> alive = weak.lock()) alive->daemonIsReadyReported();
      });
  if (handler->role_ == ProcessRole::application) handler->ObserveApplication();
  return handler;
}

// Empty entries fall back to the process-wide objects. The loop and the notification center are
// kept by reference and must outlive the handler, whose destructor still uses both.
// supportsExtPerformanceTest_ reads role_, so role_ has to be declared before it in the class.
BrevantoHandler::BrevantoHandler(Environment environment)
    : loop_(environment.loop ? *environment.loop : foundation::MainLoop::shared()),
      socket_(environment.socket ? std::move(environment.socket) : BrevantoSocket::sharedInstance()),
      defaults_(environment.defaults ? std::move(environment.defaults) : standardDefaults()),
      center_(environment.center ? *environment.center : foundation::NotificationCenter::Default()),
      monotonicMicros_(environment.monotonicMicros ? std::move(environment.monotonicMicros)
                                                   : std::function<int64_t()>([] { return rtc::TimeMicros(); })),
      role_(environment.role.value_or(processRole())),
      supportsExtPerformanceTest_(role_ == ProcessRole::tunnelHost),
      analytics_(environment.analytics ? std::move(environment.analytics) : ULPData::instance()),
      messageParseQueue_(std::make_unique<foundation::SerialQueue>(kParseQueueName)),
      makeTunnelHelper_(std::move(environment.tunnelHelper)) {}

BrevantoHandler::~BrevantoHandler() {
  // Parse jobs hold the handler only by address, so the queue ends first: a job still running
  // finishes (its deliveries find the handler gone), the waiting ones skip. The handler is then
  // gone when its owner lets go of it, and the owner may end the loop and the notification
  // center right after. Only an owner that lets go on the parse queue itself cannot wait for
  // it: the queue then ends on a pool thread once that job has returned.
  if (messageParseQueue_->isCurrent()) {
    // The job's body is empty; what matters is that the captured queue is destroyed with the job.
    // The shared_ptr keeps the lambda copyable.
    foundation::WorkerPool::shared().async([queue = std::shared_ptr<foundation::SerialQueue>(
                                                std::move(messageParseQueue_))] {});
  } else {
    messageParseQueue_.reset();
  }
  // A token of 0 means that the observer was not registered.
  if (daemonReadyObserver_ != 0) center_.RemoveObserver(daemonReadyObserver_);
  for (const uint64_t token : applicationObservers_) center_.RemoveObserver(token);
  if (tunnelTimer_) tunnelTimer_->invalidate();
  if (vpnStatusObserver_ && tunnelHelper_) {
    // The job takes its own copies of the connection and the token, because the handler is gone by
    // the time it runs.
    loop_.post([connection = tunnelHelper_->connection(), token = *vpnStatusObserver_] {
      if (connection) connection->removeObserver(token);
    });
  }
  // The loop keeps a valid timer; its ticks would find the handler gone.
  if (statsTimer_) statsTimer_->invalidate();
}

std::optional<std::string> BrevantoHandler::commandJSON(const std::string& command,
                                                        const std::optional<Json::Value>& payload) {
  return commandText(command, payload, "Could not serialize command " + command);
}

std::optional<std::string> BrevantoHandler::commandText(const std::string& command,
                                                        const std::optional<Json::Value>& payload,
                                                        const std::string& failureLine) {
  // A command without a payload gives ["name"], one with payload 5 gives ["name",5]. A payload
  // that is present but JSON null is still appended, as ["name",null].
  Json::Value list(Json::arrayValue);
  list.append(command);
  if (payload) {
    // The payload's values are not logged: they may hold passwords, tokens or keys.
    if (!AllNumbersFinite(*payload)) {
      Log(failureLine);
      return std::nullopt;
    }
    list.append(*payload);
  }
  return CompactJsonText(list);
}

// May be called from any thread; the job works on its own copy of the text. An empty optional
// writes nothing to the socket.
void BrevantoHandler::sendCommand(const std::optional<std::string>& command) {
  loop_.postWeak(weak_from_this(), [command](BrevantoHandler& handler) {
    if (command) handler.socket_->sendCommand(*command);
  });
}

void BrevantoHandler::onLoop(std::function<void(BrevantoHandler& handler)> job) {
  loop_.postWeak(weak_from_this(), std::move(job));
}

State BrevantoHandler::currentState() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return currentState_;
}

void BrevantoHandler::setCurrentState(State state) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  currentState_ = state;
}

// The returned shared_ptr keeps the delegate alive for the caller after the lock is released, even
// if another thread replaces it meanwhile.
std::shared_ptr<BrevantoDelegate> BrevantoHandler::delegate() const {
  std::lock_guard<std::mutex> lock(delegates_mutex_);
  return delegate_;
}

void BrevantoHandler::setDelegate(std::shared_ptr<BrevantoDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegates_mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<SafeBrowsingMessageDelegate> BrevantoHandler::sbDelegate() const {
  std::lock_guard<std::mutex> lock(delegates_mutex_);
  return sbDelegate_;
}

void BrevantoHandler::setSbDelegate(std::shared_ptr<SafeBrowsingMessageDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegates_mutex_);
  sbDelegate_ = std::move(delegate);
}

void BrevantoHandler::updateTimeoutTimer() {
  // One count is used up per call: with timeoutSeconds_ at 2, two calls bring it to 0 and the
  // third reports the timeout.
  if (timeoutSeconds_ >= 1) {
    --timeoutSeconds_;
    return;
  }
  // The timer is dropped before the completion runs, so the completion finds no old timer in
  // place.
  if (timer_) {
    if (timer_->isValid()) timer_->invalidate();
    timer_.reset();
  }
  Json::Value error(Json::objectValue);
  error["error"] = kTimeoutError;
  pendingCompletionHandler.call(error);
}

// Nothing is replaced: registering a type twice makes both callbacks run, in the order of
// registration.
void BrevantoHandler::registerCallBacks(const std::string& aType, ptCallBacks::Callback aFnptr) {
  ptCallBacks record;
  record.msgType = aType;
  record.fnptr = std::move(aFnptr);
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  registeredCallbacks_.push_back(std::move(record));
}

// Returns copies so that callbacks run without callbacks_mutex_ held. A callback can therefore
// register another one without deadlock; the new one takes part from the next lookup on.
std::vector<ptCallBacks> BrevantoHandler::matchingCallbacks(const std::string& type) const {
  std::vector<ptCallBacks> matching;
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  for (const ptCallBacks& record : registeredCallbacks_) {
    // A record without a type matches no event.
    if (record.msgType && *record.msgType == type) matching.push_back(record);
  }
  return matching;
}

void BrevantoHandler::messageReceived(const std::string& message) {
  if (message.empty() || message == kEmptyEvents) return;
  parseMessageData(message);
}

// The job holds no reference: one that outlived the owner's would end the handler on the parse
// queue, after the owner has let go of it and perhaps ended its loop. The destructor ends the
// queue before anything else, so the handler outlives every job that found it alive.
void BrevantoHandler::parseMessageData(std::string jsonData) {
  // The size is taken before the text is moved into the job, since the moved-from string no longer
  // has a dependable length.
  const auto length = static_cast<int64_t>(jsonData.size());
  messageParseQueue_->async([this, weak = weak_from_this(), data = std::move(jsonData), length] {
    if (!weak.expired()) parseMessageDataOnQueue(data, length);
  });
}

// Marks a payload as being dispatched on this thread and remembers the previous mark, so nested
// dispatches unwind correctly. It stores the address of the caller's shared_ptr, which must
// therefore outlive this object.
BrevantoHandler::DispatchedPayload::DispatchedPayload(const std::shared_ptr<const Json::Value>& payload)
    : outer_(tDispatchedPayload) {
  tDispatchedPayload = &payload;
}

BrevantoHandler::DispatchedPayload::~DispatchedPayload() { tDispatchedPayload = outer_; }

std::shared_ptr<const Json::Value> BrevantoHandler::sharedPayload(const Json::Value& payload) {
  // Compares addresses, not contents. A callback that passes on the very payload it received
  // shares it without a copy; a member of that payload, or a call from another thread, leads to
  // the deep copy below.
  if (tDispatchedPayload && tDispatchedPayload->get() == &payload) return *tDispatchedPayload;
  return std::make_shared<const Json::Value>(payload);
}

int64_t BrevantoHandler::parseThresholdMs() const {
  const int64_t stored = defaults_->getInt64(kParseThresholdKey).value_or(0);
  // A missing, zero or negative setting selects the default. The setting is read for each parsed
  // message, so a change needs no restart.
  return stored > 0 ? stored : kDefaultParseThresholdMs;
}

void BrevantoHandler::parseMessageDataOnQueue(std::string_view jsonData, int64_t messageLength) {
  const int64_t parse_start = monotonicMicros_();
  std::optional<ParsedEvent> event = parseEvent(jsonData);
  if (!event) {
    // Logs the size only, which keeps the message's content out of the system log.
    Log("BrevantoHandler could not parse a " + std::to_string(jsonData.size()) + "-byte daemon message");
    return;
  }
  // Integer division drops the fraction: 1999 microseconds count as 1 ms.
  const int64_t parse_ms = (monotonicMicros_() - parse_start) / 1000;
  const int64_t threshold = parseThresholdMs();
  if (parse_ms >= threshold) {
    Log("BrevantoHandler parse slow: type=" + event->type + " bytes=" + std::to_string(messageLength) +
        " parseMs=" + std::to_string(parse_ms));
  }
  // An event with a type but no payload is timed above, yet reaches no callback.
  if (!event->payload) return;

  const int64_t dispatch_start = monotonicMicros_();
  {
    // Only the payload is moved out; event->type stays valid for the lookup and the log line
    // below. The block ends before the time is taken, so releasing the payload counts as dispatch
    // time.
    const std::shared_ptr<const Json::Value> payload = std::make_shared<const Json::Value>(std::move(*event->payload));
    const DispatchedPayload dispatched(payload);
    // The callbacks share one read-only payload. A slow one holds up the parsing of later
    // messages, as both run on the same queue.
    for (const ptCallBacks& record : matchingCallbacks(event->type)) record.fnptr(event->type, *payload);
  }
  const int64_t dispatch_ms = (monotonicMicros_() - dispatch_start) / 1000;
  if (dispatch_ms >= threshold) {
    Log("BrevantoHandler dispatch slow: type=" + event->type + " dispatchMs=" + std::to_string(dispatch_ms));
  }
}


void BrevantoHandler::startExtensionMessaging(int64_t port) {
  Log("startExtensionMessaging on port: " + std::to_string(port));
  {
    std::lock_guard<std::mutex> lock(timers_mutex_);
    // A restart replaces the timer, and an old one is suspended first only if it is running.
    if (extensionMessagingTimer_ && extensionMessagingTimer_->state() == RepeatingTimer::State::resumed) {
      extensionMessagingTimer_->suspend();
    }
    extensionMessagingTimer_ = std::make_unique<RepeatingTimer>(kExtensionMessagingInterval);
    extensionMessagingTimer_->setEventHandler([] {});
    extensionMessagingTimer_->resume();
  }
  // Called after timers_mutex_ is released, so the lock is not held while the socket starts.
  socket_->startSocket(port);
}

// Restarts on the port that the socket reports as its current one.
void BrevantoHandler::startExtensionMessaging() { startExtensionMessaging(socket_->currentPort()); }

void BrevantoHandler::suspendExtensionMessagingTimer() {
  std::lock_guard<std::mutex> lock(timers_mutex_);
  // Without a timer there is nothing to suspend, and nothing is logged. A suspended timer is kept,
  // so its state can still be read.
  if (!extensionMessagingTimer_) return;
  extensionMessagingTimer_->suspend();
  Log("The extension messaging timer is suspended");
}

std::optional<RepeatingTimer::State> BrevantoHandler::extensionMessagingTimerState() const {
  std::lock_guard<std::mutex> lock(timers_mutex_);
  // No value means that no timer exists, which differs from one that is suspended.
  if (!extensionMessagingTimer_) return std::nullopt;
  return extensionMessagingTimer_->state();
}

}  // namespace brevanto::client
