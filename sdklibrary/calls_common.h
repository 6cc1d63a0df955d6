#ifndef SDKLIBRARY_CALLS_COMMON_H_
#define SDKLIBRARY_CALLS_COMMON_H_

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "sdklibrary/types.h"

// What every call of the client object shares: the error setters of a record's head and the
// options of the request and reply wrapper.
namespace brevantosdk {

// The text held in a fixed text field, up to its terminator (or its end, should one be missing).
template <size_t N>
std::string fieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// Copies `text` into a fixed text field, cut to the field's size less one byte, terminated.
template <size_t N>
void copyText(char (&field)[N], const std::string& text) {
  std::snprintf(field, N, "%s", text.c_str());
}

// At most `max_bytes` of `text`, cut back so that no UTF-8 character is split.
std::string utf8Prefix(const std::string& text, size_t max_bytes);

// True when any of the texts is missing; such a call is refused before anything is sent.
inline bool anyNull(std::initializer_list<const char*> texts) {
  for (const char* text : texts) {
    if (text == nullptr) return true;
  }
  return false;
}

// True for a list pointer that is null while the count says it holds entries.
inline bool missingList(uint32_t count, const void* list) { return count != 0 && list == nullptr; }

// `error` becomes (type != 0); the message is cut to 199 bytes.
void setResultError(BrevantoSDK_BaseResult& result, int32_t type, const std::string& message);
void noWebsocketImplementation(BrevantoSDK_BaseResult& result);  // 3840
void asyncMode(BrevantoSDK_BaseResult& result);                  // 3584, not a failure
void invalidArgument(BrevantoSDK_BaseResult& result);            // 3842
void callbackRequired(BrevantoSDK_BaseResult& result);           // 3843
void platformNotSupported(BrevantoSDK_BaseResult& result);       // 3844
void synchronousCalledFromAsynchronousCallback(BrevantoSDK_BaseResult& result);  // 3846

struct wsWrapperOptions {
  bool async = false;         // the caller gave a callback
  bool subscription = false;  // a callback answering true stays registered
  std::string settingName;    // a "report_settings_error" for this setting fails the call
};

struct wsSubscriptionOptions : wsWrapperOptions {
  explicit wsSubscriptionOptions(bool async, std::string setting_name = std::string())
      : wsWrapperOptions{async, true, std::move(setting_name)} {}
};

struct wsNonsubscriptionOptions : wsWrapperOptions {
  explicit wsNonsubscriptionOptions(bool async, std::string setting_name = std::string())
      : wsWrapperOptions{async, false, std::move(setting_name)} {}
};

}  // namespace brevantosdk

#endif  // SDKLIBRARY_CALLS_COMMON_H_
