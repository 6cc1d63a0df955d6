// The flow table's judgement of flows: names, SRT recognition, the service tables, the
// allow and deny lists and the priority states.

#include <string>

#include "base/packet.h"
#include "net/base/flow_manager.h"
#include "net/base/flow_services.h"
#include "packetfiltering/application_blocker.h"
#include "packetfiltering/ipsubnetstore.h"
#include "packetfiltering/packetfilteringcommon.h"
#include "packetfiltering/srtfilter.h"
#include "rtc_base/logging.h"

namespace brevanto {

namespace {

constexpr uint8_t kIcmp = 1;
constexpr uint8_t kClassifyTcp = 6;
constexpr uint8_t kClassifyUdp = 17;
constexpr uint8_t kIcmpV6 = 58;
constexpr uint16_t kExcludedPort = 8080;

// The decimal protocol names; the first row that applies names the flow.
std::string ProtocolNameOf(uint8_t protocol, uint16_t port, bool srt) {
  if (srt) return "SRT";
  switch (port) {
    case 1935:
      return "RTMP";
    case 3389:
      return "RDP";
    case 5900:
    case 5901:
      return "VNC";
    case 4500:
      return "Wi-Fi Calling";
    case 5004:
      return "RTP";
    default:
      break;
  }
  if (protocol == kClassifyUdp && port >= 9000 && port <= 9010) return "LiveU";
  if (protocol == kIcmp) return "ICMP";
  if (protocol == kClassifyTcp) {
    if (port == 80 || port == 8080) return "HTTP";
    if (port == 443) return "HTTPS";
    return "TCP";
  }
  if (protocol == kClassifyUdp) return port == 3478 ? "WebRTC" : "UDP";
  if (protocol == kIcmpV6) return "ICMPV6";
  return std::string();
}

bool InSet(const std::map<std::string, std::set<std::string>>& list, const std::string& attribute,
           const std::string& name) {
  auto it = list.find(attribute);
  return it != list.end() && it->second.count(name) != 0;
}

}  // namespace

// ---- Tables.

void FlowManager::InitializeAppNameMaps() { SetServiceTables(FlowServiceTables::BuiltIn()); }

void FlowManager::SetServiceTables(const FlowServiceTables& tables) {
  service_hosts_ = tables.hosts;
  host_patterns_.clear();
  for (const std::string& text : tables.host_patterns) {
    CompiledHostPattern pattern{text, nullptr};
    try {
      pattern.expression = std::make_unique<std::regex>(text, std::regex::ECMAScript | std::regex::optimize);
    } catch (const std::regex_error& error) {
      RTC_LOG(LS_ERROR) << "Invalid host pattern " << text << ": " << error.what();
    }
    host_patterns_.push_back(std::move(pattern));
  }
  service_names_ = std::unordered_map<std::string, std::string>(tables.service_names.begin(),
                                                                 tables.service_names.end());
  service_subnets_ = std::make_unique<SubnetStore>();
  service_subnets_->addIntervals(tables.subnets);
  denylist_ = tables.denylist;
  allowlist_ = tables.allowlist;
}

void FlowManager::GetDefaultStreamingServices(std::map<std::string, std::vector<std::string>>& services) const {
  for (const std::string& host : service_hosts_) {
    auto named = service_names_.find(host);
    services[named == service_names_.end() ? host : named->second].push_back(host);
  }
}

FlowManager::FlowEntry* FlowManager::FindEntry(uint64_t key) {
  auto it = flows_.find(key);
  return it == flows_.end() ? nullptr : &it->second;
}

void FlowManager::AssignAppToFlow(uint64_t key, const std::string& name, const std::string& second_name) {
  FlowEntry* entry = FindEntry(key);
  if (entry == nullptr) return;
  entry->app_name = name;
  entry->second_app_name = second_name;
  allowlistOrDenylistFlow(*entry);
}

void FlowManager::AssignHostnameToFlow(uint64_t key, const std::string& host) {
  FlowEntry* entry = FindEntry(key);
  if (entry == nullptr) return;
  entry->hostname = host;
  entry->rules_checked = false;
  allowlistOrDenylistFlow(*entry);
}

void FlowManager::SetPriorityFlow(uint64_t key, bool priority, const std::string& reason) {
  FlowEntry* entry = FindEntry(key);
  if (entry == nullptr) return;
  if (priority) {
    SetFlowState(*entry, MARKED);
    entry->marked_by_rule = true;
    if (!reason.empty()) entry->marking_reason = reason;
    return;
  }
  if (entry->state != EXCLUDED) SetFlowState(*entry, MARKED);
  entry->marked_by_rule = false;
}

// ---- Names.

std::string FlowManager::ParseHostname(const std::string& host) const {
  auto named = service_names_.find(host);
  if (named != service_names_.end()) return named->second;
  const size_t last_dot = host.rfind('.');
  if (last_dot == std::string::npos) return std::string();
  const std::string rest = host.substr(0, last_dot);
  const size_t dot = rest.rfind('.');
  return dot == std::string::npos ? rest : rest.substr(dot + 1);
}

std::string FlowManager::ParseUnfriendlyAppName(const std::string& name) const {
  auto named = service_names_.find(name);
  return named == service_names_.end() ? name : named->second;
}

std::string FlowManager::ParseAppName(const FlowEntry& entry) const {
  if (!entry.second_app_name.empty()) return entry.second_app_name;
  if (!entry.app_name.empty()) return ParseUnfriendlyAppName(entry.app_name);
  return std::string();
}

std::string FlowManager::ParseStreamName(const FlowEntry& entry, const std::string& fallback) const {
  std::string name = ParseAppName(entry);
  if (!name.empty()) return name;
  if (!fallback.empty()) return fallback;
  if (!entry.hostname.empty()) {
    name = ParseHostname(entry.hostname);
    if (!name.empty()) return name;
  }
  name = ParseProtocolName(entry);
  if (!name.empty()) return name;
  if (entry.remote_address.family() != AF_UNSPEC) {
    return entry.remote_address.ToString() + ":" + std::to_string(entry.remote_port);
  }
  return std::string();
}

std::string FlowManager::ParseProtocolName(const FlowEntry& entry) {
  return ProtocolNameOf(entry.protocol, entry.remote_port, entry.srt);
}

// ---- SRT.

void FlowManager::MaybeDetectSrt(FlowEntry& entry, Packet* packet) {
  if (entry.protocol != kClassifyUdp || entry.srt || entry.srt_inspections >= kMaxSrtInspections ||
      packet->IsPacketDataModified()) {
    return;
  }
  ++entry.srt_inspections;
  if (!packetfiltering::IsSrtPacket(packet)) return;
  entry.srt = true;
  entry.allowlisted = true;
  RTC_LOG(LS_INFO) << "Detected SRT flow " << entry.flow_key << ", dest " << entry.remote_address.ToString() << ":"
                   << entry.remote_port;
}

void FlowManager::MaybeSampleSrtRtt(FlowEntry& entry, Packet* packet) {
  if (!entry.srt || packet->IsPacketDataModified()) return;
  const int rtt_us = packet->GetSrtAckRtt();
  if (rtt_us < 0) return;
  entry.usage.averagers().srt_rtt.AddSample(static_cast<float>(rtt_us) / 1000.0f);
}

// ---- Allow and deny.

bool FlowManager::DenylistDecision(const FlowEntry& entry) const {
  return InSet(denylist_, parsed_name_attribute_, ParseStreamName(entry, std::string())) ||
         InSet(denylist_, app_name_attribute_, entry.app_name);
}

bool FlowManager::AllowlistDecision(FlowEntry& entry) {
  if (service_subnets_ && entry.remote_address.family() != AF_UNSPEC) {
    std::string service = service_subnets_->query(entry.remote_address);
    if (!service.empty()) {
      entry.app_name = std::move(service);
      return true;
    }
  }
  if (!entry.hostname.empty()) {
    const std::string* match = nullptr;
    for (const std::string& host : service_hosts_) {
      if (packetfiltering::isFilteredDomain(host, entry.hostname)) {
        match = &host;
        break;
      }
    }
    if (match == nullptr) {
      for (const CompiledHostPattern& pattern : host_patterns_) {
        if (pattern.expression && packetfiltering::isFilteredDomainRegex(*pattern.expression, entry.hostname)) {
          match = &pattern.text;
          break;
        }
      }
    }
    if (match != nullptr) {
      auto named = service_names_.find(*match);
      if (named != service_names_.end()) entry.app_name = named->second;
      return true;
    }
  }
  return InSet(allowlist_, app_name_attribute_, entry.app_name) ||
         InSet(allowlist_, parsed_name_attribute_, ParseStreamName(entry, std::string()));
}

void FlowManager::allowlistOrDenylistFlow(FlowEntry& entry) {
  if (entry.state == EXCLUDED) return;
  if (DenylistDecision(entry)) {
    packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance;
    if (entry.state == DETECTED && blocker != nullptr) blocker->removePriorityId(entry.flow_key);
    SetFlowState(entry, EXCLUDED);
    return;
  }
  if (!entry.allowlisted) {
    entry.allowlisted = AllowlistDecision(entry);
    if (!entry.allowlisted) return;
  }
  UnsettleFlow(entry);
}

bool FlowManager::IsIgnoredPort(uint16_t port) {
  switch (port) {
    case 80:
    case 443:
    case 4501:
    case 41194:
    case 51820:
    case 51821:
    case 51822:
    case 51823:
    case 51824:
      return true;
    default:
      return false;
  }
}

bool FlowManager::PriorityDecision(double cv, double incoming_mean, double received_mean, uint16_t port) {
  return incoming_mean > 0.004 && incoming_mean < 30 && cv < 0.2 && received_mean < 25 && !IsIgnoredPort(port);
}

// ---- Priority states.

void FlowManager::SetNewFlowPriority(FlowEntry& entry, Packet* packet) {
  if (packet->GetFlag(Packet::PRIORITY_PACKET)) {
    entry.state = MARKED;
  } else if (packet->DestinationPort() == kExcludedPort) {
    entry.state = EXCLUDED;
  } else {
    entry.state = UNDECIDED;
  }
}

void FlowManager::SetFlowState(FlowEntry& entry, PriorityState state) {
  entry.state = state;
  if (state == EXCLUDED) {
    tracked_keys_.erase(entry.flow_key);
  } else {
    entry.settled = false;
    tracked_keys_.insert(entry.flow_key);
  }
}

void FlowManager::SettleFlow(FlowEntry& entry) {
  entry.settled = true;
  tracked_keys_.erase(entry.flow_key);
}

void FlowManager::UnsettleFlow(FlowEntry& entry) {
  if (!entry.settled) return;
  entry.settled = false;
  if (entry.state != EXCLUDED) tracked_keys_.insert(entry.flow_key);
}

void FlowManager::maybeIgnore(FlowEntry& entry) {
  packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance;
  if (entry.state == DETECTED && blocker != nullptr && !blocker->isPriority(entry.flow_key)) {
    SetFlowState(entry, EXCLUDED);
  } else if (entry.usage.lifetime > kDecisionSeconds && entry.state != MARKED) {
    SetFlowState(entry, EXCLUDED);
  }
}

void FlowManager::ForgetEntry(uint64_t key, const FlowEntry& entry) {
  packetfiltering::AppBlocker* blocker = packetfiltering::AppBlocker::Instance;
  if (blocker != nullptr && entry.state == MARKED) blocker->removePriorityId(key);
}

}  // namespace brevanto
