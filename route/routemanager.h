#ifndef ROUTE_ROUTEMANAGER_H_
#define ROUTE_ROUTEMANAGER_H_

#include <string>
#include <vector>

#include "rtc_base/ip_address.h"

namespace rtc {
class MessageHandler;
}

namespace brevanto {

// One default route: its destination (whose family is the route's family), its gateway
// and the interface it leaves through.
struct RouteEntry {
  rtc::IPAddress destination;
  rtc::IPAddress gateway;
  std::string interfaceName;
};

// The process-wide table of default routes, one per interface and family, from which the
// adapter manager takes each adapter's gateway. The table is not read from the system here:
// it stays empty unless a test installs one, so every gateway is the empty address.
// Every table access holds the table's lock; callable from any thread.
class RouteManager {
 public:
  RouteManager() = delete;

  // Refreshes the table from the system: nothing to do here, and nothing while frozen.
  static void UpdateDefaultRoutes();
  // The gateway of the first route of `interfaceName` (byte for byte) and `family`; the
  // empty address when there is none.
  static rtc::IPAddress GetGateway(const std::string& interfaceName, int family);
  static size_t GetNumberDefaultRoutes();
  // Whether the tunnel device holds default routes: never here.
  static bool HaveTunDefaultRoutes(bool flag, const std::string& tunAddress, int number);
  static bool HaveTunDefaultRoutes(bool flag, const rtc::IPAddress& tunAddress, int number);
  // The handler that route changes are posted to. Not owned.
  static void SetMsgHandler(rtc::MessageHandler* handler);

  // Replaces the table and freezes it against refreshes; ResetTestState undoes both.
  static void SetDefaultRoutesForTest(const std::vector<RouteEntry>& routes);
  static void ResetTestState();
};

}  // namespace brevanto

#endif  // ROUTE_ROUTEMANAGER_H_
