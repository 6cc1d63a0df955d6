#include "app/api/websocket_event_protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include <json/writer.h>

#include "app/api/local_user_admission.h"
#include "app/api/loopback_admission.h"
#include "app/api/ws_message_queue.h"
#include "app/packetpath/appmonitor.h"
#include "base/jsonutil.h"
#include "rtc_base/logging.h"
#include "rtc_base/scoped_tcp_cork.h"

namespace brevanto {

namespace {

// Registered command callbacks, in registration order. Entries are shared so that a
// callback that registers or clears callbacks while it runs does not pull its own entry
// from under itself.
rtc::RecursiveCriticalSection callback_crit_;
std::deque<std::shared_ptr<ws_event_callback>> callbacks;          // guarded by callback_crit_
std::deque<std::shared_ptr<ws_event_str_callback>> str_callbacks;  // guarded by callback_crit_

constexpr size_t kHeaderBufferSize = 256;
constexpr char kAnyCommand[] = "*";
constexpr char kUnrecognizedCommand[] = "<unrecognized>";
// Log lines show at most this much of a command name or an Origin taken from a client.
constexpr size_t kLoggedNameBytes = 64;
constexpr size_t kLoggedOriginBytes = 128;
// What a command may cost to parse: commands are a name and a payload object, the largest
// a list upload (traffic rules, domain lists, the domain watch list).
const JsonParseLimits kCommandLimits = {WebsocketEventProtocol::kMaxCommandDepth,
                                        WebsocketEventProtocol::kMaxCommandValues};

// The engine's fence for handed-over commands.
WebsocketEventProtocol::CommandFence command_fence;  // guarded by callback_crit_

// Bytes of unfinished inbound messages held by all connections together; service thread.
size_t unfinished_bytes = 0;
// Commands of all connections that the engine has not handled yet.
std::atomic<int> commands_in_flight{0};
// Connections whose reading is paused for the engine, oldest first; service thread. The
// count is read by the engine's thread.
std::vector<struct lws*> paused_connections;
std::atomic<size_t> paused_count{0};

std::string ConnectionId(const void* wsi) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", wsi);
  return text;
}

// The command name as far as it can be read from raw text: ["name"... gives name.
std::string_view CommandNameFromText(std::string_view text) {
  if (text.size() < 3 || text[0] != '[' || text[1] != '"') return kUnrecognizedCommand;
  const size_t end = text.find('"', 2);
  return text.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
}

// A command in a log line: its name as far as the raw text shows it, escaped and cut short,
// and its size; never a value, since fields may hold passwords, tokens and keys, and never
// more than a short line whatever the sender sent.
std::string DescribeText(std::string_view text) {
  return "command \"" + LogSafePrefix(CommandNameFromText(text), kLoggedNameBytes) + "\", " +
         std::to_string(text.size()) + " bytes";
}

const char* TypeName(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return "null";
    case Json::booleanValue:
      return "a bool";
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return "a number";
    case Json::stringValue:
      return "a string";
    case Json::arrayValue:
      return "an array";
    case Json::objectValue:
      return "an object";
  }
  return "a value";
}

// A parsed message that is no command, by its type and size only.
std::string DescribeValue(const Json::Value& value, size_t bytes) {
  std::string out = TypeName(value);
  if (value.isObject()) out += " of " + std::to_string(value.size()) + " members";
  if (value.isArray()) out += std::string(" whose first element is ") + TypeName(value[0]);
  return out + ", " + std::to_string(bytes) + " bytes";
}

bool MatchesCommand(const std::string& registered, const std::string& name) {
  return registered == name || registered == kAnyCommand;
}

// Reads a request header; false when it is absent or does not fit the buffer.
bool CopyHeader(struct lws* wsi, enum lws_token_indexes token, char (&buffer)[kHeaderBufferSize]) {
  buffer[0] = '\0';
  if (lws_hdr_total_length(wsi, token) <= 0) return false;
  return lws_hdr_copy(wsi, buffer, sizeof(buffer), token) >= 0;
}

}  // namespace

// Per-connection state, created when the connection is established.
class WebsocketEventProtocol::Connection {
 public:
  std::string stream;  // reassembly of the inbound message
  uint64_t write_offset = 0;
  // The message being written in parts, so that an expired one is not continued by
  // frames of another.
  std::shared_ptr<MessageElement> partial;
  uint8_t queue_id = 0;
  // Its commands the engine has not handled yet; shared with the fences, which may pass
  // after the connection is gone.
  std::shared_ptr<std::atomic<int>> backlog = std::make_shared<std::atomic<int>>(0);
  bool paused = false;
};

rtc::RecursiveCriticalSection WebsocketEventProtocol::msg_queue_cs_;
std::unique_ptr<WsMessageQueue> WebsocketEventProtocol::msg_queue_;
rtc::RecursiveCriticalSection WebsocketEventProtocol::callback_guard_;
bool WebsocketEventProtocol::api_protection_enabled_ = true;
bool WebsocketEventProtocol::doCallback_ = false;
bool WebsocketEventProtocol::previousDone_ = true;
std::atomic<bool> WebsocketEventProtocol::have_context_{false};
struct lws_context* WebsocketEventProtocol::context_ = nullptr;
std::atomic<bool> WebsocketEventProtocol::have_protocol_{false};

int WebsocketEventProtocol::callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                                     size_t len) {
  // A user the HTTP side refused never gets a WebSocket, whatever path the handshake took.
  if ((reason == LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION || reason == LWS_CALLBACK_ESTABLISHED) &&
      LocalUserAdmission::IsRefused(wsi)) {
    return -1;
  }
  if (Admit(wsi, reason) != 0) return -1;

  // The library's per-connection data holds one pointer to our connection state.
  auto** slot = static_cast<Connection**>(user);
  switch (reason) {
    case LWS_CALLBACK_ESTABLISHED: {
      RTC_LOG(LS_INFO) << "LWS_CALLBACK_ESTABLISHED: " << ConnectionId(wsi);
      rtc::CritScope lock(&msg_queue_cs_);
      auto* connection = new Connection();
      if (msg_queue_) {
        connection->queue_id = msg_queue_->register_queue();
        if (connection->queue_id == 0) {
          RTC_LOG(LS_WARNING) << ConnectionId(wsi) << ": no event queue left (" << msg_queue_->max_queues()
                              << " clients get events); its commands are still taken";
        }
      }
      *slot = connection;
      return 0;
    }
    case LWS_CALLBACK_CLOSED: {
      RTC_LOG(LS_INFO) << "LWS_CALLBACK_CLOSED: " << ConnectionId(wsi);
      rtc::CritScope lock(&msg_queue_cs_);
      Connection* connection = slot ? *slot : nullptr;
      if (!connection) return 0;
      if (msg_queue_ && connection->queue_id != 0) msg_queue_->deregister_queue(connection->queue_id);
      unfinished_bytes -= connection->stream.size();
      if (connection->paused) {
        std::erase(paused_connections, wsi);
        paused_count.store(paused_connections.size());
      }
      delete connection;
      *slot = nullptr;
      return 0;
    }
    case LWS_CALLBACK_RECEIVE:
      if (!in || len == 0 || !slot || !*slot) return 0;
      return Receive(wsi, *slot, in, len);
    case LWS_CALLBACK_SERVER_WRITEABLE:
      if (!slot || !*slot) return 0;
      return WritePass(wsi, *slot);
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
      ResumeDrained();
      return 0;
    case LWS_CALLBACK_PROTOCOL_INIT:
      RTC_LOG(LS_INFO) << "LWS_CALLBACK_PROTOCOL_INIT";
      lwsl_notice("event protocol initializing\n");
      initialize();
      return 0;
    case LWS_CALLBACK_PROTOCOL_DESTROY:
      lwsl_notice("event protocol cleaning up\n");
      cleanup();
      return 0;
    default:
      return 0;
  }
}

int WebsocketEventProtocol::Admit(struct lws* wsi, enum lws_callback_reasons reason) {
  if (!isApiProtectionEnabled() || !wsi) return 0;
  // Headers exist only while the handshake is parsed; other calls pass through.
  const bool has_host = lws_hdr_total_length(wsi, WSI_TOKEN_HOST) > 0;
  const bool has_origin = lws_hdr_total_length(wsi, WSI_TOKEN_ORIGIN) > 0;
  if (!has_host && !has_origin && reason != LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION) return 0;
  const int port = lws_get_vhost_listen_port(lws_get_vhost(wsi));
  char buffer[kHeaderBufferSize];
  if (has_host) {
    if (!CopyHeader(wsi, WSI_TOKEN_HOST, buffer) || !IsLoopbackHost(buffer, port)) return -1;
  }
  if (!has_origin) {
    if (reason == LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION) {
      RTC_LOG(LS_ERROR) << "rejecting missing origin";
      return -1;
    }
    return 0;
  }
  if (!CopyHeader(wsi, WSI_TOKEN_ORIGIN, buffer)) return -1;
  if (!IsAllowedOrigin(buffer, port)) {
    RTC_LOG(LS_ERROR) << "rejecting origin " << LogSafePrefix(buffer, kLoggedOriginBytes);
    return -1;
  }
  return 0;
}

int WebsocketEventProtocol::Receive(struct lws* wsi, Connection* connection, const void* in, size_t len) {
  // What the current frame still announces counts now, so that an oversized message is
  // refused at its first piece rather than after it has been buffered.
  const size_t announced = len + lws_remaining_packet_payload(wsi);
  if (connection->stream.size() + announced > kMaxCommandBytes) {
    RTC_LOG(LS_ERROR) << ConnectionId(wsi) << ": command longer than " << kMaxCommandBytes
                      << " bytes, closing event connection";
    return -1;
  }
  const bool complete = lws_remaining_packet_payload(wsi) == 0 && lws_is_final_fragment(wsi);
  if (!complete && unfinished_bytes + announced > kMaxUnfinishedBytes) {
    RTC_LOG(LS_ERROR) << ConnectionId(wsi) << ": unfinished commands of all clients would pass "
                      << kMaxUnfinishedBytes << " bytes, closing event connection";
    return -1;
  }
  connection->stream.append(static_cast<const char*>(in), len);
  unfinished_bytes += len;
  if (!complete) return 0;
  std::string text;
  text.swap(connection->stream);
  unfinished_bytes -= text.size();
  HandOver(wsi, connection, text);
  return 0;
}

void WebsocketEventProtocol::HandOver(struct lws* wsi, Connection* connection, const std::string& text) {
  CommandFence fence;
  {
    rtc::CritScope lock(&callback_crit_);
    fence = command_fence;
  }
  if (!fence) {
    deliverEvent(text);
    return;
  }
  ++*connection->backlog;
  ++commands_in_flight;
  deliverEvent(text);
  fence([backlog = connection->backlog] {
    --*backlog;
    --commands_in_flight;
    WakeForPaused();
  });
  if (connection->paused ||
      (connection->backlog->load() < kMaxCommandBacklog && commands_in_flight.load() < kMaxCommandsInFlight)) {
    return;
  }
  // What the library has read beyond this command waits in its buffer.
  lws_rx_flow_control(wsi, 0);
  connection->paused = true;
  paused_connections.push_back(wsi);
  paused_count.store(paused_connections.size());
  // The engine may have caught up meanwhile, without a wake-up, since none was paused.
  ResumeDrained();
}

void WebsocketEventProtocol::ResumeDrained() {
  // The longest paused go on first.
  for (auto it = paused_connections.begin();
       it != paused_connections.end() && commands_in_flight.load() < kMaxCommandsInFlight;) {
    auto** slot = static_cast<Connection**>(lws_wsi_user(*it));
    Connection* connection = slot ? *slot : nullptr;
    if (connection && connection->backlog->load() >= kMaxCommandBacklog) {
      ++it;
      continue;
    }
    if (connection) connection->paused = false;
    lws_rx_flow_control(*it, 1);
    it = paused_connections.erase(it);
  }
  paused_count.store(paused_connections.size());
}

void WebsocketEventProtocol::WakeForPaused() {
  if (paused_count.load() == 0) return;
  rtc::CritScope guard(&callback_guard_);
  if (have_context_.load()) lws_cancel_service(context_);
}

int WebsocketEventProtocol::WritePass(struct lws* wsi, Connection* connection) {
  rtc::CritScope lock(&msg_queue_cs_);
  const uint8_t id = connection->queue_id;
  if (!msg_queue_ || id == 0) return 0;

  // The pass's frames leave in as few segments as possible; they are sent when it ends.
  rtc::ScopedTcpCork cork(lws_get_socket_fd(wsi));
  int count = 0;
  while (!msg_queue_->empty(id)) {
    std::shared_ptr<MessageElement> message = msg_queue_->get_message(id);
    if (connection->write_offset != 0 && message != connection->partial) {
      // The message written in parts expired before its end; frames of another message
      // must not continue it.
      RTC_LOG(LS_ERROR) << ConnectionId(wsi) << ": partly written event expired, closing event connection";
      return -1;
    }
    if (!message || message->text.empty() || connection->write_offset >= message->text.size()) {
      connection->write_offset = 0;
      connection->partial.reset();
      msg_queue_->pop_message(id);
      if (count >= kMaxMessagesPerPass) break;
      continue;
    }

    const size_t remaining = message->text.size() - connection->write_offset;
    const size_t chunk = std::min(remaining, kMaxFramePayload);
    int mode = connection->write_offset == 0 ? LWS_WRITE_TEXT : LWS_WRITE_CONTINUATION;
    if (remaining > kMaxFramePayload) mode |= LWS_WRITE_NO_FIN;

    auto* buffer = static_cast<unsigned char*>(std::malloc(LWS_PRE + chunk));
    if (!buffer) {
      RTC_LOG(LS_ERROR) << "Failed to allocate " << (LWS_PRE + chunk) << " bytes for message buffer";
      return -1;
    }
    std::memcpy(buffer + LWS_PRE, message->text.data() + connection->write_offset, chunk);
    errno = 0;
    const int written = lws_write(wsi, buffer + LWS_PRE, chunk, static_cast<enum lws_write_protocol>(mode));
    const int write_errno = errno;
    std::free(buffer);

    if (written < static_cast<int>(chunk)) {
      RTC_LOG(LS_ERROR) << ConnectionId(wsi) << ": Error writing to event socket: " << written
                        << " strerrno: " << std::strerror(write_errno) << " with write_mode: " << mode
                        << " and remaining bytes to be written: " << remaining;
      return -1;
    }

    if (remaining > kMaxFramePayload) {
      connection->write_offset += static_cast<uint64_t>(written);
      connection->partial = message;
      msg_queue_->keep_message(id);
    } else {
      connection->write_offset = 0;
      connection->partial.reset();
      msg_queue_->pop_message(id);
      ++count;
    }

    // A write the socket could not take whole stays buffered in the library; the pass
    // stops there and goes on at the next writable callback. Polling the socket before
    // every message as well would cost about as much as the write itself.
    if (lws_partial_buffered(wsi)) {
      RTC_LOG(LS_VERBOSE) << ConnectionId(wsi) << ": event socket full, waiting to write";
      lws_callback_on_writable(wsi);
      break;
    }
    if (count >= kMaxMessagesPerPass) break;
  }

  ResumeDrained();
  if (!msg_queue_->empty(id)) lws_callback_on_writable(wsi);
  return 0;
}

void WebsocketEventProtocol::registerCallback(const std::string& name, std::function<void(Json::Value)> fn) {
  rtc::CritScope lock(&callback_crit_);
  callbacks.push_back(std::make_shared<ws_event_callback>(ws_event_callback{name, std::move(fn)}));
}

void WebsocketEventProtocol::registerStrCallback(const std::string& name, std::function<void(const char*)> fn) {
  rtc::CritScope lock(&callback_crit_);
  str_callbacks.push_back(std::make_shared<ws_event_str_callback>(ws_event_str_callback{name, std::move(fn)}));
}

void WebsocketEventProtocol::setCommandFence(CommandFence fence) {
  rtc::CritScope lock(&callback_crit_);
  command_fence = std::move(fence);
}

bool WebsocketEventProtocol::afterCommandsHandled(std::function<void()> passed) {
  CommandFence fence;
  {
    rtc::CritScope lock(&callback_crit_);
    fence = command_fence;
  }
  if (!fence) return false;
  fence(std::move(passed));
  return true;
}

void WebsocketEventProtocol::clearCallbacks() {
  rtc::CritScope lock(&callback_crit_);
  callbacks.clear();
  str_callbacks.clear();
  command_fence = nullptr;
}

bool WebsocketEventProtocol::triggerCallback(const std::string& name, const Json::Value& value) {
  rtc::CritScope lock(&callback_crit_);
  for (size_t i = 0; i < callbacks.size(); ++i) {
    if (callbacks[i]->name != name) continue;
    std::shared_ptr<ws_event_callback> entry = callbacks[i];
    entry->fn(value);
    return true;
  }
  for (size_t i = 0; i < str_callbacks.size(); ++i) {
    if (str_callbacks[i]->name != name) continue;
    std::shared_ptr<ws_event_str_callback> entry = str_callbacks[i];
    entry->fn(value.toStyledString().c_str());
    return true;
  }
  return false;
}

bool WebsocketEventProtocol::hasMessageQueue() {
  rtc::CritScope lock(&msg_queue_cs_);
  return msg_queue_ != nullptr;
}

void WebsocketEventProtocol::deliverEvent(const std::string& text) {
  {
    rtc::CritScope lock(&msg_queue_cs_);
    if (!msg_queue_) {
      RTC_LOG(LS_WARNING) << "deliverEvent dropped, no message queue: "
                          << LogSafePrefix(CommandNameFromText(text), kLoggedNameBytes);
      return;
    }
  }

  Json::Value value;
  std::string error;
  if (ParseJsonBounded(text, kCommandLimits, &value, &error) != JsonParseResult::kOk) {
    RTC_LOG(LS_ERROR) << "Failed to parse JSON: '" << DescribeText(text) << "', " << error;
    RTC_LOG(LS_ERROR) << "JSON was: " << text.size() << " bytes";
    return;
  }
  if (!value.isArray()) {
    RTC_LOG(LS_ERROR) << "Incorrect message format: " << DescribeValue(value, text.size());
    return;
  }
  if (value.empty()) return;
  if (!value[0].isString()) {
    RTC_LOG(LS_ERROR) << "Incorrect message format: " << DescribeValue(value, text.size());
    return;
  }

  const std::string name = value[0].asString();
  rtc::CritScope lock(&callback_crit_);
  // Entries appended by a running callback wait for the next command.
  const size_t count = callbacks.size();
  const size_t str_count = str_callbacks.size();
  bool styled_wanted = false;
  for (size_t i = 0; i < str_count; ++i) styled_wanted |= MatchesCommand(str_callbacks[i]->name, name);
  const std::string styled = styled_wanted ? value.toStyledString() : std::string();
  // The last callback to see the command takes it; the others get copies.
  size_t last = count;
  for (size_t i = 0; i < count; ++i) {
    if (MatchesCommand(callbacks[i]->name, name)) last = i;
  }
  for (size_t i = 0; i < count && i < callbacks.size(); ++i) {
    if (!MatchesCommand(callbacks[i]->name, name)) continue;
    std::shared_ptr<ws_event_callback> entry = callbacks[i];
    if (i == last) {
      entry->fn(std::move(value));
    } else {
      entry->fn(value);
    }
  }
  for (size_t i = 0; i < str_count && i < str_callbacks.size(); ++i) {
    if (!MatchesCommand(str_callbacks[i]->name, name)) continue;
    std::shared_ptr<ws_event_str_callback> entry = str_callbacks[i];
    entry->fn(styled.c_str());
  }
}

int WebsocketEventProtocol::sendEvent(const std::string& text) {
  AppMonitor* monitor = AppMonitor::pInstance_;
  if (!monitor || monitor->IsShuttingDown()) return -1;

  rtc::CritScope lock(&msg_queue_cs_);
  if (!msg_queue_) return -1;
  msg_queue_->push_message(text);

  rtc::CritScope guard(&callback_guard_);
  if (have_context_.load() && have_protocol_.load()) {
    if (previousDone_) {
      lws_cancel_service(context_);
      previousDone_ = false;
    }
    doCallback_ = true;
  }
  return 0;
}

void WebsocketEventProtocol::setContext(struct lws_context* context) {
  // Under the guard so that a context is never destroyed while sendEvent wakes it.
  rtc::CritScope guard(&callback_guard_);
  context_ = context;
  have_context_.store(context != nullptr);
}

void WebsocketEventProtocol::setProtocol(const struct lws_protocols* protocol) {
  have_protocol_.store(protocol != nullptr);
}

void WebsocketEventProtocol::setApiProtection(bool enabled) {
  rtc::CritScope guard(&callback_guard_);
  api_protection_enabled_ = enabled;
}

bool WebsocketEventProtocol::isApiProtectionEnabled() {
  rtc::CritScope guard(&callback_guard_);
  return api_protection_enabled_;
}

bool WebsocketEventProtocol::takeWriteRequest() {
  rtc::CritScope guard(&callback_guard_);
  if (!doCallback_) return false;
  doCallback_ = false;
  return true;
}

void WebsocketEventProtocol::markPassDone() {
  rtc::CritScope guard(&callback_guard_);
  if (!doCallback_) previousDone_ = true;
}

void WebsocketEventProtocol::resetWakeFlags() {
  rtc::CritScope guard(&callback_guard_);
  doCallback_ = false;
  previousDone_ = true;
}

void WebsocketEventProtocol::initialize() {
  rtc::CritScope lock(&msg_queue_cs_);
  if (!msg_queue_) msg_queue_ = std::make_unique<WsMessageQueue>(kMaxClients, kMaxQueuedEvents);
}

void WebsocketEventProtocol::cleanup() {
  rtc::CritScope lock(&msg_queue_cs_);
  msg_queue_.reset();
}

uint8_t WebsocketEventProtocol::setupQueue() {
  rtc::CritScope lock(&msg_queue_cs_);
  return msg_queue_ ? msg_queue_->register_queue() : 0;
}

void WebsocketEventProtocol::cleanupQueue(uint8_t id) {
  rtc::CritScope lock(&msg_queue_cs_);
  if (msg_queue_) msg_queue_->deregister_queue(id);
}

std::string WebsocketEventProtocol::popEvent(uint8_t id) {
  rtc::CritScope lock(&msg_queue_cs_);
  if (!msg_queue_) return std::string();
  std::shared_ptr<MessageElement> message = msg_queue_->get_message(id);
  if (!message) return std::string();
  std::string text = message->text;
  msg_queue_->pop_message(id);
  return text;
}

}  // namespace brevanto
