#ifndef WEBRTC_SESSION_HISTORY_STORE_H_
#define WEBRTC_SESSION_HISTORY_STORE_H_

// What the session statistics write to and read back from the usage database: each session's
// row and its streaming row, and the stored rows for the history report. The usage database
// implements it and hands its lookup down when it is made.

#include <memory>
#include <vector>

#include "base/store_lookup.h"
#include "webrtc/session_records.h"

namespace brevanto {

class SessionHistoryStore : public StoreLookup<SessionHistoryStore> {
 public:
  virtual ~SessionHistoryStore() = default;
  // Writes the session's row and its streaming row in one transaction.
  virtual void writeSessionRows(std::unique_ptr<msgSessionData> session,
                                std::unique_ptr<msgOverallStreamingData> streaming) = 0;
  // The summary row first, if any, then every session row.
  virtual std::vector<msgSessionData> getSessionInfo(bool refresh) = 0;
  virtual std::vector<msgOverallStreamingData> getOverallStreamingInfo(bool refresh) = 0;
};

}  // namespace brevanto

#endif  // WEBRTC_SESSION_HISTORY_STORE_H_
