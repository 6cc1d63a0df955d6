#ifndef NET_BASE_FLOW_SERVICES_H_
#define NET_BASE_FLOW_SERVICES_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "packetfiltering/domain_regex.h"

namespace brevanto {

// The outside services the flow table knows by name: live-streaming ingest hosts,
// conferencing address ranges, and the allow and deny lists of stream names.
struct FlowServiceTables {
  // Matched in order against a flow's host name (the host or a sub-domain of it).
  std::vector<std::string> hosts;
  // Regular expressions searched in a flow's host name when no host matched.
  std::vector<std::string> host_patterns;
  // Host (or domain) to the service's name.
  std::map<std::string, std::string> service_names;
  // (address/prefix length, service name).
  std::vector<std::pair<std::string, std::string>> subnets;
  // Attribute ("parsed_name" or "app_name") to names.
  std::map<std::string, std::set<std::string>> denylist;
  std::map<std::string, std::set<std::string>> allowlist;

  // The tables the flow table starts with.
  static FlowServiceTables BuiltIn();
};

// A host pattern with its expression, compiled once; null when the pattern is invalid.
struct CompiledHostPattern {
  std::string text;
  std::unique_ptr<std::regex> expression;
};

}  // namespace brevanto

#endif  // NET_BASE_FLOW_SERVICES_H_
