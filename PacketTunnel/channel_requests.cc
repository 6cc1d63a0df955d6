#include "PacketTunnel/channel_requests.h"

#include <charconv>
#include <future>
#include <memory>

#include <json/json.h>

#include "PacketTunnel/packet_tunnel_provider.h"
#include "PacketTunnel/provider_channel_protocol.h"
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
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        if (reader->parse(request.payload.data(), request.payload.data() + request.payload.size(), &options,
                          &errors) &&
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
