#ifndef NET_BASE_STREAMING_HISTORY_STORE_H_
#define NET_BASE_STREAMING_HISTORY_STORE_H_

// What the streaming statistics keep of ended streams in the usage database: the stored rows
// of the last day, written at each flush and read again at start. The usage database
// implements it and hands its lookup down when it is made.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/store_lookup.h"
#include "net/base/streaming_records.h"

namespace brevanto {

class StreamingHistoryStore : public StoreLookup<StreamingHistoryStore> {
 public:
  virtual ~StreamingHistoryStore() = default;
  // In one transaction: deletes the rows of streams that started before `cutoff` (none when
  // `cutoff` is 0), then adds `records`.
  virtual void replaceOldStreamingRows(uint64_t cutoff, std::unique_ptr<msgListStreamingData> records) = 0;
  // A cutoff of 0 deletes every row, any other the rows of streams that started before it.
  virtual void clearStreamingInfo(uint64_t cutoff) = 0;
  // The stored rows.
  virtual std::vector<msgStreamingData> getStreamingInfo(bool refresh) = 0;
};

}  // namespace brevanto

#endif  // NET_BASE_STREAMING_HISTORY_STORE_H_
