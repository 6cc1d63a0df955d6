#ifndef APP_USAGE_SESSION_REPORT_SOURCE_H_
#define APP_USAGE_SESSION_REPORT_SOURCE_H_

// What the disconnect-event report reads of the usage database: the finished sessions above
// a watermark. The usage database implements it; tests hand in a list of sessions.

#include <json/value.h>

#include <cstdint>

namespace brevanto {

// A batch of disconnect events ready to send.
struct DisconnectReportBatch {
  // The entries without their "id", oldest first.
  Json::Value events{Json::arrayValue};
  // The highest "id" of all entries given, dropped ones included; 0 when there were none.
  uint64_t max_id = 0;
  // Entries left out because they ended more than the age cap ago.
  uint64_t dropped = 0;
};

class SessionReportSource {
 public:
  virtual ~SessionReportSource() = default;
  // The highest session id; 0 when there is none.
  virtual uint64_t getMostRecentSessionId() = 0;
  // The reportable sessions with an id above `watermark`, oldest first, at most `limit`, each
  // {"id", "sessionUUID", "disconnectReason", "extendedDisconnectReason", "sessionStart",
  // "sessionEnd", "server", "tunnel_type"}; an empty array when none.
  virtual Json::Value getDisconnectReportsSince(uint64_t watermark, uint32_t limit) = 0;
  // The batch of `entries`: each without its "id"; an entry whose later of "sessionStart"
  // and "sessionEnd" lies before `now` and more than `max_age` seconds before it is dropped
  // and counted.
  virtual DisconnectReportBatch prepareDisconnectReportBatch(const Json::Value& entries, int64_t now,
                                                             int64_t max_age);
};

}  // namespace brevanto

#endif  // APP_USAGE_SESSION_REPORT_SOURCE_H_
