#ifndef CLIENTSDK_WIREFORMAT_DAEMON_JSON_CODING_H_
#define CLIENTSDK_WIREFORMAT_DAEMON_JSON_CODING_H_

#include <json/value.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Wire helpers shared by the client's event handling: the one JSON reader of engine texts and
// three pure helpers over parsed values. None of them reports an error or logs; bad input
// gives nothing, an empty text or empty lists, and the caller decides whether that is worth
// a log line. Any thread.
namespace brevanto::client::DaemonJSON {

// Parses one JSON text as the engine sends it: a top-level value of any kind is allowed,
// nothing but white space may follow it, and nesting deeper than the reader's limit (1000) is
// refused. Nothing when the text is not JSON.
std::optional<Json::Value> parse(std::string_view bytes);

// Any scalar as text: a string unchanged, true/false as "true"/"false", a whole number as its
// digits (also when it arrived as a real such as 1e3), any other number in its shortest
// round-trip form ("2.5"). Absent, null, arrays, objects and strings that are not UTF-8 give
// the empty text.
std::string coercedString(const Json::Value* value);

// The directory event's server list as {"dedicated": [...], "public": [...]}: each element
// gives country-city-num (members through coercedString; "--" for an element that is not an
// object), filed as dedicated when the name contains "private". Anything but an array counts
// as an empty list.
Json::Value parseDirectory(const Json::Value& elements);

// The event elements of one reply text: the elements of a top-level array in order, or the
// member values of a top-level object; an empty list for anything else and for text that is
// not JSON.
std::vector<Json::Value> eventElements(std::string_view bytes);

}  // namespace brevanto::client::DaemonJSON

#endif  // CLIENTSDK_WIREFORMAT_DAEMON_JSON_CODING_H_
