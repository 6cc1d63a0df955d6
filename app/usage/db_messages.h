#ifndef APP_USAGE_DB_MESSAGES_H_
#define APP_USAGE_DB_MESSAGES_H_

// The records that the usage database's writer messages carry. The poster allocates one;
// the writer thread owns it from the post on and deletes it after the message ran.

#include <json/value.h>

#include <cstdint>

#include "app/usage/brevanto_db.h"
#include "rtc_base/thread.h"

namespace brevanto {

// MSG_ADD_SPEEDTEST_RESULT: a finished speed test and when it was handed in (seconds since
// 1970).
class BrevantoDb::msgSpeedtestResultData : public rtc::MessageData {
 public:
  msgSpeedtestResultData(const Json::Value& result, int64_t completion_time)
      : result(result), completion_time(completion_time) {}
  Json::Value result;
  int64_t completion_time;
};

// The record of `msg` as the type its id carries; null when it has none of that type.
template <class Record>
Record* MessageRecord(rtc::Message* msg) {
  return dynamic_cast<Record*>(msg->pdata);
}

}  // namespace brevanto

#endif  // APP_USAGE_DB_MESSAGES_H_
