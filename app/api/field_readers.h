#ifndef APP_API_FIELD_READERS_H_
#define APP_API_FIELD_READERS_H_

// Reading the payload of a local API command. A command is the JSON array [name, payload,
// optional sender]; each field of the payload is read by key over a default that the
// command chooses. A payload that is missing or not an object, a missing member, and a
// member whose value cannot be read as the field's type all leave the default in place,
// so a malformed command still goes ahead with defaults. The readers never throw and
// never log: fields may hold passwords, tokens and keys.

#include <cstdint>
#include <string>

#include <json/value.h>

namespace brevanto {

// Element 1 of `command`; null when the command has none (or is not an array).
const Json::Value& CommandPayload(const Json::Value& command);

// True when `payload` is an object with a member `key` (of any value, null included).
bool HasField(const Json::Value& payload, const char* key);

// A string as it is; true and false as "true" and "false"; a number as its decimal text
// when it is integral and fits a signed or an unsigned 32-bit integer, else in "%g" form.
// Null, arrays and objects keep the default.
std::string ReadTextField(const Json::Value& payload, const char* key, const std::string& fallback = std::string());

// true or false; a number as non-zero, null as false; the strings "true" and "false"
// exactly. Other strings, arrays and objects keep the default.
bool ReadBoolField(const Json::Value& payload, const char* key, bool fallback = false);

// A number with its fraction cut off, true and false as 1 and 0, null as 0, or the decimal
// number at the start of a string (0 when there is none; what follows it is ignored). A
// value outside the field's range, an array or an object keeps the default; for the
// unsigned field so does every negative number.
int32_t ReadIntField(const Json::Value& payload, const char* key, int32_t fallback = 0);
uint32_t ReadUIntField(const Json::Value& payload, const char* key, uint32_t fallback = 0);

// A number, true and false as 1 and 0, null as 0, or the number at the start of a string
// (0 when there is none). Arrays, objects and values that are not finite keep the default.
double ReadRealField(const Json::Value& payload, const char* key, double fallback = 0.0);

// The member as it is, null included.
Json::Value ReadJsonField(const Json::Value& payload, const char* key, const Json::Value& fallback = Json::Value());

// The same two, taking the value out of the command rather than copying it: for payloads
// and lists that the engine keeps (a command may carry a list of many thousand entries).
// The command is left with null in their place.
Json::Value TakeCommandPayload(Json::Value& command);
Json::Value TakeJsonField(Json::Value& payload, const char* key, const Json::Value& fallback = Json::Value());

}  // namespace brevanto

#endif  // APP_API_FIELD_READERS_H_
