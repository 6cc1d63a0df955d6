#ifndef APP_USAGE_DISCONNECT_REASON_STORE_H_
#define APP_USAGE_DISCONNECT_REASON_STORE_H_

#include <json/value.h>

#include <memory>
#include <string>

namespace brevanto {

// Where the engine files the reason each session ended: the usage database's disconnect
// reasons (tests set a recording fake); without one the reasons are only reported, not
// kept. Any thread.
class DisconnectReasonStore {
 public:
  virtual ~DisconnectReasonStore() = default;
  virtual void setDisconnectReason(const std::string& session_uuid, const std::string& reason,
                                   const std::string& extended_reason) = 0;
  // The record of `session_uuid` (empty: the most recent session): "sessionUUID",
  // "disconnectReason" ("NONE" when unset), "extendedDisconnectReason", "sessionLength",
  // "sessionEnd". Null when the store keeps no records.
  virtual Json::Value getDisconnectReason(const std::string& session_uuid) {
    (void)session_uuid;
    return Json::Value();
  }
};

// Null removes the store.
void setDisconnectReasonStore(std::shared_ptr<DisconnectReasonStore> store);
std::shared_ptr<DisconnectReasonStore> disconnectReasonStore();

}  // namespace brevanto

#endif  // APP_USAGE_DISCONNECT_REASON_STORE_H_
