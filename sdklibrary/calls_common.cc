#include "sdklibrary/calls_common.h"

namespace brevantosdk {
namespace {

void SetLibraryError(BrevantoSDK_BaseResult& result, BrevantoSDK_ErrorType type) {
  setResultError(result, type, BrevantoSDK_ErrorType_toString(type));
}

}  // namespace

std::string utf8Prefix(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t size = max_bytes;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xc0) == 0x80) --size;
  return text.substr(0, size);
}

void setResultError(BrevantoSDK_BaseResult& result, int32_t type, const std::string& message) {
  result.error = type != 0;
  result.errorType = static_cast<BrevantoSDK_ErrorType>(type);
  copyText(result.errorMessage, message);
}

void noWebsocketImplementation(BrevantoSDK_BaseResult& result) {
  SetLibraryError(result, BrevantoSDK_ErrorType_SdkError);
}

void asyncMode(BrevantoSDK_BaseResult& result) {
  SetLibraryError(result, BrevantoSDK_ErrorType_AsyncCall);
  result.error = false;
}

void invalidArgument(BrevantoSDK_BaseResult& result) {
  SetLibraryError(result, BrevantoSDK_ErrorType_InvalidArgument);
}

void callbackRequired(BrevantoSDK_BaseResult& result) {
  SetLibraryError(result, BrevantoSDK_ErrorType_CallbackRequired);
}

void platformNotSupported(BrevantoSDK_BaseResult& result) {
  SetLibraryError(result, BrevantoSDK_ErrorType_PlatformNotSupported);
}

void synchronousCalledFromAsynchronousCallback(BrevantoSDK_BaseResult& result) {
  SetLibraryError(result, BrevantoSDK_ErrorType_SyncFromCallback);
}

}  // namespace brevantosdk
