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
#include <thread>
#include <utility>
#include <vector>

#include "net/networkdata.h"
#include "rtc_base/critical_section.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/network.h"
#include "rtc_base/network_constants.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"
#include "urlfetcher/request_helper.h"
#include "webrtc/brevanto_network_limits.h"
#include "webrtc/dish_priority_advisor.h"
#include "webrtc/network_stats.h"
#include "webrtc/usage_limit_database.h"

struct ifaddrs;

namespace brevanto {

class JsonEventLogger;
class StarlinkStats;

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
                  int prefix_length, rtc::AdapterType type, usageLimitData* limit_data);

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

  // The statistics' description of this network: type text, guid and best address, plus the
  // cellular network of a Cellular network or SSID and BSSID of a Wi-Fi one. Other fields of
  // `key` are left as they are.
  void PopulateNetworkKey(NetworkStats::NetworkKey& key) const;

  // Largest IP packet of the network: the ceiling of the connections' MTU probes.
  uint64_t mtu = 1500;
  NetworkPriority metered_priority = PRIORITY_AUTOMATIC;
  std::string ssid;
  std::string bssid;
  std::string cell_network_name;
  // Owned by the data-limit map; null until attached.
  usageLimitData* limit_data = nullptr;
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

// Global texts of the dynamic network data document: its top-level members.
extern const char DYNAMIC_NETWORK_DATA_NETWORKS[];
extern const char DYNAMIC_NETWORK_DATA_PUBLIC_IPS[];
extern const char DYNAMIC_NETWORK_DATA_SHARED_NETWORK[];

// Where the manager's messages for the engine go: the engine's loop on "main", or a test's
// recorder.
using EnginePoster = std::function<void(uint32_t id, std::unique_ptr<rtc::MessageData> data, int delay_ms)>;
using EngineClearer = std::function<void(uint32_t id)>;
// Makes the manager's dish statistics producer; tests make fakes.
using StarlinkStatsFactory = std::function<std::unique_ptr<StarlinkStats>()>;

// Turns the computer's interfaces into the engine's networks and keeps every per-network
// fact: types and friendly names, priorities, limits, pauses, public-address data and
// statistics. Enumerations run on its own thread "net-enum"; everything else, every signal
// and every message runs on the thread that called StartUpdating ("main"), without locks,
// except the usage records of the data-limit map (see NetworkLimitMap).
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

  // Consecutive failed connection attempts that pause a network.
  static constexpr uint32_t kFailuresBeforePause = 3;
  // The over-limit rate a network gets by default, bits per second.
  static constexpr uint32_t kDefaultOverlimitRateBps = 5000000;
  // Public-address lookups: how long known and unknown facts stay fresh, and how long the
  // engine's lookup request waits for more networks.
  static constexpr int64_t kKnownNetworkDataMaxAgeMs = 86400000;
  static constexpr int64_t kUnknownNetworkDataRetryMs = 300000;
  static constexpr int kNetworkDataLookupDelayMs = 1000;

  // Reads the saved per-network settings. Usage records come from `usage_database` (not
  // owned), the process-wide one when null.
  explicit BrevantoNetworkManager(UsageLimitDatabase* usage_database = nullptr);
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
  // The end of a pause of connection attempts (message 5): the network may be tried again.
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
  virtual rtc::AdapterType getAdapterType(const std::string& guid) const;
  bool IsCellular(const std::string& guid) const { return getAdapterType(guid) == rtc::ADAPTER_TYPE_CELLULAR; }
  // Later enumerations read from `source` (not owned); null puts the system's list back.
  void set_os_interface_source(OsNetworkInterfaceSource* source);
  // The folder whose entries name the interfaces' hardware facts (the sysfs network class).
  // Set before StartUpdating; tests point it at a tree of their own.
  void set_hardware_port_root(const std::string& root) { hardware_port_root_ = root; }
  // Where the messages for the engine go instead of the engine's loop; an empty clearer
  // clears nothing.
  void SetEnginePosterForTesting(EnginePoster poster, EngineClearer clearer = EngineClearer()) {
    engine_poster_ = std::move(poster);
    engine_clearer_ = std::move(clearer);
  }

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
  void DumpNetworks();

  // ---- Friendly names and learned adapter types

  // Types from the interfaces' names and, with `read_ports`, the hardware ports and their
  // names. Runs on "net-enum"; reads only its arguments and the hardware-port folder.
  FriendlyNameFindings GatherFriendlyNames(const BrevantoNetworkList& networks, const NetEnumInputs& inputs,
                                           bool read_ports) const;
  // Keeps what an enumeration learned, corrects the types of `networks` (null: the current
  // networks) and tells the engine about adapters whose type is new or changed.
  void ApplyFriendlyNames(const BrevantoNetworkList* networks, const FriendlyNameFindings& findings);
  std::string getFriendlyName(const std::string& name) const;

  // ---- Connection-attempt failures and pauses

  // State 0: no failure; 1: retrying; 2: paused (three failures in a row or more).
  enum NetworkAttemptState : uint32_t { ATTEMPT_NONE = 0, ATTEMPT_RETRYING = 1, ATTEMPT_PAUSED = 2 };
  struct NetworkAttempt {
    // Failures since the last success or the end of the last pause.
    uint32_t step = 0;
    // Pauses that ran out since the last success.
    uint32_t repeated_pauses = 0;
  };
  // Counts a failed attempt; the third in a row and every later one pause the network.
  void OnNetworkAttemptFail(const std::string& guid);
  // Clears the guid's failures; `signal_change` announces the networks 50 ms later.
  virtual void OnNetworkAttemptSuccess(const std::string& guid, bool signal_change);
  // Creates an empty record for a guid that has none.
  uint32_t GetNetworkAttemptState(const std::string& guid);
  // Pause length after `repeated_pauses` pauses: 60 s more for each up to 300 s.
  static uint32_t GetNetworkPauseTime(uint32_t repeated_pauses);
  void ResetNetworkAttemptStates() { network_attempts_.clear(); }

  // ---- Data limits

  NetworkLimitMap& limits() { return limits_; }
  const NetworkLimitMap& limits() const { return limits_; }
  UsageLimitDatabase* usage_database() const { return usage_database_; }
  // Each network's usage record becomes the one the map holds for its guid (null for none).
  void AttachNetworkLimits(const BrevantoNetworkList& networks);
  // The monthly limit in bytes (0: none) and the day of the month its period starts on (0:
  // a rolling month). Negative limits are refused.
  virtual void SetNetworkLimit(const std::string& guid, int64_t limit, int32_t reset_day);
  // The daily limit in bytes (0: none). Negative limits are refused.
  virtual void SetNetworkDailyLimit(const std::string& guid, int64_t limit);
  // Changes today's extra allowance over the daily limit; it never goes below 0.
  virtual void AddNetworkDailyLimitBoost(const std::string& guid, int64_t change);
  // Lifts the limits for the rest of today.
  virtual void IgnoreNetworkLimit(const std::string& guid);
  // Over the held record's limits; false without one. Reads no database.
  bool IsNetworkOverlimit(const std::string& guid) const;
  bool IsNetworkOverlimitDaily(const std::string& guid) const;
  bool IsNetworkOverlimitMonthly(const std::string& guid) const;

  // ---- Rate limits (bits per second; 0 is no limit)

  struct RateLimit {
    uint32_t download_bps = 0;
    uint32_t upload_bps = 0;
  };
  uint32_t GetNetworkRateLimitDownloadBps(const std::string& guid) const;
  uint32_t GetNetworkRateLimitUploadBps(const std::string& guid) const;
  // The rate an over-limit network is held to; 0 (also for none) makes it unusable.
  uint32_t GetNetworkOverlimitRateLimit(const std::string& guid) const;
  virtual void SetNetworkRateLimitBps(const std::string& guid, uint32_t download_bps, uint32_t upload_bps);
  // Gives every guid that has a rate limit these two rates.
  virtual void ResetNetworkRateLimit(uint32_t download_bps, uint32_t upload_bps);
  virtual void SetNetworkOverlimitRateLimit(const std::string& guid, uint32_t bps);
  // The default over-limit rate, unless one is saved for the guid and `force` is false.
  virtual void SetDefaultNetworkLimitsFor(const std::string& guid, bool force);

  // ---- Dynamic per-network data: public addresses, ISP facts, Wi-Fi and cellular facts

  // The key of a network's entry under "networks": the Wi-Fi access point, the cellular
  // network's name, a share network's guid, else guid and address.
  std::string getDynamicNetworkDataKeyFor(const BrevantoNetworkPtr& network) const;
  std::string getDynamicNetworkDataKeyFor(const std::string& guid) const;
  std::string getDynamicNetworkDataKeyFor(const rtc::IPAddress& address) const;
  // The ISP facts of a network's first public address that has them, or a share network's
  // peer facts; null when there are none.
  Json::Value getDynamicNetworkDataObjectFor(const BrevantoNetworkPtr& network);
  Json::Value getDynamicNetworkDataObjectFor(const std::string& guid);
  Json::Value getDynamicNetworkDataObjectFor(const rtc::IPAddress& address);
  Json::Value getIspDataForIP(const std::string& public_ip) const;
  std::string GetISP(const std::string& guid) const;
  std::string GetISPType(const std::string& guid) const;
  std::string GetISPCountryCode(const std::string& guid) const;
  std::string GetPublicIP(const std::string& guid) const;
  std::string CellularCarrierForGuid(const std::string&) const { return std::string(); }
  // Takes in a location lookup's result: adapter address -> {"publicIp", "type", "isp",
  // "countryCode"}.
  void SetDynamicConnectionData(const Json::Value& data);
  // Takes in the public addresses the tunnel connections show (the transport channel's
  // tunnel-connections list).
  void updateDynamicNetworkIpData(const Json::Value& connections);
  // Asks the engine for a location lookup when some usable network's facts are missing or
  // stale.
  void checkForDynamicNetworkData();
  // One public address of a batch for the entry `key`; the batch ends with
  // finishDynamicConnectionDataIpUpdate.
  void updateDynamicConnectionDataAdapterIp(const std::string& key, const std::string& public_ip);
  void finishDynamicConnectionDataIpUpdate(bool changed);
  void saveDynamicConnectionData();
  const Json::Value& dynamic_network_data() const { return dynamic_connection_data_; }
  // The Wi-Fi network and access point of `adapter` ("*": every Wi-Fi adapter).
  virtual void UpdateWifiSsid(std::string ssid, std::string bssid, std::string adapter);
  std::string GetWifiSsid() { return wifi_ssids_["*"]; }
  std::string GetWifiBssid() { return wifi_bssids_["*"]; }
  virtual void UpdateCellNetwork(bool enabled, const std::string& network);
  // The best address of the guid's last network (current, then share networks) of that
  // family; the unspecified address when none.
  rtc::IPAddress GetNetworkIPv4Address(const std::string& guid) const;
  rtc::IPAddress GetNetworkIPv6Address(const std::string& guid) const;
  // The netmask of the guid's IPv4 network; 255.255.255.255 when none.
  rtc::IPAddress GetNetworkIPv4Mask(const std::string& guid) const;
  // A share network of that guid reaches its peer through a proxy.
  bool isProxiedNetworkGuid(const std::string& guid) const;
  // Networks of the guid exist and all of them are ignored.
  bool IsNetworkIgnored(const std::string& guid) const;

  // ---- Priorities, directional modes and the sleeping level

  // The priority as set (`working` false) or the working priority (never AUTOMATIC).
  uint32_t GetNetworkPriority(const std::string& guid, bool working) const;
  // The table's value, else the saved one, else the type default.
  uint32_t GetSavedNetworkPriority(const std::string& guid) const;
  static uint32_t GetDefaultPriorityFor(rtc::AdapterType type);
  uint32_t GetDefaultPriorityFor(const std::string& guid) const { return GetDefaultPriorityFor(getAdapterType(guid)); }
  virtual void SetNetworkPriority(const std::string& guid, uint32_t priority);
  // AUTOMATIC or the type default, unless a priority is saved and `force` is false.
  virtual void SetDefaultPriorityFor(const std::string& guid, bool force);
  // Turning the switch moves every network still at its type default to AUTOMATIC and back.
  virtual void SetEnableAutomaticPriority(bool enabled);
  bool automatic_priority() const { return automatic_priority_; }
  virtual void SetNetworkDirectionalModes(const std::string& guid, NetworkDirectionalModePair modes);
  NetworkDirectionalModePair GetNetworkDirectionalModes(const std::string& guid) const;
  // Share-client networks whose working priority is above the level sleep.
  void SetSleepingPriorityLevel(int32_t level);
  void StepUpSleepingPriorityLevel();
  void ResetSleepPriorityLevel() { sleeping_level_ = PRIORITY_ALWAYS; }
  int32_t GetSleepingPriorityLevel() const { return sleeping_level_; }
  uint32_t GetLastSleepPriorityLevelUsageTime() const { return sleeping_level_raised_at_; }
  // The network a speed test runs on never sleeps; naming it wakes all but NEVER networks.
  void SetSpeedtestNetwork(const std::string& guid);
  const std::string& GetSpeedtestNetwork() const { return speedtest_network_; }
  void UpdateSleepingNetworks();
  // Usable networks (no share networks, none ignored) at NEVER, and those over a limit that
  // stay usable at the over-limit rate.
  virtual int NumberAvailableNeverNetworks() const;
  virtual int NumberAvailableOverlimitNetworks() const;
  // The ISP of the guid's public address is a satellite-dish service.
  bool IsStarlinkInterface(const std::string& guid) const;
  // The dish producer the working priority consults (not owned); null when there is none.
  // The manager's own producer takes this place once it is made.
  void SetDishPriorityAdvisor(DishPriorityAdvisor* advisor) { dish_advisor_ = advisor; }

  // ---- Dish statistics, obstruction maps and actions

  // Dish statistics are polled every 2 s while the fast-poll window (5 s) is open, every 15 s
  // while a statistics view is open, else every 10 minutes; obstruction maps every minute
  // while a view is open, else every 30 minutes, and only within 2 minutes of the last
  // interest. A trigger never polls sooner than these after the last poll (maps: 10 s).
  static constexpr int kDishStatsFastPollMs = 2000;
  static constexpr int kDishStatsFastPollWindowMs = 5000;
  static constexpr int kDishStatsViewPollMs = 15000;
  static constexpr int kDishStatsIdlePollMs = 600000;
  static constexpr int kDishMapsViewPollMs = 60000;
  static constexpr int kDishMapsIdlePollMs = 1800000;
  static constexpr int kDishMapsMinTriggerDelayMs = 10000;
  static constexpr int kObstructionMapInterestMs = 120000;

  // The producer is made through `factory` from now on (the real one when empty).
  void SetStarlinkStatsFactoryForTesting(StarlinkStatsFactory factory) { starlink_factory_ = std::move(factory); }
  // Hands the dish networks (every IPv4 network in dummy mode when there is none) to the
  // producer, making it on first need, and drops the statistics of networks that stopped
  // being polled. Nothing while "advanced_isp_stats" is off. (Message 6.)
  void UpdateStarlinkStats();
  // The same for obstruction maps, only with a producer and within the interest window. (Message 8.)
  void UpdateStarlinkObstructionMaps();
  // Passes the producer's statistics of the dish networks to the per-network statistics. (Message 9.)
  void ApplyStarlinkStats();
  // Announces new obstruction maps. (Message 10.)
  void ApplyStarlinkObstructionMaps() { SignalNetworkStatsChanged(); }
  // Stores a dish's statistics, with every alert {"value": v} read as v; true when they changed.
  bool SetNetworkIspStats(const std::string& guid, const Json::Value& stats);
  // Polls statistics now, or 15 s after the last poll when that is later.
  void MaybeTriggerStarlinkStats();
  // Polls obstruction maps 60 s after the last poll, but no sooner than 10 s from now.
  void MaybeTriggerStarlinkObstructionMaps();
  // A statistics view opened or closed; opening polls soon.
  virtual void SetStatsUIActive(bool active);
  // Opens a 5 s window of polls every 2 s, starting now; false closes it.
  virtual void SetIspStatsFastPoll(bool on);
  // Opens (or extends) the 2-minute window in which obstruction maps are polled; the next
  // report carries every map again.
  virtual void SetObstructionMapInterest();
  bool IsObstructionMapInterestActive() const;
  // The producer's statistics and obstruction map of the guid; null without a producer.
  Json::Value GetStarlinkStats(const std::string& guid) const;
  Json::Value GetStarlinkObstructionMap(const std::string& guid) const;
  // The actions the dish behind the guid's network offers; empty for no network or no dish.
  virtual Json::Value GetIspActions(const std::string& guid) const;
  // Hands an action to the producer for the guid's dish network; false (with a warning) when
  // there is none or the producer refuses it.
  virtual bool PerformIspAction(const std::string& guid, const std::string& action_id, const Json::Value& value);
  // Makes the producer when needed, switches its dummy mode and polls both at once.
  virtual void SetDummyStarlink(bool enable, bool show_error);

  // ---- Request networks, the default network and request results

  // Appends one entry per network a service request may use (share networks last); when
  // they all belong to one guid every entry of the list gets adapter type 0. Safe on any
  // thread: off the owner thread it reads the snapshot the owner thread keeps.
  virtual void GetRequestNetworks(std::vector<RequestHelper::InterfaceEntry>& list, bool allow_ipv6);
  RequestHelper::InterfaceEntry requestNetworkFromNetwork(const BrevantoNetwork* network) const;
  // The preferred default network when usable, else the lowest working priority (earliest
  // wins ties, except over a guid "cellular"); null when no network is usable.
  BrevantoNetworkPtr GetDefaultNetworkPtr() const;
  RequestHelper::InterfaceEntry GetDefaultRequestNetwork() const;
  int NumberNetworks() const { return static_cast<int>(networks_.size()); }
  int NumberNetworksOfType(rtc::AdapterType type) const;
  virtual int NumberAvailableNetworks() const;
  virtual int NumberAvailableGuids() const;
  // Present guids of the type (once per network), then cached guids of the type.
  std::vector<std::string> getGuidsByType(rtc::AdapterType type) const;
  // Forgets the adapter's limits, usage, saved settings and learned names.
  virtual void removeAdapter(const std::string& guid);
  virtual void resetNetworkUsage(const std::string& guid, bool with_limits);
  void OnNetworkRequestError(const BrevantoNetwork* network, RequestErrorType error);
  void OnNetworkRequestError(const RequestHelper::InterfaceEntry& entry, RequestErrorType error);
  void OnNetworkRequestSuccess(const BrevantoNetwork* network);
  void OnNetworkRequestSuccess(const RequestHelper::InterfaceEntry& entry);
  // Keeps the last five outcomes of the key (guid or interface name, then the address).
  void AddNetworkRequestResult(const std::string& key, bool success);
  // 4 all good, 3 mostly good, 2 undecided, 1 doubtful, 0 failing.
  int GetNetworkRequestState(const std::string& key) const;
  // The key of the guid's network (a share network of the guid wins); false for none.
  bool PopulateNetworkKeyForGuid(const std::string& guid, NetworkStats::NetworkKey& key) const;

  // ---- The networks report

  // Most entries the report fills up to with remembered networks.
  static constexpr Json::ArrayIndex kMaxReportedNetworks = 25;
  // Replaces `networks` with one object per present network (ignored ones only with
  // `include_ignored`), then remembered networks of the cached-networks document, most
  // recently seen first, while fewer than 25 entries are there. Refreshes the cached entries
  // that changed (saving the settings only then) and the usage database's adapter types.
  virtual void GetNetworksJson(Json::Value& networks, bool include_ignored, bool include_obstruction_maps);

  // ---- Share networks and adapter records

  // The network standing for a sharing peer's adapter, reached through the enumerated
  // network named by `peer_network_name` (client) or by the peer's description (host). The
  // same guid and address keeps the network; a new address replaces it.
  virtual void CreateShareNetwork(const std::string& guid, rtc::AdapterType type, const NetworkData& peer,
                                  const std::string& peer_network_name);
  // Removes share network `prefix` and those below it, past a "/" or backslash; empty: none.
  void RemoveShareNetwork(const std::string& prefix);
  // The record of the first network (current list, then share networks) of the guid whose
  // best address has `family` (AF_INET, AF_INET6; 0 any) and the text `address` (empty: any).
  // False and `out` untouched for none.
  bool GetNetworkData(NetworkData* out, const std::string& guid, int family, const std::string& address) const;
  // Fills the record's adapter fields from `network`; fields it does not name stay.
  void ToNetworkData(NetworkData* out, const BrevantoNetwork& network) const;

  // ---- Facts of later work. Until they are built they hold nothing and the calls below
  // change nothing.

  virtual void SetAllowedIPVersions(bool ipv4, bool ipv6);
  // The interface the system routes through by default; an empty guid clears it. The next
  // applied enumeration announces the networks even when nothing else changed.
  void SetPreferredDefaultNetwork(const std::string& guid);
  const std::string& GetPreferredDefaultNetwork() const { return preferred_default_network_; }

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
  sigslot::signal<const std::string&, usageLimitData*> SignalNetworkLimitChanged;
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
  void PostToEngine(uint32_t id, std::unique_ptr<rtc::MessageData> data, int delay_ms);
  void ClearFromEngine(uint32_t id);

  // Settings loaders, in the order the constructor runs them.
  void initializePriorities();
  void initializeDirectionalModes();
  void initializeCachedNetworks();
  void initializeRateLimits();
  void initializeAutomaticConnectionPriorityFields();
  void applyAutomaticConnectionPriorityPolicy();

  // Announces an over-limit flip of the guid's record: `was` before a setter's change, the
  // record's state now.
  void AnnounceOverlimitChange(const std::string& guid, bool was, bool now);
  // The stored ISP facts of a network's first public address that has them, or a share
  // network's peer facts; null when there are none. Changes nothing.
  // `public_ip`, when given, receives the address whose facts were found.
  const Json::Value* FindDynamicRecord(const BrevantoNetwork& network, std::string* public_ip = nullptr) const;
  const Json::Value* FindDynamicRecord(const std::string& guid) const;
  std::string DynamicRecordText(const std::string& guid, const char* member) const;
  NetworkPriority getMeteredPriorityFor(const std::string& guid) const;
  // The sleep rule for one share-client network.
  bool ShouldSleep(const BrevantoNetwork& network) const;
  // Network, share network and priority rules of request networks (without the address
  // family rule).
  bool IsUsableForRequests(const BrevantoNetwork& network) const;
  // Rebuilds the request-network snapshot read off the owner thread; one form per
  // announcement it follows.
  void RefreshRequestNetworks();
  void RefreshRequestNetworks(const std::string&);
  void RefreshRequestNetworks(const std::string&, bool);
  void RefreshRequestNetworks(const std::string&, NetworkPriority);
  void RefreshRequestNetworks(const std::string&, uint32_t, uint32_t);
  void RefreshRequestNetworks(const std::string&, usageLimitData*);
  bool OnOwnerThread() const;
  // The report's SSID, BSSID (by `guid`) and rate limits (by `rate_guid`) of one entry.
  void AddReportSettings(Json::Value& entry, const std::string& guid, const std::string& rate_guid,
                         rtc::AdapterType type) const;
  // The dish networks of Update*; with `all_ipv4`, every network with an IPv4 best address.
  NetworkDataList DishNetworkData(bool all_ipv4) const;
  bool IsDishPollingEnabled() const;
  // Makes the producer and names the manager's thread for its ready messages.
  void CreateStarlinkStats();
  // Replaces a pending message of a dish chain by one after `delay_ms`; nothing before the
  // manager runs.
  void RepostDishPoll(uint32_t id, int64_t delay_ms);

  UsageLimitDatabase* const usage_database_;
  NetworkLimitMap limits_{this};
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
  EngineClearer engine_clearer_;

  uint16_t next_network_id_ = 1;
  BrevantoNetworkList networks_;
  BrevantoNetworkList share_networks_;
  std::map<std::string, BrevantoNetworkPtr> network_map_;
  std::map<std::string, std::set<rtc::IPAddress>> best_addresses_;
  std::map<std::string, NetworkRemoveInfo> removal_records_;
  std::map<std::string, rtc::AdapterType> adapter_types_;
  std::map<std::string, std::string> friendly_names_;
  std::map<std::string, NetworkAttempt> network_attempts_;

  std::map<std::string, std::string> wifi_ssids_;
  std::map<std::string, std::string> wifi_bssids_;
  std::string cell_network_name_;
  bool cell_enabled_ = false;
  bool allow_ipv4_ = true;
  bool allow_ipv6_ = true;
  std::string preferred_default_network_;
  // The constructing thread until StartUpdating names its own, for readers on other threads.
  std::atomic<std::thread::id> request_owner_thread_{std::this_thread::get_id()};

  // One finished request entry of the snapshot.
  struct RequestSnapshotEntry {
    RequestHelper::InterfaceEntry entry;
    std::string guid;
    bool ipv6 = false;
  };
  // Guards the snapshot and the request results.
  rtc::RecursiveCriticalSection request_networks_lock_;
  std::vector<RequestSnapshotEntry> request_snapshot_;       // request_networks_lock_
  std::map<std::string, std::vector<bool>> request_results_;  // request_networks_lock_

  std::map<std::string, uint32_t> priorities_;
  std::map<std::string, NetworkDirectionalModePair> directional_modes_;
  std::map<std::string, RateLimit> rate_limits_;
  std::map<std::string, uint32_t> overlimit_rates_;
  Json::Value cached_networks_;
  Json::Value dynamic_connection_data_;
  bool automatic_priority_ = true;
  bool pending_dynamic_priority_update_ = false;
  int32_t sleeping_level_ = PRIORITY_ALWAYS;
  uint32_t sleeping_level_raised_at_ = 0;  // ProcessTime32
  std::string speedtest_network_;
  DishPriorityAdvisor* dish_advisor_ = nullptr;

  StarlinkStatsFactory starlink_factory_;
  std::unique_ptr<StarlinkStats> starlink_;
  bool stats_ui_active_ = false;
  // Times on the rtc::TimeMillis clock; a deadline of 0 is none.
  int64_t dish_fast_poll_deadline_ms_ = 0;
  int64_t last_dish_stats_poll_ms_ = 0;
  int64_t last_dish_maps_poll_ms_ = 0;
  int64_t obstruction_interest_deadline_ms_ = 0;
  // The "captured_at_ms" of the obstruction map last put into a report, by guid.
  std::map<std::string, int64_t> obstruction_maps_sent_;
};

}  // namespace brevanto

#endif  // WEBRTC_BREVANTO_NETWORK_H_
