#ifndef ULP_ULP_CVT_H_
#define ULP_ULP_CVT_H_

// The JSON form of the connection-attempt report, one ToJson per type. A step's own members
// sit beside its task's ("state", "bvn_err" when known, "start_time", "took_ms"); a missing
// optional value is written as null.

#include <json/value.h>

#include <optional>

#include "base/enum_names.h"
#include "ulp/ulp_messages.h"

namespace brevanto {
namespace ulp {

// {"bvn_err": the code's name}.
Json::Value ToJson(LoginErrorType error);
// {"bvn_err": the code's name} when present, null otherwise.
Json::Value OptCvtToJsonValue(const std::optional<LoginErrorType>& error);
// {"state": its text}.
Json::Value ToJson(Task::State state);
Json::Value ToJson(const Task& task);
Json::Value ToJson(const Request& request);
Json::Value ToJson(const ProxyCfg& cfg);
Json::Value ToJson(const VpnServerSelection& selection);
Json::Value ToJson(const VpnServerAllocation& allocation);
Json::Value ToJson(const VpnServerConnections& connections);
Json::Value ToJson(const VpnServerCfg& cfg);
Json::Value ToJson(const ClientConnects& report);
Json::Value ToJson(const IndirectObject& object);
Json::Value ToJson(const Message& message);

}  // namespace ulp
}  // namespace brevanto

#endif  // ULP_ULP_CVT_H_
