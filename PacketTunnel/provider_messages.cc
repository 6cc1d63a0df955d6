// The application's messages to the provider: the two log commands it handles itself, and
// everything else, which goes to the engine.
#include <cmath>
#include <memory>

#include <json/json.h>

#include "PacketTunnel/packet_tunnel_provider.h"
#include "PacketTunnel/utilities.h"
#include "base/string_utils.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

constexpr char kProviderCommandKey[] = "commandMessage";
constexpr char kProviderContainerLogs[] = "containerGeneratedLogs";
constexpr char kGetSystemExtensionLogs[] = "getSystemExtensionLogs";

// Reads `text` as a JSON object; null when it is not one.
Json::Value ParseObject(const std::string& text) {
  // Syntax errors and well-formed text that is not an object give the same null value. The
  // parser's error text is not passed on, so callers can test only isObject().
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors) || !value.isObject()) {
    return Json::Value();
  }
  return value;
}

}  // namespace

// Bytes that are not UTF-8 are answered with nullopt before any parsing. A log command is handled
// here only when env_.utilities is set and its fields fit; otherwise it goes on to the end like a
// message of another kind.
void PacketTunnelProvider::handleAppMessage(const std::string& bytes, ReplyCompletion completion) {
  if (!isUtf8(bytes)) {
    if (completion) completion(std::nullopt);
    return;
  }
  const Json::Value object = ParseObject(bytes);
  // The lookup is skipped for a null value, and a missing key reads as null, so in both cases
  // isString() below is false.
  const Json::Value& command = object.isObject() ? object[kProviderCommandKey] : object;
  if (command.isString() && env_.utilities) {
    Utilities* utilities = env_.utilities;
    if (command.asString() == kProviderContainerLogs) {
      const Json::Value& email = object["email"];
      const Json::Value& message = object["message"];
      const Json::Value& base64 = object["base64String"];
      if (email.isString() && message.isString() && base64.isString()) {
        // Capturing by reference works because runSerially returns only after the job has run,
        // while object and its strings are still alive.
        utilities->runSerially([&] {
          utilities->writeContainerZipToDisk(base64.asString(), email.asString(), message.asString());
        });
        return;
      }
    } else if (command.asString() == kGetSystemExtensionLogs) {
      // This job can outlive the call, so it owns the completion and captures nothing by
      // reference. The completion is moved from here on, which is why the branch must return
      // instead of falling through.
      utilities->post([utilities, completion = std::move(completion)] {
        const std::optional<std::string> inner = utilities->collectExtensionLogs();
        if (!completion) return;
        if (!inner) {
          completion(std::nullopt);
          return;
        }
        Json::Value outer(Json::objectValue);
        outer[kProviderCommandKey] = Utilities::kSystemExtensionLogs;
        // The inner text is itself JSON with a Base64 archive in it, so the receiver has to decode
        // twice to reach the zip.
        outer["logs"] = Base64Encode(*inner);
        outer["timestamp"] = static_cast<Json::Int64>(std::floor(
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()));
        Json::StreamWriterBuilder compact;
        compact["indentation"] = "";
        completion(Json::writeString(compact, outer));
      });
      return;
    }
  }
  if (!completion) return;
  completion(env_.handleCallBackResponse ? env_.handleCallBackResponse(bytes) : std::nullopt);
}

}  // namespace brevanto
