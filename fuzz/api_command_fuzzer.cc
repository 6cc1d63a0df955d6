// Commands from local programs on the API's WebSocket: the engine's JSON reader within the
// command limits, then the field readers every command handler uses on its payload. The
// dispatch and the handlers belong to the engine and its monitor, which this build does not
// link.

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "app/api/field_readers.h"
#include "app/api/websocket_event_protocol.h"
#include "base/jsonutil.h"

namespace {

volatile uint64_t sink = 0;

// Fields that commands read, under every reader.
constexpr const char* kFields[] = {"network", "enable", "username", "guid", "upload", "enabled", "download",
                                   "uuid", "type", "tunfd", "title", "priority", "merge", "language", "ifname", ""};

void ReadCommand(Json::Value command) {
  const Json::Value& payload = brevanto::CommandPayload(command);
  for (const char* field : kFields) {
    sink = sink + brevanto::HasField(payload, field) + brevanto::ReadTextField(payload, field, "x").size() +
           brevanto::ReadBoolField(payload, field) + static_cast<uint64_t>(brevanto::ReadIntField(payload, field)) +
           brevanto::ReadUIntField(payload, field) + (brevanto::ReadRealField(payload, field) > 0.0) +
           brevanto::ReadJsonField(payload, field).size();
  }
  Json::Value taken = brevanto::TakeCommandPayload(command);
  sink = sink + brevanto::TakeJsonField(taken, "network").size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using brevanto::WebsocketEventProtocol;
  const brevanto::JsonParseLimits limits{WebsocketEventProtocol::kMaxCommandDepth,
                                         WebsocketEventProtocol::kMaxCommandValues};
  Json::Value command;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (brevanto::ParseJsonBounded(text, limits, &command) != brevanto::JsonParseResult::kOk) return 0;
  ReadCommand(std::move(command));
  return 0;
}
