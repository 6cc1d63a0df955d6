// Traffic rules as a local program sends them through the API or the settings document holds
// them: the engine's JSON reader, the rule parser, the change-list merge and the matcher.

#include <json/value.h>

#include <cstddef>
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonutil.h"
#include "packetfiltering/packetfilteringcommon.h"
#include "packetfiltering/traffic_rule_filter.h"
#include "packetfiltering/traffic_rule_maintenance.h"

namespace {

namespace pf = brevanto::packetfiltering;

// A few sockets for the matcher: TCP to 443 with a name, UDP to 9005, IPv6 TCP.
std::vector<pf::socketInformation> Sockets() {
  pf::socketInformation tcp;
  tcp.family = 4;
  tcp.protocol = 6;
  const uint8_t remote[4] = {192, 0, 2, 10};
  std::copy(remote, remote + 4, tcp.remoteAddress);
  tcp.localPort = htons(50000);
  tcp.remotePort = htons(443);
  tcp.hostname = "www.example.com";
  pf::socketInformation udp = tcp;
  udp.protocol = 17;
  udp.remotePort = htons(9005);
  udp.hostname.clear();
  pf::socketInformation v6 = tcp;
  v6.family = 6;
  v6.remoteAddress[0] = 0x20;
  v6.remoteAddress[1] = 0x01;
  return {tcp, udp, v6};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json::Value rules;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (brevanto::ParseJsonBounded(text, brevanto::JsonParseLimits{}, &rules) != brevanto::JsonParseResult::kOk) return 0;

  volatile uint64_t sink = 0;
  pf::TrafficRuleFilter filter;
  filter.SetRules(rules);
  sink = sink + filter.GetNumberOfRules() + filter.GetIptablesMatchArgs().size() + filter.GetNftMatchArgs().size();
  static const std::vector<pf::socketInformation> sockets = Sockets();
  for (const pf::socketInformation& socket : sockets) {
    pf::PacketInformation info(&socket);
    bool user_priority = false;
    std::string description;
    sink = sink + filter.CheckPacketInfo(info, user_priority, &description).Bits() + description.size();
  }

  // The same text as a change list, on the defaults and on itself.
  Json::Value updated = pf::UpdateTrafficRules(pf::GetDefaultTrafficRules(), rules);
  sink = sink + updated.size();
  updated = pf::UpdateTrafficRules(rules, rules);
  pf::BackfillDefaultTrafficRuleDescriptions(updated);
  Json::Value merged = rules;
  pf::MergeRuleElementsJson(merged, rules);
  sink = sink + merged.size() + pf::TrafficRuleFilter::ParseRules(updated).size();
  return 0;
}
