// The default-setting appliers: one engine message per preset entry, the same message the
// matching local-API command posts, so that the command's handling validates, stores, applies
// and publishes the value. Posted from engine code: the lock-down check lets them through.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "app/engine/message_data.h"
#include "app/engine/post.h"
#include "app/settings/default_settings_apply.h"
#include "base/message_ids.h"
#include "net/tcp_cca.h"
#include "rtc_base/logging.h"
#include "webrtc/brevanto_network.h"

namespace brevanto {
namespace {

constexpr char kApplyingLine[] = "Applying default setting: ";

enum class Kind { kBool, kText, kArray, kObject, kNumber, kUInt32 };

// Keys whose value is posted as it stands, in the record its kind gives.
struct PlainRow {
  std::string_view key;
  Kind kind;
  uint32_t id;
};

constexpr PlainRow kPlainRows[] = {
    {"jumboPackets", Kind::kBool, MSG_SET_DEV_JUMBO_PACKETS},
    {"allowChaChaEncryption", Kind::kBool, MSG_SET_CHACHA_ENCRYPTION_ALLOWED},
    {"startupConnect", Kind::kBool, MSG_SET_STARTUP_CONNECT},
    {"packetAggregation", Kind::kBool, MSG_SET_PACKET_AGGREGATION},
    {"headerCompression", Kind::kBool, MSG_ENABLE_HEADERCOMPRESSION},
    {"forwardedPorts", Kind::kArray, MSG_SET_CONNECTION_FORWARD_PORTS},
    {"downstreamSubnets", Kind::kArray, MSG_SET_DOWNSTREAM_SUBNETS},
    {"overflowThreshold", Kind::kNumber, MSG_SET_OVERFLOW_THRESHOLD},
    {"priorityOverflowThreshold", Kind::kNumber, MSG_SET_PRIORITY_OVERFLOW_THRESHOLD},
    {"crashReports", Kind::kBool, MSG_SET_PRIVACY_CRASH},
    {"killswitch", Kind::kBool, MSG_SET_PRIVACY_KILLSWITCH},
    {"bypass", Kind::kBool, MSG_SET_LOCALPROXY_BYPASS},
    {"dnsleak", Kind::kBool, MSG_SET_PRIVACY_DNSLEAK},
    {"ipleak", Kind::kBool, MSG_SET_PRIVACY_IPLEAK},
    {"dnsAddresses", Kind::kArray, MSG_SET_DNS_SERVERS},
    {"localproxyEnabled", Kind::kBool, MSG_SET_LOCALPROXY_ENABLED},
    {"localproxyMatchMode", Kind::kText, MSG_SET_LOCALPROXY_MATCHMODE},
    {"localproxyDomains", Kind::kArray, MSG_SET_LOCALPROXY_DOMAINS},
    {"localproxyApplications", Kind::kArray, MSG_SET_LOCALPROXY_APPLICATIONS},
    {"localproxyIPv4", Kind::kArray, MSG_SET_LOCALPROXY_IPV4},
    {"localproxyIPv6", Kind::kArray, MSG_SET_LOCALPROXY_IPV6},
    {"localproxyPorts", Kind::kArray, MSG_SET_LOCALPROXY_PORTS},
    {"localproxyDomainWatchlist", Kind::kArray, MSG_SET_LOCALPROXY_DOMAINWATCHLIST},
    {"firewallMode", Kind::kText, MSG_SET_FIREWALL_MODE},
    {"firewallPorts", Kind::kArray, MSG_SET_FIREWALL_PORTS},
    {"firewallDomains", Kind::kArray, MSG_SET_FIREWALL_DOMAINS},
    {"firewallIPv4", Kind::kArray, MSG_SET_FIREWALL_IPV4},
    {"firewallIPv6", Kind::kArray, MSG_SET_FIREWALL_IPV6},
    {"streamingPorts", Kind::kArray, MSG_SET_STREAMING_PORTS},
    {"streamingDomains", Kind::kArray, MSG_SET_STREAMING_DOMAINS},
    {"streamingIPv4", Kind::kArray, MSG_SET_STREAMING_IPV4},
    {"streamingIPv6", Kind::kArray, MSG_SET_STREAMING_IPV6},
    {"enableDefaultRoute", Kind::kBool, MSG_SET_CONNECTION_ENABLE_DEFAULT_ROUTE},
    {"eventLogRetentionDays", Kind::kUInt32, MSG_SET_EVENT_LOG_RETENTION},
    {"ctReportingEnabled", Kind::kBool, MSG_SET_CT_REPORTING_ENABLED},
    {"dtReportingEnabled", Kind::kBool, MSG_SET_DT_REPORTING_ENABLED},
    {"doNotStoreCredentials", Kind::kBool, MSG_SET_DO_NOT_STORE_CREDENTIALS},
    {"ulpReportIntervalSeconds", Kind::kUInt32, MSG_SET_ULP_REPORT_INTERVAL_SECONDS},
    {"ulpReportBatchingCount", Kind::kUInt32, MSG_SET_ULP_REPORT_BATCHING_COUNT},
    {"appLookup", Kind::kBool, MSG_SET_APP_LOOKUP_ENABLED},
    {"daemonLogSettings", Kind::kObject, MSG_DAEMON_LOG_SETTINGS},
    {"maxRedundantSends", Kind::kUInt32, MSG_SET_MAX_REDUNDANT_SENDS},
    {"networkSharingClientEnabled", Kind::kBool, MSG_SET_NETWORKSHARING_CLIENT_ENABLED},
    {"networkSharingPairRequestBehavior", Kind::kText, MSG_SET_NETWORKSHARING_FFVC_ZTHJTKJ_BEHAVIOR},
    {"networkSharingAutoPairBehavior", Kind::kText, MSG_SET_NETWORKSHARING_AUTO_PAIR_BEHAVIOR},
    {"networkSharingAlwaysOnDiscovery", Kind::kBool, MSG_SET_NETWORKSHARING_ALWAYS_ON_DISCOVERY},
    {"networkSharingP2pEnabled", Kind::kBool, MSG_SET_NETWORKSHARING_P2P_ENABLED},
    {"networkSharingAllowCrossDirectory", Kind::kBool, MSG_SET_NETWORKSHARING_ALLOW_CROSS_DIRECTORY},
    {"maximumConnectRetry", Kind::kUInt32, MSG_SET_MAXIMUM_CONNECT_RETRY},
    {"maximumTransportRetry", Kind::kUInt32, MSG_SET_MAXIMUM_TRANSPORT_RETRY},
    {"transportRotationMinutes", Kind::kUInt32, MSG_SET_TRANSPORT_ROTATION_MINUTES},
    {"automaticConnectionPriority", Kind::kBool, MSG_SET_ENABLE_AUTOMATIC_CONNECTION_PRIORITY},
    {"packetPoolSize", Kind::kText, MSG_SET_PACKET_POOL_SIZE},
    {"apiProtection", Kind::kBool, MSG_SET_PRIVACY_API_PROTECTION},
    {"appAnalytics", Kind::kBool, MSG_SET_PRIVACY_APP_ANALYTICS},
    {"kestoranAllowed", Kind::kBool, MSG_KESTORAN_SET_ALLOWED},
    {"kestoranRoutingMode", Kind::kText, MSG_KESTORAN_SET_ROUTING_MODE},
    {"dscpQueues", Kind::kArray, MSG_SET_DSCP_QUEUES},
    {"trafficRules", Kind::kArray, MSG_SET_TRAFFIC_RULES},
    {"restrictToPrivate", Kind::kBool, MSG_SET_RESTRICT_TO_PRIVATE},
    {"residentialProxyEnabled", Kind::kBool, MSG_SET_RESIDENTIAL_PROXY_ENABLED},
};

// A JSON number (integer or floating point), never a bool.
bool IsNumber(const Json::Value& value) {
  return value.type() == Json::intValue || value.type() == Json::uintValue || value.type() == Json::realValue;
}

// An integral number that fits in 64 bits, signed or not.
bool IsInteger64(const Json::Value& value) {
  return IsNumber(value) && value.isIntegral() && (value.isInt64() || value.isUInt64());
}

bool HasKind(const Json::Value& value, Kind kind) {
  switch (kind) {
    case Kind::kBool:
      return value.isBool();
    case Kind::kText:
      return value.isString();
    case Kind::kArray:
      return value.isArray();
    case Kind::kObject:
      return value.isObject();
    case Kind::kNumber:
      return IsNumber(value);
    case Kind::kUInt32:
      return IsNumber(value) && value.isUInt();
  }
  return false;
}

void PostPlain(const PlainRow& row, const Json::Value& value) {
  if (!HasKind(value, row.kind)) return;
  std::unique_ptr<rtc::MessageData> data;
  switch (row.kind) {
    case Kind::kBool:
      data = std::make_unique<BoolMessageData>(value.asBool());
      break;
    case Kind::kText:
      data = std::make_unique<StringMessageData>(value.asString());
      break;
    case Kind::kArray:
    case Kind::kObject:
      data = std::make_unique<JsonResultMsgData>(value);
      break;
    case Kind::kNumber:
      data = std::make_unique<DoubleMessageData>(value.asDouble());
      break;
    case Kind::kUInt32:
      data = std::make_unique<UIntMessageData>(value.asUInt());
      break;
  }
  PostToMain(row.id, std::move(data));
}

// An integer of 64 bits narrowed to [low, high]: values outside the field saturate instead
// of wrapping round to an unrelated setting.
template <typename T>
T Saturated(const Json::Value& value) {
  if (value.isInt64()) {
    const int64_t number = value.asInt64();
    if (number < static_cast<int64_t>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (std::numeric_limits<T>::max() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
        number > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      return std::numeric_limits<T>::max();
    }
    return static_cast<T>(number);
  }
  const uint64_t number = value.asUInt64();
  if (number > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(number);
}

size_t CountSeparators(const std::string& text) { return std::count(text.begin(), text.end(), '|'); }

// A location text ("us-nyc", "#us-nyc-3") as connect method and "|"-separated location.
void ConvertLocation(std::string text, std::string& method, std::string& location) {
  method = "country";
  if (!text.empty() && text.front() == '#') {
    method = "exact";
    text.erase(0, 1);
  }
  std::replace(text.begin(), text.end(), '-', '|');
  location = std::move(text);
}

void ApplyConnectMethod(const Json::Value& value) {
  if (!value.isString()) return;
  static constexpr struct {
    std::string_view word;
    const char* method;
  } kWords[] = {{"closest", "user"}, {"public", "userpublic"}, {"private", "userprivate"}, {"p2p", "p2p"},
                {"proxy", "proxy"}};
  const std::string text = value.asString();
  for (const auto& word : kWords) {
    if (text == word.word) {
      PostToMain(MSG_SET_SERVER_CONNECTBEST, std::make_unique<ConnectSettingsData>(word.method, std::string()));
      return;
    }
  }
  std::string method;
  std::string location;
  ConvertLocation(text, method, location);
  const size_t separators = CountSeparators(location);
  if (method == "exact" ? separators != 2 : separators > 2) return;
  PostToMain(MSG_SET_SERVER_CONNECTBEST, std::make_unique<ConnectSettingsData>(method, location));
}

void ApplyConnect(const Json::Value& value) {
  if (!value.isString()) return;
  const std::string text = value.asString();
  for (std::string_view word : {"closest", "public", "private", "p2p", "proxy"}) {
    if (text == word) return;
  }
  std::string method;
  std::string location;
  ConvertLocation(text, method, location);
  if (CountSeparators(location) != (method == "exact" ? 2u : 1u)) return;
  PostToMain(MSG_SERVER_AUTO_CONNECT, std::make_unique<StringMessageData>(location));
}

// Keys whose value is checked or converted beyond its kind; other keys change nothing.
void ApplySpecialGlobal(const std::string& key, const Json::Value& value) {
  if (key == "encrypted") {
    if (value.isBool()) PostToMain(MSG_SET_ENCRYPTION_ENABLED, std::make_unique<SetEncryptionData>("", value.asBool()));
  } else if (key == "bondingMode") {
    static constexpr struct {
      std::string_view word;
      const char* mode;
    } kModes[] = {{"speed", "SP"}, {"redundant", "RD"}, {"streaming", "STR"}};
    for (const auto& mode : kModes) {
      if (value.isString() && value.asString() == mode.word) {
        PostToMain(MSG_SET_CONNECTION_ALGORITHM, std::make_unique<StringMessageData>(mode.mode));
      }
    }
  } else if (key == "transportMode") {
    if (!value.isString()) return;
    const std::string mode = value.asString();
    for (std::string_view accepted : {"auto", "tcp", "udp", "websocket", "tcp-multi"}) {
      if (mode == accepted) PostToMain(MSG_SET_CONNECTION_TRANSPORT, std::make_unique<StringMessageData>(mode));
    }
  } else if (key == "tcpCca") {
    if (value.isString() && ToTcpCcaValue(value.asString())) {
      PostToMain(MSG_SET_TCP_CCA, std::make_unique<StringMessageData>(value.asString()));
    }
  } else if (key == "connectMethod") {
    ApplyConnectMethod(value);
  } else if (key == "connect") {
    ApplyConnect(value);
  } else if (key == "rateLimit") {
    if (!IsInteger64(value)) return;
    uint32_t download = 0;
    uint32_t upload = 0;
    extractRateLimits(value, download, upload);
    PostToMain(MSG_RESET_NETWORK_RATE_LIMIT, std::make_unique<SetNetworkRateLimitData>("", download, upload));
  } else if (key == "requestToDisableDoH") {
    bool flag = false;
    if (value.isBool()) {
      flag = value.asBool();
    } else if (IsNumber(value)) {
      flag = value.asDouble() != 0.0;
    } else if (!value.isNull()) {
      return;
    }
    PostToMain(MSG_SET_REQUEST_TO_DISABLE_DOH, std::make_unique<BoolMessageData>(flag));
  } else if (key == "vendorLocalSettings") {
    if (value.isObject()) PostToMain(MSG_SET_VENDOR_LOCAL_SETTINGS, std::make_unique<VendorSettingsMsgData>(value, false));
  } else if (key == "fixedDelay") {
    if (HasKind(value, Kind::kUInt32)) {
      PostToMain(MSG_SET_FIXED_DELAY, std::make_unique<UInt16MessageData>(Saturated<uint16_t>(value)));
    }
  }
}

void PostAdapterSetting(const std::string& key, const std::string& guid, const Json::Value& value) {
  if (key == "priorities") {
    if (value.isString()) {
      PostToMain(MSG_SET_NET_PRIORITY,
                 std::make_unique<SetNetworkPriorityData>(guid, DefaultSettingPriorityCode(value.asString())));
    }
  } else if (key == "perConnectionEncryptionSettings") {
    if (value.isBool()) PostToMain(MSG_SET_ADAPTER_ENCRYPTION_ENABLED, std::make_unique<SetEncryptionData>(guid, value.asBool()));
  } else if (key == "rateLimit") {
    uint32_t download = 0;
    uint32_t upload = 0;
    extractRateLimits(value, download, upload);
    PostToMain(MSG_SET_NET_RATE_LIMIT, std::make_unique<SetNetworkRateLimitData>(guid, download, upload));
  } else if (key == "monthlyLimit") {
    const Json::Value* limit = DefaultSettingMember(value, "monthlyLimit");
    if (!limit || !IsInteger64(*limit)) return;
    const Json::Value* reset_day = DefaultSettingMember(value, "monthlyResetDay");
    if (reset_day && !IsInteger64(*reset_day)) return;
    PostToMain(MSG_SET_NET_LIMIT, std::make_unique<SetNetworkLimitData>(guid, Saturated<int64_t>(*limit),
                                                                        reset_day ? Saturated<int32_t>(*reset_day) : 0));
  } else if (key == "dailyLimit") {
    if (IsInteger64(value)) {
      PostToMain(MSG_SET_NET_DAILY_LIMIT, std::make_unique<SetNetworkLimitData>(guid, Saturated<int64_t>(value), 0));
    }
  } else if (key == "overlimitRateLimit") {
    if (!IsInteger64(value)) return;
    const uint32_t rate = Saturated<uint32_t>(value);
    PostToMain(MSG_SET_NETWORK_OVERLIMIT_RATE, std::make_unique<SetNetworkRateLimitData>(guid, rate, rate));
  }
}

const Json::Value& ValueOf(const Json::Value& entry) {
  static const Json::Value kNull;
  const Json::Value* value = DefaultSettingMember(entry, "value");
  return value ? *value : kNull;
}

// The networks of one adapter type that `name` names; null for "Unknown" and other names.
const rtc::AdapterType* NamedAdapterType(const std::string& name) {
  static constexpr struct {
    std::string_view name;
    rtc::AdapterType type;
  } kNamed[] = {
      {"VPN", rtc::ADAPTER_TYPE_VPN},
      {"Wi-Fi", rtc::ADAPTER_TYPE_WIFI},
      {"Ethernet", rtc::ADAPTER_TYPE_ETHERNET},
      {"Cellular", rtc::ADAPTER_TYPE_CELLULAR},
      {"Loopback", rtc::ADAPTER_TYPE_LOOPBACK},
      {"Bluetooth", rtc::ADAPTER_TYPE_BLUETOOTH},
      {"NetworkShare Client", rtc::ADAPTER_TYPE_NETWORKSHARE_CLIENT},
      {"NetworkShare Host", rtc::ADAPTER_TYPE_NETWORKSHARE_HOST},
  };
  for (const auto& named : kNamed) {
    if (named.name == name) return &named.type;
  }
  return nullptr;
}

}  // namespace

void extractRateLimits(const Json::Value& value, uint32_t& download, uint32_t& upload) {
  auto is_rate = [](const Json::Value* rate) { return rate && HasKind(*rate, Kind::kUInt32); };
  if (value.isObject()) {
    if (const Json::Value* rate = DefaultSettingMember(value, "downloadBps"); is_rate(rate)) download = rate->asUInt();
    if (const Json::Value* rate = DefaultSettingMember(value, "uploadBps"); is_rate(rate)) upload = rate->asUInt();
  } else if (HasKind(value, Kind::kUInt32)) {
    download = value.asUInt();
    upload = value.asUInt();
  }
}

int32_t DefaultSettingPriorityCode(const std::string& text) {
  if (text == "secondary") return 1;
  if (text == "backup") return 2;
  if (text == "never") return 100;
  if (text == "automatic") return 200;
  return 0;
}

std::vector<std::string> getGuidsForAdapterSettingCall(const BrevantoNetworkManager* manager,
                                                       const std::string& adapter_type) {
  if (!manager) return {};
  if (const rtc::AdapterType* type = NamedAdapterType(adapter_type)) return manager->getGuidsByType(*type);
  // "Unknown": every type without a name of its own in the documents.
  std::vector<std::string> guids;
  for (rtc::AdapterType type : {rtc::ADAPTER_TYPE_UNKNOWN, rtc::ADAPTER_TYPE_VPN, rtc::ADAPTER_TYPE_LOOPBACK,
                                rtc::ADAPTER_TYPE_ANY, rtc::ADAPTER_TYPE_BLUETOOTH}) {
    for (std::string& guid : manager->getGuidsByType(type)) {
      if (std::find(guids.begin(), guids.end(), guid) == guids.end()) guids.push_back(std::move(guid));
    }
  }
  return guids;
}

void applyGlobalDefaultSetting(const std::string& key, const Json::Value& entry) {
  RTC_LOG(LS_INFO) << kApplyingLine << key;
  const Json::Value& value = ValueOf(entry);
  for (const PlainRow& row : kPlainRows) {
    if (row.key == key) {
      PostPlain(row, value);
      return;
    }
  }
  ApplySpecialGlobal(key, value);
}

void applyAdapterDefaultSetting(const BrevantoNetworkManager* manager, const std::string& key,
                                const std::string& adapter_type, const Json::Value& entry) {
  RTC_LOG(LS_INFO) << kApplyingLine << key << " " << adapter_type;
  const Json::Value& value = ValueOf(entry);
  for (const std::string& guid : getGuidsForAdapterSettingCall(manager, adapter_type)) {
    PostAdapterSetting(key, guid, value);
  }
}

}  // namespace brevanto
