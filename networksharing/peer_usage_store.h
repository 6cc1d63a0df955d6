#ifndef NETWORKSHARING_PEER_USAGE_STORE_H_
#define NETWORKSHARING_PEER_USAGE_STORE_H_

// What the sharing controller reads and forgets of the usage database: the sharing peers'
// stored usage. The usage database implements it and hands its lookup down when it is made.

#include <json/value.h>

#include <string>

#include "base/store_lookup.h"
#include "rtc_base/thread.h"

namespace brevanto {

class PeerUsageStore : public StoreLookup<PeerUsageStore> {
 public:
  virtual ~PeerUsageStore() = default;
  // The store's own thread, where its queries run off the engine's.
  virtual rtc::Thread* thread() = 0;
  // Forgets the adapters of the sharing peer `peer_uuid` and their usage.
  virtual void removePeerUsageData(const std::string& peer_uuid) = 0;
  // {"peer_as_host": {"today", "week", "month", "total"}}: bytes the peer's host adapters
  // used today and over the last 7 and 30 days and in all.
  virtual Json::Value getPeerUsageData(const std::string& peer_uuid) = 0;
};

}  // namespace brevanto

#endif  // NETWORKSHARING_PEER_USAGE_STORE_H_
