#include "sdklibrary/websockets.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "rtc_base/logging.h"
#include "sdklibrary/easywsclient.h"
#include "sdklibrary/json_values.h"
#include "sdklibrary/time.h"
#include "sdklibrary/types.h"

namespace brevantosdk {
namespace {

constexpr size_t kReaderStackBytes = 4 * 1024 * 1024;
constexpr int kReconnectPauseMs = 250;
// After a connect attempt the reader polls quickly for a while, so that the first requests and
// replies of a short-lived program are not held up.
constexpr int64_t kFastPollingWindowMs = 5000;
constexpr int kFastPollMs = 10;
constexpr int kSlowPollMs = 40;
constexpr int kShutdownPollMs = 1;
// A socket whose close frame cannot be written within this time is dropped anyway.
constexpr int64_t kClosingGraceMs = 1000;

thread_local bool tls_in_reader_thread = false;

// Whether the payload of `message` (element 1) passes one awaited event's member filters.
bool PassesFilters(const Json::Value& awaited, const Json::Value& message) {
  const Json::Value& filters = jsonMember(awaited, "members");
  if (!filters.isArray() || filters.empty()) return true;
  const Json::Value& payload = jsonElement(message, 1);
  for (const Json::Value& filter : filters) {
    if (!filter.isObject()) return false;
    for (const std::string& name : filter.getMemberNames()) {
      if (!jsonHasMember(payload, name.c_str())) return false;
      const Json::Value& wanted = filter[name];
      if (!wanted.isNull() && !(payload[name] == wanted)) return false;
    }
  }
  return true;
}

}  // namespace

std::atomic<uint64_t> WebsocketImpl::nextEventId{0};

WebsocketImpl::WebsocketImpl(const char* host, uint16_t port)
    : host_(host != nullptr ? host : ""), port_(port) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kReaderStackBytes);
  reader_started_ = pthread_create(&reader_, &attributes, &readerRunnerEntry, this) == 0;
  pthread_attr_destroy(&attributes);
  if (!reader_started_) {
    RTC_LOG(LS_ERROR) << "Engine link: cannot start its reader thread; no request will be sent";
  }
}

WebsocketImpl::~WebsocketImpl() {
  {
    std::lock_guard<std::mutex> lock(run_mutex_);
    running_ = false;
  }
  run_condition_.notify_all();
  if (reader_started_) pthread_join(reader_, nullptr);
  if (socket_) {
    socket_->close();
    socket_.reset();
  }
}

bool WebsocketImpl::isInReaderThread() { return tls_in_reader_thread; }

std::string WebsocketImpl::requestToString(const std::string& name, const Json::Value& payload) {
  static const Json::StreamWriterBuilder kCompact = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return builder;
  }();
  Json::Value request(Json::arrayValue);
  request.append(name);
  request.append(payload);
  request.append(kClientTag);
  return Json::writeString(kCompact, request) + "\n";
}

void WebsocketImpl::sendRequest(const std::string& name, const Json::Value& payload) {
  std::string text = requestToString(name, payload);
  std::lock_guard<std::mutex> lock(queue_mutex_);
  sendQueue.push_back(std::move(text));
}

void WebsocketImpl::sendRequest(const std::string& name) { sendRequest(name, Json::Value()); }

void WebsocketImpl::sendRequest(EventDescription& description, const std::string& name,
                                const Json::Value& payload) {
  description.requests.push_back(requestToString(name, payload));
}

void WebsocketImpl::sendRequest(EventDescription& description, const std::string& name) {
  sendRequest(description, name, Json::Value());
}

void WebsocketImpl::waitForEvent(EventDescription& description, const std::string& name) {
  Json::Value awaited;
  awaited["event"] = name;
  awaited["members"] = Json::Value(Json::arrayValue);
  description.awaitedEvents.push_back(std::move(awaited));
}

void WebsocketImpl::waitForEventWithMember(EventDescription& description, const std::string& name,
                                           const Json::Value& filter) {
  Json::Value awaited;
  awaited["event"] = name;
  awaited["members"].append(filter);
  description.awaitedEvents.push_back(std::move(awaited));
}

void WebsocketImpl::subscribeToEvent(EventDescription& description, const std::string& name) {
  description.subscribedEvents.push_back(name);
}

uint64_t WebsocketImpl::getResult(EventDescription& description, EventCallback callback) {
  description.callback = std::move(callback);
  const uint64_t id = nextEventId.fetch_add(1);
  {
    // Registered before anything is sent, so that no reply can arrive ahead of its waiter.
    std::lock_guard<std::recursive_mutex> lock(pending_mutex_);
    description.startTime = getTimeMillis();
    pendingRequests[id] = description;
  }
  std::lock_guard<std::mutex> lock(queue_mutex_);
  sendQueue.insert(sendQueue.end(), description.requests.begin(), description.requests.end());
  return id;
}

void WebsocketImpl::removeCallback(uint64_t id) {
  std::lock_guard<std::recursive_mutex> lock(pending_mutex_);
  pendingRequests.erase(id);
}

void* WebsocketImpl::readerRunnerEntry(void* self) {
  static_cast<WebsocketImpl*>(self)->readerRunner();
  return nullptr;
}

void WebsocketImpl::pause(int ms) {
  std::unique_lock<std::mutex> lock(run_mutex_);
  run_condition_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running_; });
}

void WebsocketImpl::sendQueued(easywsclient::WebSocket& socket) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  for (const std::string& text : sendQueue) socket.send(text);
  sendQueue.clear();
}

void WebsocketImpl::readerRunner() {
  tls_in_reader_thread = true;
  const std::string url = "ws://" + host_ + ":" + std::to_string(port_) + "/";
  bool connect_boost = true;
  int64_t last_connect_attempt = 0;
  int64_t closing_since = 0;
  const auto dispatch = [this](const std::string& message) { handle_message(message); };
  for (;;) {
    const int64_t now = getTimeMillis();
    if (!socket_) {
      bool refused = false;
      socket_ = easywsclient::WebSocket::from_url(url, kOrigin, kConnectTimeoutMs, &refused);
      connect_boost = true;
      last_connect_attempt = now;
      connected_ = socket_ != nullptr;
      // Nobody takes the connection: what waits for the engine learns it now rather than
      // after its time-out, which stays for an engine that is there but silent.
      if (refused) sweepTimeouts(getTimeMillis(), true);
      if (!socket_) pause(kReconnectPauseMs);
    }
    if (socket_) {
      const easywsclient::WebSocket::ReadyState state = socket_->getReadyState();
      if (state == easywsclient::WebSocket::OPEN) {
        closing_since = 0;
        sendQueued(*socket_);
        connect_boost = connect_boost && now - last_connect_attempt <= kFastPollingWindowMs;
        socket_->poll(connect_boost ? kFastPollMs : kSlowPollMs);
        socket_->dispatch(dispatch);
      } else if (state == easywsclient::WebSocket::CLOSING) {
        // Keep polling until the close frame is written; a peer that stops reading for too
        // long loses the connection anyway.
        if (closing_since == 0) closing_since = now;
        socket_->poll(kFastPollMs);
        socket_->dispatch(dispatch);
        if (now - closing_since > kClosingGraceMs) socket_.reset();
      }
      if (!socket_ || socket_->getReadyState() == easywsclient::WebSocket::CLOSED) {
        socket_.reset();
        connected_ = false;
        closing_since = 0;
        pause(kReconnectPauseMs);
      }
    }
    sweepTimeouts(getTimeMillis());
    std::lock_guard<std::mutex> lock(run_mutex_);
    if (!running_) break;
  }
  // A last fire-and-forget request (such as the engine's exit) still leaves.
  if (socket_ && socket_->getReadyState() == easywsclient::WebSocket::OPEN) {
    sendQueued(*socket_);
    socket_->poll(kShutdownPollMs);
  }
}

bool WebsocketImpl::deliver(uint64_t id, const std::string& event, const std::string& raw,
                            const Json::Value& message, bool* finished) {
  auto entry = pendingRequests.find(id);
  if (entry == pendingRequests.end()) return false;
  // A copy: the callback may remove its own registration while it runs.
  const EventCallback callback = entry->second.callback;
  Delivery answer = Delivery::Declined();
  try {
    if (callback) answer = callback(event, raw, message);
  } catch (const std::exception& e) {
    RTC_LOG(LS_ERROR) << "Engine link: reply handler of registration " << id
                      << " failed on " << event << ": " << e.what();
  } catch (...) {
    RTC_LOG(LS_ERROR) << "Engine link: reply handler of registration " << id
                      << " failed on " << event;
  }
  entry = pendingRequests.find(id);
  if (entry == pendingRequests.end()) return false;
  if (answer.answered) entry->second.startTime = 0;
  *finished = *finished || answer.finished;
  return true;
}

void WebsocketImpl::handle_message(const std::string& message) {
  if (message.size() < 5 || message[0] != '[' || message[1] != '"') return;
  const size_t name_end = message.find('"', 2);
  if (name_end == std::string::npos) return;
  const std::string event = message.substr(2, name_end - 2);

  Json::Value parsed;
  bool parse_done = false;
  const auto parse = [&]() -> const Json::Value& {
    if (!parse_done) {
      parse_done = true;
      parseJson(parsed, message);
    }
    return parsed;
  };
  static const Json::Value kNotParsed;

  std::lock_guard<std::recursive_mutex> lock(pending_mutex_);
  std::vector<uint64_t> ids;
  ids.reserve(pendingRequests.size());
  for (const auto& entry : pendingRequests) ids.push_back(entry.first);
  for (const uint64_t id : ids) {
    auto entry = pendingRequests.find(id);
    if (entry == pendingRequests.end()) continue;
    const EventDescription& description = entry->second;
    const bool raw_only = description.rawTextOnly;
    bool finished = false;
    bool present = true;

    const auto subscribed = std::count(description.subscribedEvents.begin(),
                                       description.subscribedEvents.end(), event);
    for (long i = 0; i < subscribed && present; ++i) {
      present = deliver(id, event, message, raw_only ? kNotParsed : parse(), &finished);
    }
    if (!present) continue;

    // The first awaited event that fits answers the registration once.
    entry = pendingRequests.find(id);
    bool awaited_match = false;
    for (const Json::Value& awaited : entry->second.awaitedEvents) {
      const Json::Value& name = jsonMember(awaited, "event");
      if (!name.isString() || name.asString() != event) continue;
      const Json::Value& filters = jsonMember(awaited, "members");
      if (filters.isArray() && !filters.empty() && !PassesFilters(awaited, parse())) continue;
      awaited_match = true;
      break;
    }
    if (awaited_match) {
      present = deliver(id, event, message, raw_only && !parse_done ? kNotParsed : parse(),
                        &finished);
    }
    if (present && finished) pendingRequests.erase(id);
  }
}

void WebsocketImpl::sweepTimeouts(int64_t now, bool refused) {
  const bool connected =
      socket_ && socket_->getReadyState() != easywsclient::WebSocket::CLOSED;
  std::lock_guard<std::recursive_mutex> lock(pending_mutex_);
  std::vector<uint64_t> expired;
  for (const auto& [id, description] : pendingRequests) {
    if (description.timeout != 0 && description.startTime != 0 &&
        !description.awaitedEvents.empty() &&
        (refused || (now > description.startTime && now - description.startTime > description.timeout))) {
      expired.push_back(id);
    }
  }
  if (expired.empty()) return;
  Json::Value error;
  error["msg"] = connected ? "Timeout" : "Unable to connect";
  error["type"] = static_cast<Json::Int>(connected ? BrevantoSDK_ErrorType_Timeout
                                                   : BrevantoSDK_ErrorType_NoConnection);
  for (const uint64_t id : expired) {
    bool finished = false;
    if (!deliver(id, kErrorEvent, kErrorEvent, error, &finished)) continue;
    if (finished) {
      pendingRequests.erase(id);
    } else {
      pendingRequests[id].startTime = 0;  // timed out once only
    }
  }
}

bool parseJson(Json::Value& out, const std::string& text) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &out, &errors);
  } catch (const std::exception& e) {  // nesting deeper than the reader allows
    errors = e.what();
  }
  if (!parsed) {
    std::fprintf(stderr, "Failed to parse JSON: %s\n", errors.c_str());
    // The text itself may carry account data or pairing codes; only its size is shown.
    std::fprintf(stderr, "JSON was: %zu bytes\n", text.size());
  }
  return parsed;
}

}  // namespace brevantosdk
