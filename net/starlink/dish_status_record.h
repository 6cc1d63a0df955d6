#ifndef NET_STARLINK_DISH_STATUS_RECORD_H_
#define NET_STARLINK_DISH_STATUS_RECORD_H_

#include <json/value.h>

#include <string>

namespace SpaceX::API::Device {
class Response;
}  // namespace SpaceX::API::Device

namespace brevanto {

// Fills a dish's status record from one status poll: `rpc_result` is what the polling call gave
// (StarlinkStats::DishRpcResult) and `response` its decoded answer. True when the record is
// usable: the full record of an answer that carries a status, or the short record of a dish
// whose API is too old; false, adding nothing, for a failed call or an answer of another kind.
// `guid` names the adapter in the log lines. A pure function of its arguments apart from logging.
bool BuildDishStatusRecord(int rpc_result, const SpaceX::API::Device::Response& response, const std::string& guid,
                           Json::Value& record);

}  // namespace brevanto

#endif  // NET_STARLINK_DISH_STATUS_RECORD_H_
