/*
 * Reads and edits the array of peer records inside the settings store. PeerRecordsLock hands out
 * references into the store, which must not be used after it is destroyed. The free functions take
 * no lock, so a caller passing stored records has to hold one throughout, and call save() itself
 * after a change.
 */
#include "networksharing/peer_records.h"

#include <string>

#include "networksharing/keys.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace networksharing {

namespace keys = brevanto::brevantosettings;

// scope_ locks through store_, so store_ must stay declared before it in the class.
PeerRecordsLock::PeerRecordsLock() : store_(brevanto::settings::Instance()), scope_(&store_->_lock) {}

Json::Value& PeerRecordsLock::records() {
  // This changes the store even for a mere look: a missing member is created, and a value of
  // another shape is lost. Use view() for reading.
  Json::Value& records = (*store_)[keys::NETWORK_SHARING_PEERS];
  if (!records.isArray()) records = Json::Value(Json::arrayValue);
  return records;
}

const Json::Value& PeerRecordsLock::view() const {
  static const Json::Value kNone(Json::arrayValue);
  // Tested first because [] on a non-const JSON object adds a missing member.
  if (!store_->isMember(keys::NETWORK_SHARING_PEERS)) return kNone;
  const Json::Value& records = (*store_)[keys::NETWORK_SHARING_PEERS];
  return records.isArray() ? records : kNone;
}

void PeerRecordsLock::save() { store_->save(false); }

int FindPeerRecord(const Json::Value& records, const std::string& uuid) {
  if (!records.isArray()) return -1;
  for (Json::ArrayIndex i = 0; i < records.size(); ++i) {
    // Unpaired markers carry a uuid and are found too. An empty `uuid` matches an object whose
    // uuid is missing or not text.
    if (records[i].isObject() && StringMember(records[i], ApiKeys::uuid) == uuid) return static_cast<int>(i);
  }
  return -1;
}

void WriteNewPeerRecordValues(Json::Value& record, const std::string& uuid) {
  // An object keeps its members not written below; any other value is replaced whole.
  if (!record.isObject()) record = Json::Value(Json::objectValue);
  record[ApiKeys::initialized] = true;
  record[ApiKeys::uuid] = uuid;
  record[ApiKeys::display_name] = "";
  record[ApiKeys::supports_host] = false;
  record[ApiKeys::auto_reconnect] = true;
  for (const char* role : {ApiKeys::peer_as_host, ApiKeys::peer_as_client}) {
    Json::Value allowed(Json::objectValue);
    allowed[ApiKeys::allow] = true;
    record[role] = allowed;
  }
}

// For uuid A, the records [A, B, A] become [B, marker of A]. Indexes and references taken before
// the call no longer hold.
void ReplaceWithUnpairedMarker(Json::Value& records, const std::string& uuid) {
  Json::Value kept(Json::arrayValue);
  for (const Json::Value& record : records) {
    if (!record.isObject() || StringMember(record, ApiKeys::uuid) != uuid) kept.append(record);
  }
  Json::Value marker(Json::objectValue);
  marker[ApiKeys::initialized] = false;
  marker[ApiKeys::uuid] = uuid;
  marker[ApiKeys::unpaired] = true;
  kept.append(marker);
  records = std::move(kept);
}

const Json::Value& Member(const Json::Value& object, const char* key) {
  static const Json::Value kNull;
  if (!object.isObject()) return kNull;
  // find() neither inserts nor copies; the result points into `object` and must not outlive it.
  const Json::Value* member = object.find(key, key + std::char_traits<char>::length(key));
  return member ? *member : kNull;
}

bool BoolMember(const Json::Value& object, const char* key, bool fallback) {
  const Json::Value& member = Member(object, key);
  // The type test keeps asBool() from converting: a stored 1 gives the fallback, not true.
  return member.isBool() ? member.asBool() : fallback;
}

std::string StringMember(const Json::Value& object, const char* key) {
  const Json::Value& member = Member(object, key);
  return member.isString() ? member.asString() : std::string();
}

Json::Value& ObjectMember(Json::Value& object, const char* key) {
  // A missing key is inserted as null here, then becomes {} below.
  Json::Value& member = object[key];
  if (!member.isObject()) member = Json::Value(Json::objectValue);
  return member;
}

}  // namespace networksharing
