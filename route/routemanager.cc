#include "route/routemanager.h"

#include "rtc_base/critical_section.h"

namespace brevanto {
namespace {

// Made on first use, so that callers from static initialisers find them ready.
struct RouteTable {
  rtc::RecursiveCriticalSection lock;
  std::vector<RouteEntry> routes;          // guarded by lock
  rtc::MessageHandler* handler = nullptr;  // guarded by lock
  bool frozen = false;                     // guarded by lock
};

RouteTable& Table() {
  static RouteTable* table = new RouteTable();
  return *table;
}

}  // namespace

void RouteManager::UpdateDefaultRoutes() {
  RouteTable& table = Table();
  rtc::CritScope scope(&table.lock);
  if (table.frozen) return;
  // The system's routes are not read on this platform.
}

rtc::IPAddress RouteManager::GetGateway(const std::string& interfaceName, int family) {
  RouteTable& table = Table();
  rtc::CritScope scope(&table.lock);
  for (const RouteEntry& route : table.routes) {
    if (route.interfaceName == interfaceName && route.destination.family() == family)
      return route.gateway;
  }
  return rtc::IPAddress();
}

size_t RouteManager::GetNumberDefaultRoutes() {
  RouteTable& table = Table();
  rtc::CritScope scope(&table.lock);
  return table.routes.size();
}

bool RouteManager::HaveTunDefaultRoutes(bool flag, const std::string& tunAddress, int number) {
  rtc::IPAddress address;
  rtc::IPFromString(tunAddress, &address);
  return HaveTunDefaultRoutes(flag, address, number);
}

bool RouteManager::HaveTunDefaultRoutes(bool, const rtc::IPAddress&, int) { return false; }

void RouteManager::SetMsgHandler(rtc::MessageHandler* handler) {
  RouteTable& table = Table();
  rtc::CritScope scope(&table.lock);
  table.handler = handler;
}

void RouteManager::SetDefaultRoutesForTest(const std::vector<RouteEntry>& routes) {
  RouteTable& table = Table();
  rtc::CritScope scope(&table.lock);
  table.routes = routes;
  table.frozen = true;
}

void RouteManager::ResetTestState() {
  RouteTable& table = Table();
  rtc::CritScope scope(&table.lock);
  table.routes.clear();
  table.frozen = false;
}

}  // namespace brevanto
