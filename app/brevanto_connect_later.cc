// Operations of the engine that the connect road calls but other flows own (the tunnel
// device's DNS). Until those flows are built each one does the least.

#include "app/brevanto.h"

namespace brevanto {

Json::Value Brevanto::getTunnelDnsServer() { return Json::Value(Json::arrayValue); }

}  // namespace brevanto
