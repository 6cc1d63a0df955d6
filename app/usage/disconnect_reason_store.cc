// The disconnect-reason store seam and the engine's handling of the host's disconnect
// records (message 475).

#include "app/usage/disconnect_reason_store.h"

#include <mutex>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

std::mutex g_store_mutex;
std::shared_ptr<DisconnectReasonStore> g_store;  // guarded by g_store_mutex

std::string TextField(const Json::Value& record, const char* key) {
  if (!record.isObject()) return std::string();
  const Json::Value& value = record[key];
  return value.isString() ? value.asString() : std::string();
}

}  // namespace

void setDisconnectReasonStore(std::shared_ptr<DisconnectReasonStore> store) {
  std::lock_guard<std::mutex> lock(g_store_mutex);
  g_store = std::move(store);
}

std::shared_ptr<DisconnectReasonStore> disconnectReasonStore() {
  std::lock_guard<std::mutex> lock(g_store_mutex);
  return g_store;
}

// Files every record against its session, then reports the last one to the API clients.
void Brevanto::OnReportExternalDisconnectEvents(rtc::Message* msg) {
  auto* data = dynamic_cast<JsonResultMsgData*>(msg->pdata);
  if (!data || !data->data.isArray()) {
    RTC_LOG(LS_WARNING) << "Disconnect events without a list of records";
    return;
  }
  const Json::Value& records = data->data;
  std::shared_ptr<DisconnectReasonStore> store = disconnectReasonStore();
  for (const Json::Value& record : records) {
    if (!store) break;
    store->setDisconnectReason(TextField(record, "sessionUUID"), TextField(record, "disconnectReason"),
                               TextField(record, "extendedDisconnectReason"));
  }
  if (!records.empty() && api) api->ReportLastDisconnectReason(records[records.size() - 1]);
}

}  // namespace brevanto
