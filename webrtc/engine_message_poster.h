#ifndef WEBRTC_ENGINE_MESSAGE_POSTER_H_
#define WEBRTC_ENGINE_MESSAGE_POSTER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "rtc_base/location.h"
#include "rtc_base/thread.h"

namespace brevanto {

// How the adapter manager hands messages (base/message_ids.h) to the engine that runs it.
// The engine registers its posting functions when it is made; until then, and whenever no
// engine runs, a message is dropped with its record. Callable from any thread.
using EngineMessagePostFunction = void (*)(uint32_t id, std::unique_ptr<rtc::MessageData> data, int32_t delay_ms,
                                           const webrtc::Location& posted_from);
using EngineMessageClearFunction = void (*)(uint32_t id);
void SetEngineMessagePoster(EngineMessagePostFunction post, EngineMessageClearFunction clear);

// Posts `id` with its record to the engine, after `delay_ms` (0 or less: behind what is
// queued now).
void PostEngineMessage(uint32_t id, std::unique_ptr<rtc::MessageData> data, int32_t delay_ms,
                       const webrtc::Location& posted_from = webrtc::Location::Current());
// Removes the engine's pending messages with `id` and releases their records.
void ClearEngineMessages(uint32_t id);

// An adapter the manager met for the first time (MSG_NEW_ADAPTER); `force` when it came
// with a type of its own.
class NewAdapterMessageData : public rtc::MessageData {
 public:
  NewAdapterMessageData(std::string guid, bool force) : guid(std::move(guid)), force(force) {}
  std::string getGuid() const { return guid; }
  std::string guid;
  bool force = false;
};

}  // namespace brevanto

#endif  // WEBRTC_ENGINE_MESSAGE_POSTER_H_
