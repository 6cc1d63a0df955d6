// Every decoder of the client's records against hostile payloads: a member of a wrong kind
// must decode exactly as if it were absent (or, where presence counts, as if it held null),
// and nothing may crash or throw on huge, deep, out-of-range or non-UTF-8 values.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "clientsdk/client_payload.h"
#include "clientsdk/client_record_json.h"
#include "clientsdk/records/account.h"
#include "clientsdk/records/connection_settings.h"
#include "clientsdk/records/network_sharing.h"
#include "clientsdk/records/service_settings.h"
#include "clientsdk/records/session_records.h"
#include "clientsdk/records/session_stats.h"
#include "clientsdk/records/state.h"
#include "clientsdk/records/traffic_filters.h"
#include "clientsdk/records/websocket_message_handler.h"

namespace brevanto::client {
namespace {

using brevanto_test::ClientPayload;
using brevanto_test::RecordJson;

enum class HostileKind { text, flag, whole, i32, u64, u32, u16, u8, real, textList, objectList, valueList, object };

struct HostileValue {
  std::string name;
  Json::Value value;
  std::vector<HostileKind> rightFor;  // the kinds for which this value is no wrong kind
  bool huge = false;
  // A long list: only list members get it, as every other member reads it like a short one.
  bool longList = false;
};

Json::Value HostileNesting(Json::ValueType type, int depth) {
  Json::Value value(type);
  for (int i = 0; i < depth; ++i) {
    Json::Value outer(type);
    if (type == Json::arrayValue) {
      outer.append(std::move(value));
    } else {
      outer["n"] = std::move(value);
    }
    value = std::move(outer);
  }
  return value;
}

Json::Value HostileTexts(const std::vector<std::string>& texts) {
  Json::Value list(Json::arrayValue);
  for (const std::string& text : texts) list.append(text);
  return list;
}

Json::Value HostileRepeated(const Json::Value& element, Json::ArrayIndex count) {
  Json::Value list(Json::arrayValue);
  list.resize(count);
  for (Json::ArrayIndex i = 0; i < count; ++i) list[i] = element;
  return list;
}

// Built once per test; the tests move each value into a payload and back rather than copy it.
std::vector<HostileValue> HostileValues() {
  const std::string huge(10 * 1024 * 1024, 'x');
  return {
      {"null", Json::Value(), {}},
      {"true", Json::Value(true), {HostileKind::flag}},
      {"text", Json::Value("yes"), {HostileKind::text}},
      {"not UTF-8", Json::Value("\xff\xfe"), {}},
      {"10 MB text", Json::Value(huge), {HostileKind::text}, true},
      {"10 MB, not UTF-8 at the end", Json::Value(huge + "\xc3"), {}, true},
      {"-1", Json::Value(-1), {HostileKind::whole, HostileKind::i32, HostileKind::real}},
      {"256",
       Json::Value(256),
       {HostileKind::whole, HostileKind::i32, HostileKind::u64, HostileKind::u32, HostileKind::u16, HostileKind::real}},
      {"65536",
       Json::Value(65536),
       {HostileKind::whole, HostileKind::i32, HostileKind::u64, HostileKind::u32, HostileKind::real}},
      {"2^31",
       Json::Value(Json::Int64(2147483648)),
       {HostileKind::whole, HostileKind::u64, HostileKind::u32, HostileKind::real}},
      {"-2^31 - 1", Json::Value(Json::Int64(-2147483649)), {HostileKind::whole, HostileKind::real}},
      {"2^32", Json::Value(Json::Int64(4294967296)), {HostileKind::whole, HostileKind::u64, HostileKind::real}},
      {"2^63", Json::Value(Json::UInt64(9223372036854775808ull)), {HostileKind::u64, HostileKind::real}},
      {"2^64 - 1", Json::Value(Json::UInt64(18446744073709551615ull)), {HostileKind::u64, HostileKind::real}},
      {"2^64 as a real", Json::Value(18446744073709551616.0), {HostileKind::real}},
      {"-2^63 - 2048 as a real", Json::Value(-9223372036854777856.0), {HostileKind::real}},
      {"-1e19", Json::Value(-1e19), {HostileKind::real}},
      {"1.5", Json::Value(1.5), {HostileKind::real}},
      {"1e300", Json::Value(1e300), {HostileKind::real}},
      {"infinity", Json::Value(std::numeric_limits<double>::infinity()), {HostileKind::real}},
      {"NaN", Json::Value(std::numeric_limits<double>::quiet_NaN()), {HostileKind::real}},
      {"empty array",
       Json::Value(Json::arrayValue),
       {HostileKind::textList, HostileKind::objectList, HostileKind::valueList}},
      {"array of text", ClientPayload(R"(["a"])"), {HostileKind::textList, HostileKind::valueList}},
      {"array of objects", ClientPayload("[{}]"), {HostileKind::objectList, HostileKind::valueList}},
      {"array of text and a number", ClientPayload(R"(["a", 1])"), {HostileKind::valueList}},
      {"array with text not UTF-8", HostileTexts({"a", "\xed\xa0\x80"}), {HostileKind::valueList}},
      {"array of an object and a number", ClientPayload("[{}, 1]"), {HostileKind::valueList}},
      {"array of a number and an object", ClientPayload("[1, {}]"), {HostileKind::valueList}},
      {"100,000 objects",
       HostileRepeated(Json::Value(Json::objectValue), 100000),
       {HostileKind::objectList, HostileKind::valueList},
       false,
       true},
      {"100,000 numbers", HostileRepeated(Json::Value(1), 100000), {HostileKind::valueList}, false, true},
      {"100,000 texts",
       HostileRepeated(Json::Value("a"), 100000),
       {HostileKind::textList, HostileKind::valueList},
       false,
       true},
      {"empty object", Json::Value(Json::objectValue), {HostileKind::object}},
      {"object of a flag", ClientPayload(R"({"a": true})"), {HostileKind::object}},
      {"arrays nested past the reader's limit", HostileNesting(Json::arrayValue, 1500), {HostileKind::valueList}},
      {"objects nested past the reader's limit", HostileNesting(Json::objectValue, 1500), {HostileKind::object}},
  };
}

// One member a decoder reads, by its path ("ports/0/port": member, element, member).
struct HostileKey {
  std::string path;
  HostileKind kind;
  // The decoder tells a member holding null from an absent one; a wrong kind then reads as null.
  bool presence = false;
};

struct HostileDecoder {
  const char* name;
  const char* base;  // a payload that reads every key
  std::vector<HostileKey> keys;
  // Decodes both payloads; true when the records are the same.
  std::function<bool(const Json::Value&, const Json::Value&)> same;
};

template <typename Decode>
std::function<bool(const Json::Value&, const Json::Value&)> HostileSameRecords(Decode decode) {
  return [decode](const Json::Value& a, const Json::Value& b) { return decode(a) == decode(b); };
}

template <typename Decode>
std::function<bool(const Json::Value&, const Json::Value&)> HostileSameRecordJson(Decode decode) {
  return
      [decode](const Json::Value& a, const Json::Value& b) { return RecordJson(decode(a)) == RecordJson(decode(b)); };
}

// The member at `path`, made where missing.
Json::Value& HostileMemberAt(Json::Value& root, const std::string& path) {
  Json::Value* node = &root;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    node = node->isArray() ? &(*node)[static_cast<Json::ArrayIndex>(std::stoul(part))] : &(*node)[part];
    if (slash == std::string::npos) return *node;
    start = slash + 1;
  }
}

// `base` without the member at `path`, or with null there when the decoder counts presence.
Json::Value HostileReference(const Json::Value& base, const HostileKey& key) {
  Json::Value payload = base;
  if (key.presence) {
    HostileMemberAt(payload, key.path) = Json::Value();
    return payload;
  }
  const size_t slash = key.path.rfind('/');
  Json::Value& parent = slash == std::string::npos ? payload : HostileMemberAt(payload, key.path.substr(0, slash));
  parent.removeMember(key.path.substr(slash + 1));
  return payload;
}

const WebsocketMessageHandler& Hostile() { return WebsocketMessageHandler::sharedInstance(); }

std::vector<HostileDecoder> HostileDecoders() {
  return {
      {"parseState",
       R"({"state": 6})",
       {{"state", HostileKind::whole, true}},
       HostileSameRecords([](const Json::Value& json) { return Hostile().parseState(json); })},
      {"parseVersion",
       R"({"maj": 1, "min": 2, "bug": 3, "build": 4})",
       {{"maj", HostileKind::whole},
        {"min", HostileKind::whole},
        {"bug", HostileKind::whole},
        {"build", HostileKind::whole}},
       HostileSameRecords([](const Json::Value& json) { return Hostile().parseVersion(json); })},
      {"parseError",
       R"({"type": 3, "msg": "m"})",
       {{"type", HostileKind::whole}, {"msg", HostileKind::text}},
       HostileSameRecords([](const Json::Value& json) { return Hostile().parseError(json); })},
      {"parseAccountResults",
       R"({"type": 10, "msg": "m"})",
       {{"type", HostileKind::whole}, {"msg", HostileKind::text}},
       HostileSameRecords([](const Json::Value& json) { return Hostile().parseAccountResults(json); })},
      {"parseAccountingData",
       R"({"isAutoAccount": true, "email": "e", "bytesAvail": 1, "bytesUsed": 2, "isTeam": true,
           "minutesAvail": 3, "minutesUsed": 4, "payTier": 5, "isPaying": true, "periodEndDate": "p",
           "nextPeriodDate": "n", "userId": 6, "account_action": "retry_login"})",
       {{"isAutoAccount", HostileKind::flag},
        {"email", HostileKind::text},
        {"bytesAvail", HostileKind::whole},
        {"bytesUsed", HostileKind::whole},
        {"isTeam", HostileKind::flag},
        {"minutesAvail", HostileKind::whole},
        {"minutesUsed", HostileKind::whole},
        {"payTier", HostileKind::whole},
        {"isPaying", HostileKind::flag},
        {"periodEndDate", HostileKind::text},
        {"nextPeriodDate", HostileKind::text},
        {"userId", HostileKind::whole},
        {"account_action", HostileKind::text}},
       HostileSameRecords([](const Json::Value& json) { return Hostile().parseAccountingData(json); })},
      {"parseFirewallSettings",
       R"({"mode": "denylist", "domains": ["d"], "ipv4": ["4"], "ipv6": ["6"],
           "ports": [{"proto": "tcp", "port": 1, "portRangeEnd": 2}]})",
       {{"mode", HostileKind::text},
        {"domains", HostileKind::textList},
        {"ipv4", HostileKind::textList},
        {"ipv6", HostileKind::textList},
        {"ports", HostileKind::valueList},
        {"ports/0/proto", HostileKind::text, true},
        {"ports/0/port", HostileKind::whole},
        {"ports/0/portRangeEnd", HostileKind::whole}},
       HostileSameRecordJson([](const Json::Value& json) { return Hostile().parseFirewallSettings(json); })},
      {"ActivationCode",
       R"({"activation_code": "c", "activation_url": "u", "type": 3, "msg": "m"})",
       {{"activation_code", HostileKind::text},
        {"activation_url", HostileKind::text},
        {"type", HostileKind::whole},
        {"msg", HostileKind::text}},
       HostileSameRecords(ActivationCode::fromJson)},
      {"DisconnectEvent",
       R"({"disconnectReason": "SLEEP", "sessionEnd": 1.5, "sessionLength": 7, "extendedDisconnectReason": "x"})",
       {{"disconnectReason", HostileKind::text},
        {"sessionEnd", HostileKind::real},
        {"sessionLength", HostileKind::whole},
        {"extendedDisconnectReason", HostileKind::text}},
       HostileSameRecords(DisconnectEvent::fromJson)},
      {"ServerInformation",
       R"({"city": "c", "country": "k", "private": "yes", "num": "3", "torrent": "yes", "residentialProxy": "yes",
           "publicIP": ["192.0.2.1"], "premium": "yes", "dc": "d", "selfHosted": "yes", "displayName": "n"})",
       {{"city", HostileKind::text},
        {"country", HostileKind::text},
        {"private", HostileKind::text},
        {"num", HostileKind::text},
        {"torrent", HostileKind::text},
        {"residentialProxy", HostileKind::text},
        {"publicIP", HostileKind::textList},
        {"premium", HostileKind::text},
        {"dc", HostileKind::text},
        {"selfHosted", HostileKind::text},
        {"displayName", HostileKind::text}},
       HostileSameRecords(ServerInformation::fromJson)},
      // The long name counts only without a display name.
      {"ServerInformation without a display name",
       R"({"longName": "l"})",
       {{"longName", HostileKind::text}},
       HostileSameRecords(ServerInformation::fromJson)},
      {"Settings",
       R"({"encrypted": false, "jumbo_packets": false, "connection_secondary_speed_activation": 1,
           "connection_priority_overflow_treshold": 2, "allow_chacha_encryption": false, "startup_connect": false,
           "header_compress": false, "language": "de", "enable_automatic_priority": true,
           "ulp_report_interval_seconds": 3, "maximum_connect_retry": 4, "maximum_transport_retry": 5,
           "fixed_delay": 6, "downstream_subnets": [{"prefix_length": 24, "address": "10.0.0.1"}],
           "transport_mode": "udp", "tcp_cca": "bbr", "algorithm": "RD", "perconn_encryption": 1,
           "perconn_encryption_settings": {"a": true}, "custom_exclude_ip_ranges": ["10.0.0.0/8"],
           "forward_ports": [{"proto": "tcp", "port": 80}]})",
       {{"encrypted", HostileKind::flag},
        {"jumbo_packets", HostileKind::flag},
        {"connection_secondary_speed_activation", HostileKind::whole},
        {"connection_priority_overflow_treshold", HostileKind::whole},
        {"allow_chacha_encryption", HostileKind::flag},
        {"startup_connect", HostileKind::flag},
        {"header_compress", HostileKind::flag},
        {"language", HostileKind::text},
        {"enable_automatic_priority", HostileKind::flag},
        {"ulp_report_interval_seconds", HostileKind::u32},
        {"maximum_connect_retry", HostileKind::u32},
        {"maximum_transport_retry", HostileKind::u32},
        {"fixed_delay", HostileKind::whole},
        {"downstream_subnets", HostileKind::objectList},
        {"downstream_subnets/0/prefix_length", HostileKind::u8},
        {"downstream_subnets/0/address", HostileKind::text},
        {"transport_mode", HostileKind::text},
        {"tcp_cca", HostileKind::text},
        {"algorithm", HostileKind::text},
        {"perconn_encryption", HostileKind::whole},
        {"perconn_encryption_settings", HostileKind::object},
        {"custom_exclude_ip_ranges", HostileKind::textList},
        {"forward_ports", HostileKind::valueList},
        {"forward_ports/0/proto", HostileKind::text, true},
        {"forward_ports/0/port", HostileKind::whole}},
       HostileSameRecords(Settings::fromJson)},
      {"LocalProxySettings",
       R"({"enabled": false, "matchMode": "denylist", "domains": ["d"], "ipv4": ["4"], "ipv6": ["6"],
           "ports": [{"proto": "udp", "port": 1, "portRangeEnd": 2}], "watchlist_enabled": false,
           "domain_watchlist": [{"title": "t", "enabled": true, "watchedDomains": ["w"], "proxiedDomains": ["p"]}]})",
       {{"enabled", HostileKind::flag},
        {"matchMode", HostileKind::text},
        {"domains", HostileKind::textList},
        {"ipv4", HostileKind::textList},
        {"ipv6", HostileKind::textList},
        {"ports", HostileKind::objectList},
        {"ports/0/proto", HostileKind::text},
        {"ports/0/port", HostileKind::whole},
        {"ports/0/portRangeEnd", HostileKind::whole},
        {"watchlist_enabled", HostileKind::flag},
        {"domain_watchlist", HostileKind::valueList},
        {"domain_watchlist/0/title", HostileKind::text},
        {"domain_watchlist/0/enabled", HostileKind::flag},
        {"domain_watchlist/0/watchedDomains", HostileKind::textList},
        {"domain_watchlist/0/proxiedDomains", HostileKind::textList}},
       HostileSameRecordJson(LocalProxySettings::fromJson)},
      {"StreamingSettings",
       R"({"domains": ["d"], "ipv4": ["4"], "ipv6": ["6"], "ports": [{"proto": "tcp", "port": 1, "portRangeEnd": 2}]})",
       {{"domains", HostileKind::textList},
        {"ipv4", HostileKind::textList},
        {"ipv6", HostileKind::textList},
        {"ports", HostileKind::valueList},
        {"ports/0/proto", HostileKind::text, true},
        {"ports/0/port", HostileKind::whole},
        {"ports/0/portRangeEnd", HostileKind::whole}},
       HostileSameRecordJson(StreamingSettings::fromJson)},
      {"PrivacySettings",
       R"({"dns_addresses": ["1.1.1.1"], "do_not_store_credentials": true, "ipleak": false,
           "request_disable_doh": false, "ondemand": true, "killswitch": true, "advanced_isp_stats": true,
           "residential_proxy_enabled": true})",
       {{"dns_addresses", HostileKind::textList},
        {"do_not_store_credentials", HostileKind::flag},
        {"ipleak", HostileKind::flag},
        {"request_disable_doh", HostileKind::flag},
        {"ondemand", HostileKind::flag},
        {"killswitch", HostileKind::flag},
        {"advanced_isp_stats", HostileKind::flag},
        {"residential_proxy_enabled", HostileKind::flag}},
       HostileSameRecords(PrivacySettings::fromJson)},
      {"ServerSettings",
       R"({"connect_to_best_method": "country", "connect_country": "us|dal|3"})",
       {{"connect_to_best_method", HostileKind::text}, {"connect_country", HostileKind::text}},
       HostileSameRecords(ServerSettings::fromJson)},
      {"DirectorySettings",
       R"({"domain": "d", "gatewayUri": "g"})",
       {{"domain", HostileKind::text}, {"gatewayUri", HostileKind::text}},
       HostileSameRecords(DirectorySettings::fromJson)},
      {"DaemonLogSettings",
       R"({"file_size": 1, "files_per_daemon": 2, "total_files": 3, "log_level": "warn"})",
       {{"file_size", HostileKind::whole},
        {"files_per_daemon", HostileKind::whole},
        {"total_files", HostileKind::whole},
        {"log_level", HostileKind::text}},
       HostileSameRecords(DaemonLogSettings::fromJson)},
      {"IspAction", R"({"id": "reset"})", {{"id", HostileKind::text}}, HostileSameRecords(IspAction::fromJson)},
      {"Subnet",
       R"({"prefix_length": 24, "address": "10.0.0.1"})",
       {{"prefix_length", HostileKind::u8}, {"address", HostileKind::text}},
       HostileSameRecords(Subnet::fromJson)},
      // "bonding_mode" present but not text counts as "STR", so a wrong kind reads as null.
      {"parseStreamingStats",
       R"({"bonding_mode": "RD", "badLoss": true, "badLatency": true, "badMemory": true, "badCpu": true,
           "streams": [{"active": true, "duration": 1, "id": 2, "start_time": 3, "upload_speed": 4.5,
                        "download_speed": 5.5, "average_upload_speed": 6.5, "average_download_speed": 7.5,
                        "group_id": 8, "name": "n", "redundant_saves": 9, "speed_saves": 10, "failover_saves": 11,
                        "health": 2, "remoteIp": "192.0.2.1", "remote_port": 443, "protocol": "udp",
                        "hostname": "h", "user_priority": true, "retransmit_rate": 0.5, "rtt": 12.5}]})",
       {{"bonding_mode", HostileKind::text, true},
        {"badLoss", HostileKind::flag},
        {"badLatency", HostileKind::flag},
        {"badMemory", HostileKind::flag},
        {"badCpu", HostileKind::flag},
        {"streams", HostileKind::valueList},
        {"streams/0/active", HostileKind::flag},
        {"streams/0/duration", HostileKind::u64},
        {"streams/0/id", HostileKind::u64},
        {"streams/0/start_time", HostileKind::u64},
        {"streams/0/upload_speed", HostileKind::real},
        {"streams/0/download_speed", HostileKind::real},
        {"streams/0/average_upload_speed", HostileKind::real},
        {"streams/0/average_download_speed", HostileKind::real},
        {"streams/0/group_id", HostileKind::u64},
        {"streams/0/name", HostileKind::text},
        {"streams/0/redundant_saves", HostileKind::u64},
        {"streams/0/speed_saves", HostileKind::u64},
        {"streams/0/failover_saves", HostileKind::u64},
        {"streams/0/health", HostileKind::whole},
        {"streams/0/remoteIp", HostileKind::text},
        {"streams/0/remote_port", HostileKind::u16},
        {"streams/0/protocol", HostileKind::text},
        {"streams/0/hostname", HostileKind::text},
        {"streams/0/user_priority", HostileKind::flag},
        {"streams/0/retransmit_rate", HostileKind::real},
        {"streams/0/rtt", HostileKind::real}},
       HostileSameRecords([](const Json::Value& json) { return Hostile().parseStreamingStats(json); })},
      {"parseAdapterData",
       R"({"data": [{"guid": "g", "connectionState": 2, "offline": true, "type": "Wi-Fi", "priority": 100,
                     "ssid": "s", "bssid": "b", "rateLimit": {"uploadBps": 1, "downloadBps": 2},
                     "limits": {"max": 3, "resetDay": 4, "maxDaily": 5, "boostDaily": 6, "overlimitRate": 7,
                                "usageDaily": 8, "usage": 9},
                     "workingPriority": 200, "isp": "i", "ispType": "t", "isp_stats": {"a": 1}}]})",
       {{"data", HostileKind::objectList},
        {"data/0/guid", HostileKind::text},
        {"data/0/connectionState", HostileKind::whole},
        {"data/0/offline", HostileKind::flag},
        {"data/0/type", HostileKind::text},
        {"data/0/priority", HostileKind::whole},
        {"data/0/ssid", HostileKind::text},
        {"data/0/bssid", HostileKind::text},
        {"data/0/rateLimit", HostileKind::object},
        {"data/0/rateLimit/uploadBps", HostileKind::whole},
        {"data/0/rateLimit/downloadBps", HostileKind::whole},
        {"data/0/limits", HostileKind::object},
        {"data/0/limits/max", HostileKind::whole},
        {"data/0/limits/resetDay", HostileKind::whole},
        {"data/0/limits/maxDaily", HostileKind::whole},
        {"data/0/limits/boostDaily", HostileKind::whole},
        {"data/0/limits/overlimitRate", HostileKind::whole},
        {"data/0/limits/usageDaily", HostileKind::whole},
        {"data/0/limits/usage", HostileKind::whole},
        {"data/0/workingPriority", HostileKind::whole},
        {"data/0/isp", HostileKind::text},
        {"data/0/ispType", HostileKind::text},
        {"data/0/isp_stats", HostileKind::object}},
       HostileSameRecords([](const Json::Value& json) { return Hostile().parseAdapterData(json); })},
      // A "connections" member of any kind makes a list, so a wrong kind reads as null.
      {"parseConnectionStats",
       R"({"connections": [{"cnnct": false, "guid": "g", "bInF": 1, "bInFL": 2, "ltMs": 3, "localIp": "l",
                            "lsR": 0.5, "lsS": 0.25, "privateIp": "p", "protocol": "udp", "numConns": 4,
                            "remoteIp": "r", "zzz": true, "totBps": 5, "key": "k", "sndBps": 6, "rcvBps": 7,
                            "sndEstMbps": 8.5, "rcvEstMbps": 9.5, "jtms": 10, "mos": 11, "sndBytes": 12,
                            "rcvBytes": 13, "bondFilter": true, "slowConn": true, "poorConn": true}]})",
       {{"connections", HostileKind::objectList, true},  {"connections/0/cnnct", HostileKind::flag},
        {"connections/0/guid", HostileKind::text},       {"connections/0/bInF", HostileKind::whole},
        {"connections/0/bInFL", HostileKind::whole},     {"connections/0/ltMs", HostileKind::whole},
        {"connections/0/localIp", HostileKind::text},    {"connections/0/lsR", HostileKind::real},
        {"connections/0/lsS", HostileKind::real},        {"connections/0/privateIp", HostileKind::text},
        {"connections/0/protocol", HostileKind::text},   {"connections/0/numConns", HostileKind::i32},
        {"connections/0/remoteIp", HostileKind::text},   {"connections/0/zzz", HostileKind::flag},
        {"connections/0/totBps", HostileKind::whole},    {"connections/0/key", HostileKind::text},
        {"connections/0/sndBps", HostileKind::whole},    {"connections/0/rcvBps", HostileKind::whole},
        {"connections/0/sndEstMbps", HostileKind::real}, {"connections/0/rcvEstMbps", HostileKind::real},
        {"connections/0/jtms", HostileKind::whole},      {"connections/0/mos", HostileKind::whole},
        {"connections/0/sndBytes", HostileKind::u64},    {"connections/0/rcvBytes", HostileKind::u64},
        {"connections/0/bondFilter", HostileKind::flag}, {"connections/0/slowConn", HostileKind::flag},
        {"connections/0/poorConn", HostileKind::flag}},
       HostileSameRecords([](const Json::Value& json) { return Hostile().parseConnectionStats(json); })},
      {"parseConnectionStatsGroup",
       R"({"data": [{"time": 1700000000000,
                     "connections": {"a1": {"udp": "1100000000000000ab0000001c0000002d003e190f00000000000000aa"}}}]})",
       {{"data", HostileKind::objectList},
        {"data/0/time", HostileKind::real},
        {"data/0/connections", HostileKind::object},
        {"data/0/connections/a1", HostileKind::object},
        {"data/0/connections/a1/udp", HostileKind::text}},
       HostileSameRecords([](const Json::Value& json) { return Hostile().parseConnectionStatsGroup(json); })},
      {"SessionStats",
       R"({"bytes_recv": 1, "bytes_sent": 2, "encrypted_bytes_recv": 3, "encrypted_bytes_sent": 4,
           "max_download_mbps": 5.5, "max_upload_mbps": 6.5, "days_since_first": 7, "num_failovers": 8,
           "num_sessions": 9, "retrans_bytes": 10, "session_start_time": 11, "total_connected_minutes": 12,
           "tun": {"packets_in": 1, "packets_out": 2, "bytes_in": 3, "bytes_out": 4, "buffer_waits": 5,
                   "packet_waits": 6, "read_queue": 7, "dropped_incoming": 8},
           "packet_handler": {"packets_in": 1, "packets_out": 2, "bytes_in": 3, "bytes_out": 4, "retries": 5},
           "cp_benefit": {"cp_detect": 1, "cp_success": 2},
           "streaming": {"total_failover_saves": 1, "total_speed_saves": 2, "total_redundant_saves": 3,
                         "total_streams": 4, "unique_saves": 5}})",
       {{"bytes_recv", HostileKind::whole},
        {"bytes_sent", HostileKind::whole},
        {"encrypted_bytes_recv", HostileKind::whole},
        {"encrypted_bytes_sent", HostileKind::whole},
        {"max_download_mbps", HostileKind::real},
        {"max_upload_mbps", HostileKind::real},
        {"days_since_first", HostileKind::whole},
        {"num_failovers", HostileKind::whole},
        {"num_sessions", HostileKind::whole},
        {"retrans_bytes", HostileKind::whole},
        {"session_start_time", HostileKind::whole},
        {"total_connected_minutes", HostileKind::whole},
        {"tun", HostileKind::object},
        {"tun/packets_in", HostileKind::whole},
        {"tun/packets_out", HostileKind::whole},
        {"tun/bytes_in", HostileKind::whole},
        {"tun/bytes_out", HostileKind::whole},
        {"tun/buffer_waits", HostileKind::whole},
        {"tun/packet_waits", HostileKind::whole},
        {"tun/read_queue", HostileKind::whole},
        {"tun/dropped_incoming", HostileKind::whole},
        {"packet_handler", HostileKind::object},
        {"packet_handler/packets_in", HostileKind::whole},
        {"packet_handler/packets_out", HostileKind::whole},
        {"packet_handler/bytes_in", HostileKind::whole},
        {"packet_handler/bytes_out", HostileKind::whole},
        {"packet_handler/retries", HostileKind::whole},
        {"cp_benefit", HostileKind::object},
        {"cp_benefit/cp_detect", HostileKind::whole},
        {"cp_benefit/cp_success", HostileKind::whole},
        {"streaming", HostileKind::object},
        {"streaming/total_failover_saves", HostileKind::whole},
        {"streaming/total_speed_saves", HostileKind::whole},
        {"streaming/total_redundant_saves", HostileKind::whole},
        {"streaming/total_streams", HostileKind::whole},
        {"streaming/unique_saves", HostileKind::whole}},
       HostileSameRecords(SessionStats::fromJson)},
      {"SpeedTestResultsData",
       R"({"country": "c", "city": "k", "num_connections": 1, "download": 2.5, "upload": 3.5, "error": true,
           "msg": "m", "type": 2, "resolution": "4K", "fps": 60, "jitter": 4, "latency": 5, "loss": 0.5})",
       {{"country", HostileKind::text},
        {"city", HostileKind::text},
        {"num_connections", HostileKind::whole},
        {"download", HostileKind::real},
        {"upload", HostileKind::real},
        {"error", HostileKind::flag},
        {"msg", HostileKind::text},
        {"type", HostileKind::whole},
        {"resolution", HostileKind::text},
        {"fps", HostileKind::whole},
        {"jitter", HostileKind::whole},
        {"latency", HostileKind::whole},
        {"loss", HostileKind::real}},
       // The decoding time differs from one decode to the next.
       HostileSameRecords([](const Json::Value& json) {
         SpeedTestResultsData result = SpeedTestResultsData::fromJson(json);
         result.testTime = {};
         return result;
       })},
      {"NetworkSharing::Settings",
       R"({"client_enabled": true, "host_enabled": true, "host_tunnel_rate_limit": 1, "host_connect_code": "c",
           "display_name": "d", "p2p_enabled": true, "ffvc_zthjtkj_behavior": "accept",
           "auto_pair_behavior": "auto_user"})",
       {{"client_enabled", HostileKind::flag},
        {"host_enabled", HostileKind::flag},
        {"host_tunnel_rate_limit", HostileKind::u64},
        {"host_connect_code", HostileKind::text},
        {"display_name", HostileKind::text},
        {"p2p_enabled", HostileKind::flag},
        {"ffvc_zthjtkj_behavior", HostileKind::text},
        {"auto_pair_behavior", HostileKind::text}},
       HostileSameRecords(NetworkSharing::Settings::fromJson)},
      {"NetworkSharing::Peer",
       R"({"uuid": "u", "auto_reconnect": true, "have_auth_token": true, "supports_host": true,
           "display_name": "d", "app_name": "a",
           "peer_as_client": {"peerStatus": 2, "tunnelStatus": 9, "allow": true,
                              "usage": {"today": 1, "week": 2, "month": 3, "total": 4}},
           "peer_as_host": {"peerStatus": 1, "tunnelStatus": 1}})",
       {{"uuid", HostileKind::text},
        {"auto_reconnect", HostileKind::flag},
        {"have_auth_token", HostileKind::flag},
        {"supports_host", HostileKind::flag},
        {"display_name", HostileKind::text},
        {"app_name", HostileKind::text},
        {"peer_as_client", HostileKind::object},
        {"peer_as_client/peerStatus", HostileKind::whole},
        {"peer_as_client/tunnelStatus", HostileKind::whole},
        {"peer_as_client/allow", HostileKind::flag},
        {"peer_as_client/usage", HostileKind::object},
        {"peer_as_client/usage/today", HostileKind::whole},
        {"peer_as_client/usage/week", HostileKind::whole},
        {"peer_as_client/usage/month", HostileKind::whole},
        {"peer_as_client/usage/total", HostileKind::whole},
        {"peer_as_host", HostileKind::object}},
       HostileSameRecords(NetworkSharing::Peer::fromJson)},
      {"NetworkSharing::PeerDiscoveryInformation",
       R"({"service_type": "_s._tcp", "p2p_enabled": true, "discovering": true, "host_port": 5000,
           "user_data": "{\"d\": \"x\", \"t\": [\"y\"], \"u\": \"z\"}", "enable_requests": true,
           "service_name": "n"})",
       {{"service_type", HostileKind::text},
        {"p2p_enabled", HostileKind::flag},
        {"discovering", HostileKind::flag},
        {"host_port", HostileKind::i32},
        {"user_data", HostileKind::text},
        {"enable_requests", HostileKind::flag},
        {"service_name", HostileKind::text}},
       HostileSameRecords(NetworkSharing::PeerDiscoveryInformation::fromJson)},
      {"NetworkSharing::PeerHostUserData",
       R"({"d": "x", "t": ["y"], "u": "z"})",
       {{"d", HostileKind::text}, {"t", HostileKind::textList}, {"u", HostileKind::text}},
       HostileSameRecords(NetworkSharing::PeerHostUserData::fromJson)},
  };
}

bool HostileIsList(HostileKind kind) {
  return kind == HostileKind::textList || kind == HostileKind::objectList || kind == HostileKind::valueList;
}

bool HostileRightFor(const HostileValue& value, HostileKind kind) {
  return std::find(value.rightFor.begin(), value.rightFor.end(), kind) != value.rightFor.end();
}

TEST(ClientHostilePayloadsTest, WrongKindsAtEveryKeyReadAsAbsent) {
  std::vector<HostileValue> values = HostileValues();
  for (const HostileDecoder& decoder : HostileDecoders()) {
    const Json::Value base = ClientPayload(decoder.base);
    // The 10 MB texts go to the first text member and the first other member only: all text
    // members read alike, and scanning 10 MB per member under the sanitizers takes long.
    bool hugeTextDone = false;
    bool hugeOtherDone = false;
    for (const HostileKey& key : decoder.keys) {
      const Json::Value reference = HostileReference(base, key);
      // The base payload must set the key to something that counts, or the test proves nothing.
      EXPECT_FALSE(decoder.same(base, reference)) << decoder.name << " does not read " << key.path;
      bool& hugeDone = key.kind == HostileKind::text ? hugeTextDone : hugeOtherDone;
      const bool withHuge = !hugeDone;
      hugeDone = true;
      for (HostileValue& value : values) {
        if (value.huge && !withHuge) continue;
        if (value.longList && !HostileIsList(key.kind)) continue;
        Json::Value payload = base;
        Json::Value& slot = HostileMemberAt(payload, key.path);
        slot.swap(value.value);
        const bool same = decoder.same(payload, reference);  // decoded whatever the kind
        slot.swap(value.value);
        if (!HostileRightFor(value, key.kind)) {
          EXPECT_TRUE(same) << decoder.name << " " << key.path << ": " << value.name;
        }
      }
    }
  }
}

TEST(ClientHostilePayloadsTest, PayloadsThatAreNoObjectsDecodeAsEmpty) {
  const Json::Value empty(Json::objectValue);
  const std::vector<HostileValue> values = HostileValues();
  for (const HostileDecoder& decoder : HostileDecoders()) {
    for (const HostileValue& value : values) {
      if (value.value.isObject()) continue;
      EXPECT_TRUE(decoder.same(value.value, empty)) << decoder.name << ": " << value.name;
    }
  }
}

}  // namespace
}  // namespace brevanto::client
