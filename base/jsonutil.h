#ifndef BASE_JSONUTIL_H_
#define BASE_JSONUTIL_H_

#include <json/value.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace Json {

// Deep-merges the object `src` into `dst`. Nothing happens unless `src` is an object; a null
// `dst` first becomes an empty object, any other non-object `dst` is left alone. Object
// members merge recursively; every other member (arrays included) replaces the old one.
void merge(Value& dst, const Value& src);

// Appends each element of `src` that `dst` does not hold yet. Nothing unless both are
// arrays; an element repeated in `src` is added once.
void array_merge(Value& dst, const Value& src);

// Removes from `dst` every element equal to an element of `src`, keeping the order of the
// rest. Nothing unless both are arrays.
void array_remove_matches(Value& dst, const Value& src);

// True when `value` is an object whose member `key` is a non-empty array.
bool has_nonempty_array_at_key(const char* key, const Value& value);
bool has_nonempty_array_at_key(const std::string& key, const Value& value);

}  // namespace Json

namespace brevanto {

// What JSON from outside the engine (commands, settings files, service responses, peer
// messages) may cost to parse.
struct JsonParseLimits {
  // Deepest nesting of arrays and objects; a lone scalar has depth 0, [1] depth 1.
  int max_depth = 64;
  // Most values: every array, object, member name and scalar counts one. 0: no limit.
  size_t max_values = 0;
};

enum class JsonParseResult {
  kOk,
  kSyntaxError,
  kTooDeep,
  kTooManyValues,
};

// Parses `text` with the library's lenient reader (comments allowed and dropped) within
// `limits`. Nesting and size are checked by a scan over the bytes before anything is
// built, so refused text costs no memory; nothing throws. On failure `out` is null and
// `error` (when given) holds a short reason with the position, never a piece of the text.
JsonParseResult ParseJsonBounded(std::string_view text, const JsonParseLimits& limits, Json::Value* out,
                                 std::string* error = nullptr);

// At most `max_bytes` of `text` for a log line: printable ASCII as it is, backslash and
// double quote escaped, every other byte as \xNN, and "..." when the text was longer.
std::string LogSafePrefix(std::string_view text, size_t max_bytes = 64);
// What a log line shows of a document from outside (a list of rules, a settings object),
// so that the line, escaped, stays within a few hundred bytes.
inline constexpr size_t kLoggedDocumentBytes = 200;

// `value` as compact JSON text: no white space between tokens, no line end.
std::string CompactJsonText(const Json::Value& value);

// The same text followed by a line feed, as jsoncpp's fast writer makes it: members in key
// order, characters beyond ASCII as \u escapes.
std::string CompactJsonLine(const Json::Value& value);

}  // namespace brevanto

#endif  // BASE_JSONUTIL_H_
