// Friendly names and learned adapter types: what each enumeration learns from interface
// names and hardware ports, kept in the manager's maps and announced to the engine.

#include "base/enum_names.h"
#include "rtc_base/logging.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_network_ports.h"

namespace brevanto {
namespace {

// The one name that always reads as the cellular adapter type.
constexpr char kCellularName[] = "cellular";

}  // namespace

// Collects findings without changing the manager's maps; ApplyFriendlyNames takes them over later.
// Names that already have an entry in the inputs' types are not guessed again, even if that entry
// is unknown.
FriendlyNameFindings BrevantoNetworkManager::GatherFriendlyNames(const BrevantoNetworkList& networks,
                                                                 const NetEnumInputs& inputs, bool read_ports) const {
  FriendlyNameFindings findings;
  for (const BrevantoNetworkPtr& network : networks) {
    const std::string& name = network->name();
    if (inputs.adapter_types.count(name)) continue;
    const rtc::AdapterType type = GetAdapterTypeFromName(name);
    if (type != rtc::ADAPTER_TYPE_UNKNOWN) findings.types[name] = type;
  }
  if (!read_ports) return findings;

  for (const auto& [device, port] : ReadHardwarePorts(hardware_port_root_)) {
    // Tunnel ports come with an empty name, so only their type is recorded.
    if (!port.name.empty()) {
      RTC_LOG(LS_INFO) << "Friendly name: " << port.name << ", Interface Name: " << device;
      findings.names[device] = port.name;
    }
    // Replaces a type guessed from the interface name: what the port shows counts for more.
    findings.types[device] = port.type;
  }
  return findings;
}

// Works on the given list, or on the manager's current one when it is null. Networks are handled
// first and port names second, so the port names have the last word.
void BrevantoNetworkManager::ApplyFriendlyNames(const BrevantoNetworkList* networks,
                                                const FriendlyNameFindings& findings) {
  for (const BrevantoNetworkPtr& network : networks ? *networks : networks_) {
    const std::string guid = network->guid();
    auto learned = adapter_types_.find(guid);
    // Three cases: a type not learned yet is taken from the findings, a known one is put on the
    // network, and an entry still unknown is filled from the network itself.
    if (learned == adapter_types_.end()) {
      auto found = findings.types.find(guid);
      if (found != findings.types.end() && found->second != rtc::ADAPTER_TYPE_UNKNOWN) {
        const rtc::AdapterType type = found->second;
        adapter_types_[guid] = type;
        network->set_type(type);
        RTC_LOG(LS_INFO) << "adapter type of " << guid << " changed from " << 0 << " to " << static_cast<int>(type);
        // An ignored network learns its type but is not announced.
        if (!network->ignored()) PostNewAdapter(guid, false);
      }
    } else if (learned->second != rtc::ADAPTER_TYPE_UNKNOWN) {
      network->set_type(learned->second);
    } else if (network->type() != rtc::ADAPTER_TYPE_UNKNOWN) {
      learned->second = network->type();
    }

    // The name of the type serves until a port name replaces it; a name already held is kept.
    if (!friendly_names_.count(guid)) {
      if (auto type = adapter_types_.find(guid); type != adapter_types_.end()) {
        friendly_names_[guid] = ToLocalizableStr(type->second);
      }
    }
    // The network keeps the record too: a kept network object is not attached again.
    if (!network->ignored() && !network->limit_data) network->limit_data = limits_.GetNetworkLimits(guid);
  }

  for (const auto& [device, name] : findings.names) {
    friendly_names_[device] = name;
    auto learned = adapter_types_.find(device);
    const rtc::AdapterType old_type = learned == adapter_types_.end() ? rtc::ADAPTER_TYPE_UNKNOWN : learned->second;
    auto found = findings.types.find(device);
    const rtc::AdapterType new_type = found == findings.types.end() ? rtc::ADAPTER_TYPE_ETHERNET : found->second;
    adapter_types_[device] = new_type;
    // Prevents a second announcement. A Wi-Fi device first learned in the loop above was posted
    // there, and here its old and new types are equal; a change from Ethernet to cellular is
    // posted with had_type true.
    if (old_type == new_type) continue;
    RTC_LOG(LS_INFO) << "adapter type of " << device << " changed from " << static_cast<int>(old_type) << " to "
                     << static_cast<int>(new_type);
    PostNewAdapter(device, old_type != rtc::ADAPTER_TYPE_UNKNOWN);
  }
}

// Gives an empty string for a name that nothing has been learned about.
std::string BrevantoNetworkManager::getFriendlyName(const std::string& name) const {
  if (name == kCellularName) return ToLocalizableStr(rtc::ADAPTER_TYPE_CELLULAR);
  auto found = friendly_names_.find(name);
  return found == friendly_names_.end() ? std::string() : found->second;
}

}  // namespace brevanto
