#ifndef NETWORKSHARING_PEER_RECORDS_H_
#define NETWORKSHARING_PEER_RECORDS_H_

// The peer records of network sharing: one JSON object per peer uuid in the settings member
// "network_sharing_peers". They are read and changed only under the settings store lock.
// The settings file can be edited by hand, so the readers accept any JSON shape and never
// throw.

#include <json/value.h>

#include <string>

#include "rtc_base/critical_section.h"

namespace brevanto {
class settings;
}

namespace networksharing {

// Holds the settings store lock for as long as it lives. The store must exist.
class PeerRecordsLock {
 public:
  PeerRecordsLock();
  PeerRecordsLock(const PeerRecordsLock&) = delete;
  PeerRecordsLock& operator=(const PeerRecordsLock&) = delete;

  // The stored records, made an empty array first when the member is not an array.
  Json::Value& records();
  // The stored records, or an empty array when the member is not an array. Valid while the
  // lock is held and nothing changes the records.
  const Json::Value& view() const;
  void save();

 private:
  brevanto::settings* const store_;
  const rtc::CritScope scope_;
};

// The index of the first record (an object) with this uuid; -1 when there is none.
int FindPeerRecord(const Json::Value& records, const std::string& uuid);
// The values of a new record: initialized, uuid, empty display name, no host use yet,
// reconnects allowed and both roles allowed.
void WriteNewPeerRecordValues(Json::Value& record, const std::string& uuid);
// Removes every record with this uuid and appends the unpaired marker
// {"initialized": false, "uuid": uuid, "unpaired": true}.
void ReplaceWithUnpairedMarker(Json::Value& records, const std::string& uuid);

// Member readers for values of any shape: the member (null when `object` is no object or
// lacks it); its value when it has the type asked for, else the fallback (or the empty text).
const Json::Value& Member(const Json::Value& object, const char* key);
bool BoolMember(const Json::Value& object, const char* key, bool fallback);
std::string StringMember(const Json::Value& object, const char* key);
// The member `key` of `object` as an object, made one (dropping what was there) when it is
// not; `object` must be an object.
Json::Value& ObjectMember(Json::Value& object, const char* key);

}  // namespace networksharing

#endif  // NETWORKSHARING_PEER_RECORDS_H_
