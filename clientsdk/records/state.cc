#include "clientsdk/records/state.h"

#include "clientsdk/WireFormat/typed_reads.h"
#include "clientsdk/records/websocket_message_handler.h"

namespace brevanto::client {
namespace {

constexpr char kMaj[] = "maj";
constexpr char kMin[] = "min";
constexpr char kBug[] = "bug";
constexpr char kBuild[] = "build";

constexpr char kErrorCode[] = "type";
constexpr char kErrorMessage[] = "msg";

}  // namespace

Json::Value encodeKeyed(const Version& version) {
  Json::Value value(Json::objectValue);
  value[kMaj] = Json::Int64(version.maj);
  value[kMin] = Json::Int64(version.min);
  value[kBug] = Json::Int64(version.bug);
  value[kBuild] = Json::Int64(version.build);
  return value;
}

bool decodeKeyed(const Json::Value& value, Version* version, DecodingError* error) {
  KeyedDecoder decoder(value);
  // Braced initialisers run in order, so the first missing member is the one reported.
  const Version decoded{decoder.wholeNumber(kMaj), decoder.wholeNumber(kMin), decoder.wholeNumber(kBug),
                        decoder.wholeNumber(kBuild)};
  if (!decoder.finish(error)) return false;
  *version = decoded;
  return true;
}

std::optional<State> WebsocketMessageHandler::parseState(const Json::Value& message) const {
  constexpr char kState[] = "state";
  if (!hasKey(message, kState)) return std::nullopt;
  return fromRawValue<State>(readWholeNumber(message, kState).value_or(0));
}

Version WebsocketMessageHandler::parseVersion(const Json::Value& message) const {
  Version version;
  version.maj = readWholeNumber(message, kMaj).value_or(version.maj);
  version.min = readWholeNumber(message, kMin).value_or(version.min);
  version.bug = readWholeNumber(message, kBug).value_or(version.bug);
  version.build = readWholeNumber(message, kBuild).value_or(version.build);
  return version;
}

ErrorType WebsocketMessageHandler::parseError(const Json::Value& message) const {
  // Only the codes of a failed request count here; success and the newer codes read as none.
  const std::optional<int64_t> code = readWholeNumber(message, kErrorCode);
  const bool failure = code && *code >= 1 && *code <= 7;
  return ErrorType{failure ? fromRawValue<BrevantoErrorType>(*code) : BrevantoErrorType::none,
                   readText(message, kErrorMessage).value_or(std::string())};
}

std::pair<ErrorType, std::string> WebsocketMessageHandler::parseAccountResults(const Json::Value& message) const {
  std::string text = readText(message, kErrorMessage).value_or(std::string());
  const std::optional<int64_t> code = readWholeNumber(message, kErrorCode);
  const std::optional<BrevantoErrorType> errorType = code ? fromRawValue<BrevantoErrorType>(*code) : std::nullopt;
  return {ErrorType{errorType.value_or(BrevantoErrorType::none), text}, text};
}

// The sign-in code event carries its error in the same members as the error events.
ActivationCode ActivationCode::fromJson(const Json::Value& json) {
  ActivationCode activation;
  activation.code = readText(json, "activation_code").value_or(activation.code);
  activation.url = readText(json, "activation_url").value_or(activation.url);
  const std::optional<int64_t> code = readWholeNumber(json, kErrorCode);
  activation.error.errorType = code ? fromRawValue<BrevantoErrorType>(*code) : std::nullopt;
  activation.error.message = readText(json, kErrorMessage);
  return activation;
}

}  // namespace brevanto::client
