/*
 * Forwards messages to the engine through two registered function pointers, kept in process-wide
 * atomics so that any thread can post.
 */
#include "webrtc/engine_message_poster.h"

#include <atomic>

namespace brevanto {
namespace {

std::atomic<EngineMessagePostFunction> g_post{nullptr};
std::atomic<EngineMessageClearFunction> g_clear{nullptr};

}  // namespace

void SetEngineMessagePoster(EngineMessagePostFunction post, EngineMessageClearFunction clear) {
  g_post.store(post);
  g_clear.store(clear);
}

void PostEngineMessage(uint32_t id, std::unique_ptr<rtc::MessageData> data, int32_t delay_ms,
                       const webrtc::Location& posted_from) {
  // Loaded once, so the pointer tested is the one called even if it is replaced meanwhile. Without
  // one, `data` is freed on return.
  if (const EngineMessagePostFunction post = g_post.load()) post(id, std::move(data), delay_ms, posted_from);
}

void ClearEngineMessages(uint32_t id) {
  if (const EngineMessageClearFunction clear = g_clear.load()) clear(id);
}

}  // namespace brevanto
