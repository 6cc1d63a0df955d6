#ifndef APP_USAGE_DB_MESSAGES_H_
#define APP_USAGE_DB_MESSAGES_H_

// The records that the usage database's writer messages carry. The poster allocates one;
// the writer thread owns it from the post on and deletes it after the message ran.

#include <json/value.h>

#include <cstdint>
#include <string>
#include <utility>

#include "app/usage/brevanto_db.h"
#include "rtc_base/thread.h"

namespace brevanto {

// `value` as the library's styled writer prints it: indented by three spaces, short arrays on
// one line, a line feed at the end. One writer per thread.
std::string StyledJsonText(const Json::Value& value);

// MSG_SET_LIMIT, MSG_SET_DAILY_LIMIT and MSG_ADD_DAILY_BOOST: the adapter, the monthly or
// daily limit in bytes or the signed boost (its bits), and the reset day (MSG_SET_LIMIT).
class BrevantoDb::msgUsageLimitData : public rtc::MessageData {
 public:
  msgUsageLimitData(std::string guid, uint64_t value, int32_t reset_day)
      : guid(std::move(guid)), value(value), reset_day(reset_day) {}
  std::string guid;
  uint64_t value;
  int32_t reset_day;
};

// The adapter messages that name an adapter, with the adapter type for
// MSG_ADAPTER_TYPE_UPDATE (0 otherwise).
class BrevantoDb::msgAdapterGuidData : public rtc::MessageData {
 public:
  explicit msgAdapterGuidData(std::string guid, uint32_t value = 0) : guid(std::move(guid)), value(value) {}
  std::string guid;
  uint32_t value;
};

// MSG_UPDATE_USAGE: bytes the adapter used.
class BrevantoDb::msgUsageUpdateData : public rtc::MessageData {
 public:
  msgUsageUpdateData(std::string guid, uint64_t bytes) : guid(std::move(guid)), bytes(bytes) {}
  std::string guid;
  uint64_t bytes;
};

// MSG_SET_DISCONNECT_REASON: the session (empty: the newest) and why it ended.
class BrevantoDb::msgDisconnectReasonData : public rtc::MessageData {
 public:
  msgDisconnectReasonData(std::string uuid, std::string reason, std::string extended_reason)
      : uuid(std::move(uuid)), reason(std::move(reason)), extended_reason(std::move(extended_reason)) {}
  std::string uuid;
  std::string reason;
  std::string extended_reason;
};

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
