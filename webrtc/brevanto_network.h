#ifndef WEBRTC_BREVANTO_NETWORK_H_
#define WEBRTC_BREVANTO_NETWORK_H_

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/brevanto_db.h"
#include "net/networkdata.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/network.h"
#include "rtc_base/network_constants.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"
#include "webrtc/network_stats.h"

struct ifaddrs;

namespace brevanto {

class JsonEventLogger;

// Network priorities, as the settings and the local API carry them. NEVER is 100, not 3;
// AUTOMATIC is resolved per network before a priority is applied.
enum NetworkPriority : int32_t {
  PRIORITY_ALWAYS = 0,
  PRIORITY_SECONDARY = 1,
  PRIORITY_BACKUP = 2,
  PRIORITY_NEVER = 100,
  PRIORITY_AUTOMATIC = 200,
};

// Directional modes of a network ("ON", "BACKUP_OFF", "STRICT_OFF").
enum NetworkDirectionalMode : int32_t {
  DIRECTIONAL_ON = 0,
  DIRECTIONAL_BACKUP_OFF = 1,
  DIRECTIONAL_STRICT_OFF = 2,
};
// Upload mode first, download mode second.
using NetworkDirectionalModePair = std::pair<NetworkDirectionalMode, NetworkDirectionalMode>;
NetworkDirectionalMode NetworkDirectionalModeFromString(const std::string& mode);

// Upload first, download second; a network without an entry has ON for both.
struct NetworkDirectionalModePair {
  NetworkDirectionalMode upload = DIRECTIONAL_ON;
  NetworkDirectionalMode download = DIRECTIONAL_ON;
};

class BrevantoNetwork;
using BrevantoNetworkPtr = std::shared_ptr<BrevantoNetwork>;
using BrevantoNetworkList = std::vector<BrevantoNetworkPtr>;

// The adapter type of one of the texts "Unknown", "Ethernet", "Wi-Fi", "Cellular", "VPN",
// "Loopback", "Bluetooth", "NetworkShare Client", "NetworkShare Host" (exact, case-sensitive);
// Unknown (0) for any other text.
rtc::AdapterType AdapterStringToType(const std::string& text);
// "ALWAYS", "SECONDARY", "BACKUP", "AUTOMATIC"; every other value reads "NEVER".
const char* NetworkPriorityToString(uint32_t priority);
// "ON", "BACKUP_OFF", "STRICT_OFF"; "UNKNOWN" for any other value.
const char* NetworkDirectionalModeToString(NetworkDirectionalMode mode);
// The names in any letter case; every other text (also "" and "UNKNOWN") is ON.
NetworkDirectionalMode NetworkDirectionalModeFromString(const std::string& mode);
// ON and BACKUP_OFF leave the direction usable.
bool CanEnableNetworkDirection(NetworkDirectionalMode mode);
// The order in which networks are consolidated: by name, and by prefix address among
// networks of the same name and prefix length. Others of the same name are equivalent.
bool CompareNetworks(const BrevantoNetworkPtr& a, const BrevantoNetworkPtr& b);
// Link-local, MAC-based (EUI-64) and unique-local IPv6 addresses are never used; IPv4 ones
// always pass.
bool IsIgnoredIPv6(const rtc::IPAddress& ip);

// One address family and prefix of one adapter as the transport sees it. The name is the
// guid: the interface name ("eth0") for an adapter of this computer, so the IPv4 and the
// IPv6 network of one interface share it and differ in their key. Always held by shared
// pointer. Made complete on "net-enum", then used on "main" only.
class BrevantoNetwork : public rtc::Network {
 public:
  BrevantoNetwork(const std::string& guid, const std::string& description, const rtc::IPAddress& prefix,
                  int prefix_length, rtc::AdapterType type, BrevantoDb::usageLimitData* limit_data);

  std::string guid() const { return name(); }
  // The name sockets of this network are bound under: a share-client network with a peer
  // network name binds to that name, everything else to its guid.
  std::string binding_name() const;
  std::string peer_network_name() const { return peer_network_name_; }
  void set_peer_network_name(const std::string& name) { peer_network_name_ = name; }

  // Failed port creations since the last reset (the port allocator counts and resets).
  void AddPortCreateError() { ++port_create_errors_; }
  void ResetPortCreateErrors() { port_create_errors_ = 0; }
  int32_t GetPortCreateErrors() const { return port_create_errors_; }

  // Largest IP packet of the network: the ceiling of the connections' MTU probes.
  uint64_t mtu = 1500;
  NetworkPriority metered_priority = PRIORITY_AUTOMATIC;
  std::string ssid;
  std::string bssid;
  std::string cell_network_name;
  // Owned by the data-limit map; null until attached.
  BrevantoDb::usageLimitData* limit_data = nullptr;
  // The same guid also has a usable network of the other address family.
  bool dual_stack = false;
  // A share network put to sleep by the sleeping level.
  bool sleeping = false;
  // A share network's way to the peer: "user:password" and the proxy's URL.
  std::string proxy_credentials;
  std::string proxy_url;

 private:
  std::string peer_network_name_;
  int32_t port_create_errors_ = 0;
};

// Where enumerations read the operating system's interface list from; tests put hand-built
// lists behind it. Called on "net-enum".
class OsNetworkInterfaceSource {
 public:
  virtual ~OsNetworkInterfaceSource() = default;
  // 0 and the list's head, or a non-zero error code.
  virtual int GetIfAddrs(struct ifaddrs** head) = 0;
  // Releases a list this source returned.
  virtual void FreeIfAddrs(struct ifaddrs* head) = 0;
};

// getifaddrs and freeifaddrs.
class DefaultOsNetworkInterfaceSource : public OsNetworkInterfaceSource {
 public:
  int GetIfAddrs(struct ifaddrs** head) override;
  void FreeIfAddrs(struct ifaddrs* head) override;
};

// What one enumeration learned about adapters: types by interface name, from the names and
// the hardware ports, and the port name of each interface that has one.
struct FriendlyNameFindings {
  std::map<std::string, rtc::AdapterType> types;
  std::map<std::string, std::string> names;
};

// The manager's facts an enumeration needs, copied on "main" and read on "net-enum".
struct NetEnumInputs {
  bool ipv4_allowed = true;
  bool ipv6_allowed = true;
  // Key "*" stands for every interface.
  std::map<std::string, std::string> wifi_ssids;
  std::map<std::string, std::string> wifi_bssids;
  std::string cell_network_name;
  std::map<std::string, rtc::AdapterType> adapter_types;
};

// The outcome of one enumeration: every usable interface address as a network (ignored ones
// included, in the system's order) and what was learned about the adapters.
struct NetEnumResult {
  bool ok = false;
  BrevantoNetworkList networks;
  FriendlyNameFindings findings;
};

class NetEnumResultData : public rtc::MessageData {
 public:
  explicit NetEnumResultData(NetEnumResult result) : result(std::move(result)) {}
  NetEnumResult result;
};

// What is remembered of a guid whose network left the list, to tell how long it was gone.
struct NetworkRemoveInfo {
  rtc::IPAddress last_ipv4;
  rtc::IPAddress last_ipv6;
  uint32_t removed_at = 0;  // ProcessTime32
};

// Turns the computer's interfaces into the engine's networks and keeps every per-network
// fact: types and friendly names, priorities, limits, pauses, public-address data and
// statistics. Enumerations run on its own thread "net-enum"; everything else, every signal
// and every message runs on the thread that called StartUpdating ("main"), without locks.
class BrevantoNetworkManager : public rtc::MessageHandler, public sigslot::has_slots<> {
 public:
  // Ids of the messages the manager posts to itself on its owner thread.
  enum : uint32_t {
    MSG_UPDATE_NETWORKS = 1,
    MSG_SIGNAL_NETWORKS_CHANGED = 2,
    MSG_NETWORKS_READY = 4,
    MSG_NETWORK_PAUSE_EXPIRED = 5,
    MSG_POLL_DISH_STATS = 6,
    MSG_POLL_DISH_OBSTRUCTION_MAPS = 8,
    MSG_DISH_STATS_READY = 9,
    MSG_DISH_OBSTRUCTION_MAPS_READY = 10,
  };
  // Delays of the schedule, in milliseconds.
  static constexpr int kFollowUpDelayMs = 1000;
  static constexpr int kChangeSignalDelayMs = 50;
  static constexpr int kFirstDishStatsDelayMs = 1000;
  static constexpr int kFirstDishMapsDelayMs = 11000;
  static constexpr int kInitialFollowUps = 10;
  // Where hardware ports are read from unless a test names another folder.
  static constexpr const char* kDefaultHardwarePortRoot = "/sys/class/net";

  BrevantoNetworkManager();
  ~BrevantoNetworkManager() override;
  BrevantoNetworkManager(const BrevantoNetworkManager&) = delete;
  BrevantoNetworkManager& operator=(const BrevantoNetworkManager&) = delete;

  // ---- Core

  // Null silences the network event log.
  void SetEventLogger(JsonEventLogger* logger) { event_logger_ = logger; }
  // The calling thread becomes the owner thread. The first start enumerates now and on ten
  // follow-ups, one second apart, and starts the dish polls; a later start re-announces the
  // current list once one has been applied.
  void StartUpdating();
  // Stops the enumeration thread (waiting for a running enumeration), drops every queued
  // message of the manager and any result still on its way. Nothing when not started.
  void StopUpdating();
  // Enumerates now (once, however often it is asked before the enumeration starts) and
  // `count` more times one second apart afterwards; -1 keeps enumerating every second.
  void CheckForNetworkChanges(int count);
  // The next applied enumeration announces a change even when nothing changed.
  void SetNetworkChangedTrigger() { force_signal_ = true; }
  // The share networks followed by the current networks.
  void GetNetworks(BrevantoNetworkList* networks) const;
  void OnMessage(rtc::Message* msg) override;
  // The manager's own reaction to SignalNetworkListChanged.
  void OnNetworksChanged();
  // Announces the list through SignalNetworkListChanged at once, or after 50 ms; calls within
  // those 50 ms end in one announcement.
  void scheduleNetworkChangeSignal(bool immediate);
  void OnNetworkPauseExpired(const std::string& guid);

  // ---- Network model

  // The type an interface name suggests: "en0*" Wi-Fi, "en<digit>*" Ethernet, "pdp*"
  // Cellular, "utun*" VPN, else Unknown.
  static rtc::AdapterType GetAdapterTypeFromName(const std::string& name);
  // Networks that are never used: VPNs, disabled types, virtual and container interfaces by
  // name, prefixes in 0.0.0.0/8. `name` is accepted and not consulted.
  bool IsIgnoredNetwork(const rtc::Network& network, const std::string* name = nullptr) const;
  // What the engine believes a guid's adapter type is: the learned type, else the type of its
  // current network, else the cached networks document's, else the name's.
  rtc::AdapterType getAdapterType(const std::string& guid) const;
  bool IsCellular(const std::string& guid) const { return getAdapterType(guid) == rtc::ADAPTER_TYPE_CELLULAR; }
  // Later enumerations read from `source` (not owned); null puts the system's list back.
  void set_os_interface_source(OsNetworkInterfaceSource* source);
  // The folder whose entries name the interfaces' hardware facts (the sysfs network class).
  // Set before StartUpdating; tests point it at a tree of their own.
  void set_hardware_port_root(const std::string& root) { hardware_port_root_ = root; }
  // Where the messages for the engine (new adapters) go instead of the engine's loop.
  using EnginePoster = std::function<void(uint32_t id, std::unique_ptr<rtc::MessageData> data)>;
  void SetEnginePosterForTesting(EnginePoster poster) { engine_poster_ = std::move(poster); }

  // ---- Enumeration

  // Hands one enumeration to "net-enum" (the handling of message 1).
  void DoUpdateNetworks();
  NetEnumInputs SnapshotEnumInputs() const;
  // One network per usable address of `list`, in list order; ignored ones only with
  // `include_ignored`. Safe on any thread.
  void ConvertIfAddrs(const struct ifaddrs* list, bool include_ignored, BrevantoNetworkList* out,
                      const NetEnumInputs& inputs) const;
  // ConvertIfAddrs over the interface source's list; false (after the error line) when the
  // source fails.
  bool CreateNetworks(bool include_ignored, BrevantoNetworkList* out, const NetEnumInputs& inputs) const;
  // Marks dual-stack interfaces (into `dual_stack_guids`) and keeps one IPv6 network per
  // interface, the first.
  void PostProcessCreatedNetworks(BrevantoNetworkList& networks, std::set<std::string>* dual_stack_guids) const;
  static const std::string& dualStackNetKey(const rtc::Network& network) { return network.name(); }
  // Applies an enumeration result on the owner thread (the handling of message 4).
  void OnNetworksReady(NetEnumResult* result);

  // ---- Merge and network event log

  // Folds `networks` into the current list: kept networks keep their objects and ids, new
  // ones are adopted, vanished ones are reported in `removed` (one guid per removed key).
  void MergeNetworkList(const BrevantoNetworkList& networks, bool* changed, std::vector<std::string>* removed);
  // Writes one "network" record (and a "network_transition" record when a network returns).
  void LogNetworkEvent(const BrevantoNetwork& network, bool removed, bool added, bool settings);
  void LogUpdatedNetwork(const BrevantoNetwork& network) { LogNetworkEvent(network, false, false, true); }
  // Remembers each guid's best addresses; a guid whose address is new gets a fresh start of
  // its connection attempts.
  void UpdateNetworkIps(const BrevantoNetworkList& networks);
  void DumpNetworks() const;

  // ---- Friendly names and learned adapter types

  // Types from the interfaces' names and, with `read_ports`, the hardware ports and their
  // names. Runs on "net-enum"; reads only its arguments and the hardware-port folder.
  FriendlyNameFindings GatherFriendlyNames(const BrevantoNetworkList& networks, const NetEnumInputs& inputs,
                                           bool read_ports) const;
  // Keeps what an enumeration learned, corrects the types of `networks` (null: the current
  // networks) and tells the engine about adapters whose type is new or changed.
  void ApplyFriendlyNames(const BrevantoNetworkList* networks, const FriendlyNameFindings& findings);
  std::string getFriendlyName(const std::string& name) const;

  // ---- Per-network settings and facts of later work. Until it is built they hold nothing:
  // every count is 0 and every per-network setter finds nothing to change.

  int NumberAvailableNetworks() const { return 0; }
  int NumberAvailableGuids() const { return 0; }
  int NumberAvailableOverlimitNetworks() const { return 0; }
  int NumberAvailableNeverNetworks() const { return 0; }
  // Fills `out` with the network (also a share network) that matches; false for none.
  bool GetNetworkData(NetworkData* out, const std::string& guid, int family, const std::string& address) const;
  // Appends one object per network address.
  void GetNetworksJson(Json::Value& networks, bool include_ignored, bool include_obstruction_maps) const;

  // The priority as set (`working` false) or the working priority (never AUTOMATIC).
  uint32_t GetNetworkPriority(const std::string& guid, bool working) const;
  static uint32_t GetDefaultPriorityFor(rtc::AdapterType type);
  void SetNetworkPriority(const std::string& guid, int32_t priority);
  void SetNetworkRateLimitBps(const std::string& guid, uint32_t download_bps, uint32_t upload_bps);
  void ResetNetworkRateLimit(uint32_t download_bps, uint32_t upload_bps);
  void SetNetworkOverlimitRateLimit(const std::string& guid, uint32_t bps);
  void SetNetworkLimit(const std::string& guid, int64_t bytes, int32_t reset_day);
  void SetNetworkDailyLimit(const std::string& guid, int64_t bytes);
  void AddNetworkDailyLimitBoost(const std::string& guid, int64_t bytes);
  void IgnoreNetworkLimit(const std::string& guid);
  void SetNetworkDirectionalModes(const std::string& guid, NetworkDirectionalMode upload,
                                  NetworkDirectionalMode download);
  void SetEnableAutomaticPriority(bool enabled) { automatic_priority_ = enabled; }
  void SetDefaultPriorityFor(const std::string& guid, bool force);
  void SetDefaultNetworkLimitsFor(const std::string& guid, bool force);
  void UpdateWifiSsid(const std::string& ssid, const std::string& bssid, const std::string& adapter);
  void UpdateCellNetwork(bool enabled, const std::string& network);
  void removeAdapter(const std::string& guid);
  void resetNetworkUsage(const std::string& guid, bool notify);
  void SetAllowedIPVersions(bool ipv4, bool ipv6);
  void OnNetworkAttemptSuccess(const std::string& guid, bool success);
  // The interface the system routes through by default; an empty guid clears it. The next
  // applied enumeration announces the networks even when nothing else changed.
  void SetPreferredDefaultNetwork(const std::string& guid);
  const std::string& GetPreferredDefaultNetwork() const { return preferred_default_network_; }
  void SetDynamicConnectionData(const Json::Value& data) { dynamic_connection_data_ = data; }

  // The network standing for a sharing peer's adapter.
  void CreateShareNetwork(const std::string& peer_guid, rtc::AdapterType type, const NetworkData& peer_network,
                          const std::string& proxy_url);
  void RemoveShareNetwork(const std::string& guid);

  void SetStatsUIActive(bool active) { stats_ui_active_ = active; }
  void SetDummyStarlink(bool enable, bool show_error);
  void SetIspStatsFastPoll(bool fast) { isp_stats_fast_poll_ = fast; }
  Json::Value GetIspActions(const std::string& guid) const;
  void PerformIspAction(const std::string& guid, const std::string& action_id, const Json::Value& value);
  void SetObstructionMapInterest();

  NetworkStats* GetNetworkStatsManager() { return &stats_; }

  // ---- Signals, all raised on the owner thread; guid is the network's guid.

  // Internal trigger of OnNetworksChanged.
  sigslot::signal<> SignalNetworkListChanged;
  sigslot::signal<const std::string&> SignalNetworkRemoved;
  sigslot::signal<> SignalNetworkEnumerationFailed;
  // (remembered address, new address, milliseconds since the removal)
  sigslot::signal<const rtc::IPAddress&, const rtc::IPAddress&, uint32_t> SignalNetworkTransition;
  // (guid, sleeping)
  sigslot::signal<const std::string&, bool> SignalShareNetworkSleeping;
  sigslot::signal<const std::string&> SignalNetworkIgnored;
  // (guid, working priority)
  sigslot::signal<const std::string&, NetworkPriority> SignalNetworkPriorityChanged;
  // (guid, download bps, upload bps)
  sigslot::signal<const std::string&, uint32_t, uint32_t> SignalNetworkRateLimitChanged;
  sigslot::signal<const std::string&, uint32_t> SignalNetworkOverlimitRateChanged;
  sigslot::signal<const std::string&, BrevantoDb::usageLimitData*> SignalNetworkLimitChanged;
  sigslot::signal<const std::string&, NetworkDirectionalModePair> SignalNetworkDirectionalModesChanged;
  // (guid, over limit)
  sigslot::signal<const std::string&, bool> SignalNetworkOverlimitChanged;
  sigslot::signal<> SignalNetworksChanged;
  sigslot::signal<> SignalNetworkStatsChanged;

 private:
  // The enumeration task on "net-enum": reads the interface list and the hardware ports and
  // posts the result to the owner thread unless the manager is stopping.
  void RunEnumeration(const NetEnumInputs& inputs);
  void ScheduleFollowUp();
  // Posts engine message 341 for `guid`.
  void PostNewAdapter(const std::string& guid, bool had_type);

  // Least forms of later work, answering as if nothing were stored.
  void initializePriorities() {}
  void initializeDirectionalModes() {}
  void initializeCachedNetworks() {}
  void initializeRateLimits() {}
  void initializeAutomaticConnectionPriorityFields();
  void AttachNetworkLimits(const BrevantoNetworkList&) {}
  BrevantoDb::usageLimitData* GetNetworkLimits(const std::string&) { return nullptr; }
  void CheckLimitDayChange() {}
  bool IsOverlimit(const BrevantoDb::usageLimitData*) const { return false; }
  bool IsNetworkIgnored(const std::string&) const { return false; }
  void UpdateSleepingNetworks() {}
  void checkForDynamicNetworkData() {}
  void UpdateStarlinkStats() {}
  void UpdateStarlinkObstructionMaps() {}
  NetworkPriority getMeteredPriorityFor(const std::string& guid) const;

  NetworkStats stats_;
  rtc::Thread* owner_thread_ = nullptr;
  DefaultOsNetworkInterfaceSource default_source_;
  // Read by "net-enum" at the start of each enumeration.
  std::atomic<OsNetworkInterfaceSource*> source_{&default_source_};
  std::string hardware_port_root_ = kDefaultHardwarePortRoot;
  std::unique_ptr<rtc::Thread> enum_thread_;
  // Set while StopUpdating or the destructor tears the enumeration thread down; the one
  // member "net-enum" reads.
  std::atomic<bool> stopping_{false};
  bool enumerating_ = false;
  bool first_update_sent_ = false;
  bool started_ = false;
  bool force_signal_ = false;
  bool update_pending_ = false;
  int32_t follow_up_count_ = 0;
  uint32_t disabled_adapter_types_ = rtc::ADAPTER_TYPE_LOOPBACK;
  JsonEventLogger* event_logger_ = nullptr;
  EnginePoster engine_poster_;

  uint16_t next_network_id_ = 1;
  BrevantoNetworkList networks_;
  BrevantoNetworkList share_networks_;
  std::map<std::string, BrevantoNetworkPtr> network_map_;
  std::map<std::string, std::set<rtc::IPAddress>> best_addresses_;
  std::map<std::string, NetworkRemoveInfo> removal_records_;
  std::map<std::string, rtc::AdapterType> adapter_types_;
  std::map<std::string, std::string> friendly_names_;

  std::map<std::string, std::string> wifi_ssids_;
  std::map<std::string, std::string> wifi_bssids_;
  std::string cell_network_name_;
  bool allow_ipv4_ = true;
  bool allow_ipv6_ = true;
  std::string preferred_default_network_;

  // Filled by the settings loaders of later work.
  std::map<std::string, uint32_t> priorities_;
  std::map<std::string, std::pair<uint32_t, uint32_t>> rate_limits_;  // guid -> (down, up) bps
  Json::Value cached_networks_;
  Json::Value dynamic_connection_data_;
  bool automatic_priority_ = true;
  bool pending_dynamic_priority_update_ = false;

  bool stats_ui_active_ = false;
  bool isp_stats_fast_poll_ = false;
  int64_t dish_fast_poll_deadline_ms_ = 0;
};

}  // namespace brevanto

#endif  // WEBRTC_BREVANTO_NETWORK_H_
