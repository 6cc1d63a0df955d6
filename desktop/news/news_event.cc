/*
 * Translates news events and their messages between JSON and structs, in two forms. The server's
 * form has snake_case names and is read leniently: a missing or mistyped member becomes an empty
 * text, false or 0. The keyed form has camelCase names, is written by encodeKeyed and is read back
 * all or nothing by decodeKeyed. An event delegates its nested message to the matching NewsMessage
 * function, and member lookups go through JsonMember, which also copes with values that are not
 * objects.
 */
#include "desktop/news/news_event.h"

#include <cstring>

namespace brevanto::desktop {
namespace {

// A JSON null or a number counts as no text, so callers cannot tell it from an empty string.
std::string TextOf(const Json::Value& object, const char* key) {
  const Json::Value* value = JsonMember(object, key);
  return value && value->isString() ? value->asString() : std::string();
}

bool BoolOf(const Json::Value& object, const char* key) {
  const Json::Value* value = JsonMember(object, key);
  return value && value->isBool() && value->asBool();
}

// A whole number within 64 bits (jsoncpp also counts 42.0 so).
int64_t IntegerOf(const Json::Value& object, const char* key) {
  const Json::Value* value = JsonMember(object, key);
  return value && !value->isBool() && value->isInt64() ? value->asInt64() : 0;
}

// JSON true is excluded explicitly, so it reads as 0 and not as 1.
double NumberOf(const Json::Value& object, const char* key) {
  const Json::Value* value = JsonMember(object, key);
  return value && !value->isBool() && value->isNumeric() ? value->asDouble() : 0;
}

// Strict readers of the keyed form: false when the member is missing or of another type.
bool ReadText(const Json::Value& object, const char* key, std::string* out) {
  const Json::Value* value = JsonMember(object, key);
  if (!value || !value->isString()) return false;
  *out = value->asString();
  return true;
}

bool ReadBool(const Json::Value& object, const char* key, bool* out) {
  const Json::Value* value = JsonMember(object, key);
  if (!value || !value->isBool()) return false;
  *out = value->asBool();
  return true;
}

}  // namespace

// The type test comes first because jsoncpp's find does not accept arrays, texts or numbers. The
// pointer refers into the object, so it is valid only while that object lives unchanged. A member
// holding JSON null is found and gives a non-null pointer; the callers' type tests deal with it.
const Json::Value* JsonMember(const Json::Value& object, const char* key) {
  return object.isObject() ? object.find(key, key + std::strlen(key)) : nullptr;
}

// Never fails: an empty object gives a message of empty texts with showLocalNotification false.
NewsMessage NewsMessage::fromServer(const Json::Value& object) {
  NewsMessage message;
  message.title = TextOf(object, "title");
  message.subtitle = TextOf(object, "subtitle");
  message.showLocalNotification = BoolOf(object, "show_local_notification");
  message.level = TextOf(object, "level");
  message.linkURL = TextOf(object, "link_url");
  message.linkText = TextOf(object, "link_text");
  message.contentTag = TextOf(object, "content_tag");
  return message;
}

// These names must match those in decodeKeyed, which requires each of them; renaming one here
// makes stored messages unreadable.
Json::Value NewsMessage::encodeKeyed() const {
  Json::Value object(Json::objectValue);
  object["title"] = title;
  object["subtitle"] = subtitle;
  object["showLocalNotification"] = showLocalNotification;
  object["level"] = level;
  object["linkURL"] = linkURL;
  object["linkText"] = linkText;
  object["contentTag"] = contentTag;
  return object;
}

std::optional<NewsMessage> NewsMessage::decodeKeyed(const Json::Value& object) {
  NewsMessage message;
  // The first member that fails ends the chain; the partly filled message is then dropped.
  if (!ReadText(object, "title", &message.title) || !ReadText(object, "subtitle", &message.subtitle) ||
      !ReadBool(object, "showLocalNotification", &message.showLocalNotification) ||
      !ReadText(object, "level", &message.level) || !ReadText(object, "linkURL", &message.linkURL) ||
      !ReadText(object, "linkText", &message.linkText) || !ReadText(object, "contentTag", &message.contentTag)) {
    return std::nullopt;
  }
  return message;
}

// An event without an id gets 0, and one without expire_date gets 0 as its expiry.
NewsEvent NewsEvent::fromServer(const Json::Value& object) {
  NewsEvent event;
  event.id = IntegerOf(object, "id");
  event.startDate = TextOf(object, "start_date");
  event.type = TextOf(object, "type");
  event.topic = TextOf(object, "topic");
  event.expires = BoolOf(object, "expires");
  event.expireDate = NumberOf(object, "expire_date");
  const Json::Value* message = JsonMember(object, "message");
  // A missing message is read from an empty object, so the event still carries a message with
  // default values.
  event.message = NewsMessage::fromServer(message ? *message : Json::Value(Json::objectValue));
  return event;
}

Json::Value NewsEvent::encodeKeyed() const {
  Json::Value object(Json::objectValue);
  // The cast names jsoncpp's own 64-bit type; where int64_t is a different type, the choice of
  // Json::Value constructor would be ambiguous.
  object["id"] = Json::Int64(id);
  object["startDate"] = startDate;
  object["type"] = type;
  object["topic"] = topic;
  object["expires"] = expires;
  object["expireDate"] = expireDate;
  // Gaps in the server's data were already filled with defaults, so an event read by fromServer is
  // written with all the members that decodeKeyed wants.
  object["message"] = message.encodeKeyed();
  return object;
}

std::optional<NewsEvent> NewsEvent::decodeKeyed(const Json::Value& object) {
  NewsEvent event;
  const Json::Value* id = JsonMember(object, "id");
  const Json::Value* expireDate = JsonMember(object, "expireDate");
  const Json::Value* message = JsonMember(object, "message");
  // The pointers are tested before they are used further down. For the message only its presence
  // matters here: one that is not an object fails in NewsMessage::decodeKeyed, where the first
  // text cannot be read.
  if (!id || id->isBool() || !id->isInt64() || !expireDate || expireDate->isBool() || !expireDate->isNumeric() ||
      !message || !ReadText(object, "startDate", &event.startDate) || !ReadText(object, "type", &event.type) ||
      !ReadText(object, "topic", &event.topic) || !ReadBool(object, "expires", &event.expires)) {
    return std::nullopt;
  }
  std::optional<NewsMessage> decoded = NewsMessage::decodeKeyed(*message);
  // One bad member in the message rejects the whole event.
  if (!decoded) return std::nullopt;
  event.id = id->asInt64();
  event.expireDate = expireDate->asDouble();
  event.message = std::move(*decoded);
  return event;
}

}  // namespace brevanto::desktop
