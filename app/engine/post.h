#ifndef APP_ENGINE_POST_H_
#define APP_ENGINE_POST_H_

// Handing work to the engine from any thread: an engine message (base/message_ids.h) with
// at most one record (engine/message_data.h), now or after a delay. The record belongs to
// the message from then on; a message posted while no engine runs is dropped with its
// record.

#include <cstdint>
#include <memory>

#include "rtc_base/location.h"
#include "rtc_base/thread.h"

namespace brevanto {

// Where an engine message comes from, carried in rtc::Message::origin. Setting messages
// from the local API go through the settings lock-down check; the engine's own (default
// settings, for one) are let through.
enum MessageOrigin : uint32_t {
  kMessageOriginEngine = 0,
  kMessageOriginLocalApi = 1,
};

// Posts to the engine on "main"; a delay of 0 or less queues it behind what is queued now.
void PostToMain(uint32_t id, std::unique_ptr<rtc::MessageData> data = nullptr, int32_t delay_ms = 0,
                const webrtc::Location& posted_from = webrtc::Location::Current());

// The local API's posting helper: the same, marking the message as coming from the API.
void PostToMainFromApi(uint32_t id, std::unique_ptr<rtc::MessageData> data = nullptr, int32_t delay_ms = 0,
                       const webrtc::Location& posted_from = webrtc::Location::Current());

// Removes the engine's pending messages with `id` from "main" and releases their records.
void ClearFromMain(uint32_t id);

}  // namespace brevanto

#endif  // APP_ENGINE_POST_H_
