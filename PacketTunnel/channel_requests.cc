#include "PacketTunnel/channel_requests.h"

#include <charconv>
#include <future>
#include <memory>

#include <json/json.h>

#include "PacketTunnel/packet_tunnel_provider.h"
#include "PacketTunnel/provider_channel_protocol.h"
#include "app/api/websocket_event_protocol.h"
#include "base/jsonutil.h"
#include "base/string_utils.h"
#include "rtc_base/logging.h"

namespace brevanto {

namespace pc = provider_channel;

namespace {

// The reply of one message: set by the provider's completion, or "no data" when the
// completion went without being called (a message that gets no reply).
class ReplyState {
 public:
  ~ReplyState() { set(std::nullopt); }
  void set(const std::optional<std::string>& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (set_) return;
    set_ = true;
    promise_.set_value(reply);
  }
  std::future<std::optional<std::string>> future() { return promise_.get_future(); }

 private:
  std::mutex mutex_;
  bool set_ = false;  // guarded by mutex_
  std::promise<std::optional<std::string>> promise_;
};

ChannelFrame Done() { return ChannelFrame{pc::kReplyDone, std::string()}; }

// What a message or start options may cost to parse: the same as a command of the local API.
const JsonParseLimits kCommandLimits = {WebsocketEventProtocol::kMaxCommandDepth,
                                        WebsocketEventProtocol::kMaxCommandValues};
static_assert(pc::kMaxCommandLength == WebsocketEventProtocol::kMaxCommandBytes);
// A log bundle message is an object of four text members.
const JsonParseLimits kLogBundleLimits = {1, 16};
constexpr char kCommandMessage[] = "commandMessage";
constexpr char kContainerGeneratedLogs[] = "containerGeneratedLogs";

// Whether a complete log bundle message is all that `text` is.
bool IsLogBundle(const std::string& text) {
  Json::Value object;
  if (ParseJsonBounded(text, kLogBundleLimits, &object) != JsonParseResult::kOk || !object.isObject()) return false;
  const Json::Value& command = object[kCommandMessage];
  if (!command.isString() || command.asString() != kContainerGeneratedLogs) return false;
  for (const char* member : {"email", "message", "base64String"}) {
    if (!object[member].isString()) return false;
  }
  return true;
}

// Why the provider must not see `text`, or empty when it may. A message longer than a command
// must be a log bundle; every other message is measured (nesting, values) before anything
// parses it into a document. Text that is no JSON at all is the provider's affair.
std::string MessageRefusal(const std::string& text) {
  if (text.size() > pc::kMaxCommandLength) {
    return IsLogBundle(text) ? std::string() : "longer than " + std::to_string(pc::kMaxCommandLength) +
                                                   " bytes and no log bundle";
  }
  Json::Value ignored;
  std::string error;
  const JsonParseResult result = ParseJsonBounded(text, kCommandLimits, &ignored, &error);
  return result == JsonParseResult::kTooDeep || result == JsonParseResult::kTooManyValues ? error : std::string();
}

}  // namespace

void StopOnce::stop(int reason) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (started_) {
      finished_.wait(lock, [this] { return finished_flag_; });
      return;
    }
    started_ = true;
  }
  provider_.stopTunnel(reason, nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_flag_ = true;
  }
  finished_.notify_all();
}

bool StopOnce::started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

std::string ChannelErrorPayload(const ProviderError& error) {
  Json::Value payload(Json::objectValue);
  payload["domain"] = error.domain;
  payload["code"] = error.code;
  payload["description"] = error.description;
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  return Json::writeString(compact, payload);
}

std::optional<ChannelFrame> HandleChannelRequest(PacketTunnelProvider& provider, StopOnce& stop,
                                                 const ChannelFrame& request) {
  const bool message = request.kind == pc::kMessageWithReply || request.kind == pc::kMessageWithoutReply;
  if (message) {
    // A message the channel refuses gets the answer of text that is not UTF-8: empty reply
    // bytes (none for a message without a reply).
    const ChannelFrame empty{pc::kReplyData, std::string()};
    if (!isUtf8(request.payload)) {
      return request.kind == pc::kMessageWithReply ? std::optional<ChannelFrame>(empty) : std::nullopt;
    }
    const std::string refusal = MessageRefusal(request.payload);
    if (!refusal.empty()) {
      RTC_LOG(LS_WARNING) << "Provider channel: refused a message of " << request.payload.size()
                          << " bytes: " << refusal;
      return request.kind == pc::kMessageWithReply ? std::optional<ChannelFrame>(empty) : std::nullopt;
    }
  }
  switch (request.kind) {
    case pc::kMessageWithReply: {
      std::future<std::optional<std::string>> reply;
      {
        auto state = std::make_shared<ReplyState>();
        reply = state->future();
        provider.handleAppMessage(request.payload,
                                  [state](const std::optional<std::string>& bytes) { state->set(bytes); });
      }
      const std::optional<std::string> bytes = reply.get();
      if (!bytes) return ChannelFrame{pc::kReplyNoData, std::string()};
      return ChannelFrame{pc::kReplyData, *bytes};
    }
    case pc::kMessageWithoutReply:
      provider.handleAppMessage(request.payload, nullptr);
      return std::nullopt;
    case pc::kStart: {
      Json::Value options;
      const Json::Value* given = nullptr;
      if (!request.payload.empty()) {
        if (ParseJsonBounded(request.payload, kCommandLimits, &options) == JsonParseResult::kOk &&
            options.isObject()) {
          given = &options;
        } else {
          RTC_LOG(LS_WARNING) << "Provider channel: start options that are no JSON object are ignored";
        }
      }
      std::promise<std::optional<ProviderError>> result;
      std::future<std::optional<ProviderError>> outcome = result.get_future();
      auto once = std::make_shared<std::once_flag>();
      provider.startTunnel(given, [&result, once](const std::optional<ProviderError>& error) {
        std::call_once(*once, [&] { result.set_value(error); });
      });
      const std::optional<ProviderError> error = outcome.get();
      if (error) return ChannelFrame{pc::kReplyError, ChannelErrorPayload(*error)};
      return Done();
    }
    case pc::kStop: {
      int reason = 0;
      const char* begin = request.payload.data();
      const char* end = begin + request.payload.size();
      const auto parsed = std::from_chars(begin, end, reason);
      if (parsed.ec != std::errc() || parsed.ptr != end) {
        return ChannelFrame{pc::kReplyError,
                            ChannelErrorPayload({"Brevanto provider channel", 1, "the stop reason is no number"})};
      }
      stop.stop(reason);
      return Done();
    }
    case pc::kSleep: {
      provider.sleep(nullptr);
      return Done();
    }
    case pc::kWake:
      provider.wake();
      return Done();
    default:
      return std::nullopt;
  }
}

}  // namespace brevanto
