#ifndef APP_USAGE_DB_MESSAGES_H_
#define APP_USAGE_DB_MESSAGES_H_

// The records that the usage database's writer messages carry. The poster allocates one;
// the writer thread owns it from the post on and deletes it after the message ran.

#include <json/value.h>

#include <cstdint>
#include <string>

#include "app/usage/brevanto_db.h"
#include "rtc_base/thread.h"

namespace brevanto {

// `value` as Json::Value::toStyledString prints it, with the library's writer built once per
// thread instead of once per call (which costs most of the time).
std::string StyledJsonText(const Json::Value& value);

// MSG_ADD_SPEEDTEST_RESULT: a finished speed test, as the JSON library's styled text, and
// when it was handed in (seconds since 1970). The text is made by the poster: it costs as
// much as the insert, and the writer is the one thread that all writes share.
class BrevantoDb::msgSpeedtestResultData : public rtc::MessageData {
 public:
  msgSpeedtestResultData(const Json::Value& result, int64_t completion_time)
      : result(StyledJsonText(result)), completion_time(completion_time) {}
  std::string result;
  int64_t completion_time;
};

// The record of `msg` as the type its id carries; null when it has none of that type.
template <class Record>
Record* MessageRecord(rtc::Message* msg) {
  return dynamic_cast<Record*>(msg->pdata);
}

}  // namespace brevanto

#endif  // APP_USAGE_DB_MESSAGES_H_
