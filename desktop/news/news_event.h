#ifndef DESKTOP_NEWS_NEWS_EVENT_H_
#define DESKTOP_NEWS_NEWS_EVENT_H_

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>

namespace brevanto::desktop {

// The message of one news item. Plain value; any thread.
struct NewsMessage {
  std::string title;
  std::string subtitle;
  bool showLocalNotification = false;
  std::string level;
  std::string linkURL;
  std::string linkText;
  std::string contentTag;

  bool operator==(const NewsMessage&) const = default;

  // The server form: "title", "subtitle", "show_local_notification", "level", "link_url",
  // "link_text", "content_tag". A missing member, or one of another type, takes the field's
  // default; anything but an object gives the defaults.
  static NewsMessage fromServer(const Json::Value& object);
  // The keyed form: every field under its own name.
  Json::Value encodeKeyed() const;
  // Strict: every field present with its type, else nullopt.
  static std::optional<NewsMessage> decodeKeyed(const Json::Value& object);
};

// One item of the news feed. Plain value; any thread.
struct NewsEvent {
  int64_t id = 0;
  // "yyyy-MM-dd'T'HH:mm:ss.SSSZ" (news_date.h); empty: show at once.
  std::string startDate;
  std::string type;
  std::string topic;
  bool expires = false;
  double expireDate = 0;
  NewsMessage message;

  bool operator==(const NewsEvent&) const = default;

  // The server form: "id", "start_date", "type", "topic", "expires", "expire_date",
  // "message" (an object), each with the field's default when missing or of another type.
  static NewsEvent fromServer(const Json::Value& object);
  // The keyed form: every field under its own name, the message in its keyed form.
  Json::Value encodeKeyed() const;
  // Strict: every field present with its type, else nullopt.
  static std::optional<NewsEvent> decodeKeyed(const Json::Value& object);
};

// Members of a JSON object by key, without inserting: null when `object` is no object or
// has no such member.
const Json::Value* JsonMember(const Json::Value& object, const char* key);

}  // namespace brevanto::desktop

#endif  // DESKTOP_NEWS_NEWS_EVENT_H_
