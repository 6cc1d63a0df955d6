// Every decoder of the client's records against hostile payloads: a member of a wrong kind
// must decode exactly as if it were absent (or, where presence counts, as if it held null),
// and nothing may crash or throw on huge, deep, out-of-range or non-UTF-8 values.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "clientsdk/client_payload.h"
#include "clientsdk/client_record_json.h"
#include "clientsdk/records/account.h"
#include "clientsdk/records/connection_settings.h"
#include "clientsdk/records/service_settings.h"
#include "clientsdk/records/session_records.h"
#include "clientsdk/records/state.h"
#include "clientsdk/records/traffic_filters.h"
#include "clientsdk/records/websocket_message_handler.h"

namespace brevanto::client {
namespace {

using brevanto_test::ClientPayload;
using brevanto_test::RecordJson;

enum class Kind { text, flag, whole, u32, u8, real, textList, objectList, valueList, object };

struct HostileValue {
  std::string name;
  Json::Value value;
  std::vector<Kind> rightFor;  // the kinds for which this value is no wrong kind
  bool huge = false;
};

Json::Value Nested(Json::ValueType type, int depth) {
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

// Built once per test; the tests move each value into a payload and back rather than copy it.
std::vector<HostileValue> HostileValues() {
  const std::string huge(10 * 1024 * 1024, 'x');
  return {
      {"null", Json::Value(), {}},
      {"true", Json::Value(true), {Kind::flag}},
      {"text", Json::Value("yes"), {Kind::text}},
      {"not UTF-8", Json::Value("\xff\xfe"), {}},
      {"10 MB text", Json::Value(huge), {Kind::text}, true},
      {"10 MB, not UTF-8 at the end", Json::Value(huge + "\xc3"), {}, true},
      {"-1", Json::Value(-1), {Kind::whole, Kind::real}},
      {"256", Json::Value(256), {Kind::whole, Kind::u32, Kind::real}},
      {"2^32", Json::Value(Json::Int64(4294967296)), {Kind::whole, Kind::real}},
      {"2^63", Json::Value(Json::UInt64(9223372036854775808ull)), {Kind::real}},
      {"2^64 as a real", Json::Value(18446744073709551616.0), {Kind::real}},
      {"-1e19", Json::Value(-1e19), {Kind::real}},
      {"1.5", Json::Value(1.5), {Kind::real}},
      {"1e300", Json::Value(1e300), {Kind::real}},
      {"empty array", Json::Value(Json::arrayValue), {Kind::textList, Kind::objectList, Kind::valueList}},
      {"array of text", ClientPayload(R"(["a"])"), {Kind::textList, Kind::valueList}},
      {"array of objects", ClientPayload("[{}]"), {Kind::objectList, Kind::valueList}},
      {"array of text and a number", ClientPayload(R"(["a", 1])"), {Kind::valueList}},
      {"array with text not UTF-8", HostileTexts({"a", "\xed\xa0\x80"}), {Kind::valueList}},
      {"empty object", Json::Value(Json::objectValue), {Kind::object}},
      {"object of a flag", ClientPayload(R"({"a": true})"), {Kind::object}},
      {"arrays nested past the reader's limit", Nested(Json::arrayValue, 1500), {Kind::valueList}},
      {"objects nested past the reader's limit", Nested(Json::objectValue, 1500), {Kind::object}},
  };
}

// One member a decoder reads, by its path ("ports/0/port": member, element, member).
struct HostileKey {
  std::string path;
  Kind kind;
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
std::function<bool(const Json::Value&, const Json::Value&)> SameRecords(Decode decode) {
  return [decode](const Json::Value& a, const Json::Value& b) { return decode(a) == decode(b); };
}

template <typename Decode>
std::function<bool(const Json::Value&, const Json::Value&)> SameRecordJson(Decode decode) {
  return [decode](const Json::Value& a, const Json::Value& b) { return RecordJson(decode(a)) == RecordJson(decode(b)); };
}

// The member at `path`, made where missing.
Json::Value& AtPath(Json::Value& root, const std::string& path) {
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
Json::Value Reference(const Json::Value& base, const HostileKey& key) {
  Json::Value payload = base;
  if (key.presence) {
    AtPath(payload, key.path) = Json::Value();
    return payload;
  }
  const size_t slash = key.path.rfind('/');
  Json::Value& parent = slash == std::string::npos ? payload : AtPath(payload, key.path.substr(0, slash));
  parent.removeMember(key.path.substr(slash + 1));
  return payload;
}

const WebsocketMessageHandler& Hostile() { return WebsocketMessageHandler::sharedInstance(); }

std::vector<HostileDecoder> HostileDecoders() {
  return {
      {"parseState", R"({"state": 6})", {{"state", Kind::whole, true}},
       SameRecords([](const Json::Value& json) { return Hostile().parseState(json); })},
      {"parseVersion", R"({"maj": 1, "min": 2, "bug": 3, "build": 4})",
       {{"maj", Kind::whole}, {"min", Kind::whole}, {"bug", Kind::whole}, {"build", Kind::whole}},
       SameRecords([](const Json::Value& json) { return Hostile().parseVersion(json); })},
      {"parseError", R"({"type": 3, "msg": "m"})", {{"type", Kind::whole}, {"msg", Kind::text}},
       SameRecords([](const Json::Value& json) { return Hostile().parseError(json); })},
      {"parseAccountResults", R"({"type": 10, "msg": "m"})", {{"type", Kind::whole}, {"msg", Kind::text}},
       SameRecords([](const Json::Value& json) { return Hostile().parseAccountResults(json); })},
      {"parseAccountingData",
       R"({"isAutoAccount": true, "email": "e", "bytesAvail": 1, "bytesUsed": 2, "isTeam": true,
           "minutesAvail": 3, "minutesUsed": 4, "payTier": 5, "isPaying": true, "periodEndDate": "p",
           "nextPeriodDate": "n", "userId": 6, "account_action": "retry_login"})",
       {{"isAutoAccount", Kind::flag}, {"email", Kind::text}, {"bytesAvail", Kind::whole},
        {"bytesUsed", Kind::whole}, {"isTeam", Kind::flag}, {"minutesAvail", Kind::whole},
        {"minutesUsed", Kind::whole}, {"payTier", Kind::whole}, {"isPaying", Kind::flag},
        {"periodEndDate", Kind::text}, {"nextPeriodDate", Kind::text}, {"userId", Kind::whole},
        {"account_action", Kind::text}},
       SameRecords([](const Json::Value& json) { return Hostile().parseAccountingData(json); })},
      {"parseFirewallSettings",
       R"({"mode": "denylist", "domains": ["d"], "ipv4": ["4"], "ipv6": ["6"],
           "ports": [{"proto": "tcp", "port": 1, "portRangeEnd": 2}]})",
       {{"mode", Kind::text}, {"domains", Kind::textList}, {"ipv4", Kind::textList}, {"ipv6", Kind::textList},
        {"ports", Kind::valueList}, {"ports/0/proto", Kind::text, true}, {"ports/0/port", Kind::whole},
        {"ports/0/portRangeEnd", Kind::whole}},
       SameRecordJson([](const Json::Value& json) { return Hostile().parseFirewallSettings(json); })},
      {"ActivationCode", R"({"activation_code": "c", "activation_url": "u", "type": 3, "msg": "m"})",
       {{"activation_code", Kind::text}, {"activation_url", Kind::text}, {"type", Kind::whole}, {"msg", Kind::text}},
       SameRecords(ActivationCode::fromJson)},
      {"DisconnectEvent",
       R"({"disconnectReason": "SLEEP", "sessionEnd": 1.5, "sessionLength": 7, "extendedDisconnectReason": "x"})",
       {{"disconnectReason", Kind::text}, {"sessionEnd", Kind::real}, {"sessionLength", Kind::whole},
        {"extendedDisconnectReason", Kind::text}},
       SameRecords(DisconnectEvent::fromJson)},
      {"ServerInformation",
       R"({"city": "c", "country": "k", "private": "yes", "num": "3", "torrent": "yes", "residentialProxy": "yes",
           "publicIP": ["192.0.2.1"], "premium": "yes", "dc": "d", "selfHosted": "yes", "displayName": "n"})",
       {{"city", Kind::text}, {"country", Kind::text}, {"private", Kind::text}, {"num", Kind::text},
        {"torrent", Kind::text}, {"residentialProxy", Kind::text}, {"publicIP", Kind::textList},
        {"premium", Kind::text}, {"dc", Kind::text}, {"selfHosted", Kind::text}, {"displayName", Kind::text}},
       SameRecords(ServerInformation::fromJson)},
      // The long name counts only without a display name.
      {"ServerInformation without a display name", R"({"longName": "l"})", {{"longName", Kind::text}},
       SameRecords(ServerInformation::fromJson)},
      {"Settings",
       R"({"encrypted": false, "jumbo_packets": false, "connection_secondary_speed_activation": 1,
           "connection_priority_overflow_treshold": 2, "allow_chacha_encryption": false, "startup_connect": false,
           "header_compress": false, "language": "de", "enable_automatic_priority": true,
           "ulp_report_interval_seconds": 3, "maximum_connect_retry": 4, "maximum_transport_retry": 5,
           "fixed_delay": 6, "downstream_subnets": [{"prefix_length": 24, "address": "10.0.0.1"}],
           "transport_mode": "udp", "tcp_cca": "bbr", "algorithm": "RD", "perconn_encryption": 1,
           "perconn_encryption_settings": {"a": true}, "custom_exclude_ip_ranges": ["10.0.0.0/8"],
           "forward_ports": [{"proto": "tcp", "port": 80}]})",
       {{"encrypted", Kind::flag},
        {"jumbo_packets", Kind::flag},
        {"connection_secondary_speed_activation", Kind::whole},
        {"connection_priority_overflow_treshold", Kind::whole},
        {"allow_chacha_encryption", Kind::flag},
        {"startup_connect", Kind::flag},
        {"header_compress", Kind::flag},
        {"language", Kind::text},
        {"enable_automatic_priority", Kind::flag},
        {"ulp_report_interval_seconds", Kind::u32},
        {"maximum_connect_retry", Kind::u32},
        {"maximum_transport_retry", Kind::u32},
        {"fixed_delay", Kind::whole},
        {"downstream_subnets", Kind::objectList},
        {"downstream_subnets/0/prefix_length", Kind::u8},
        {"downstream_subnets/0/address", Kind::text},
        {"transport_mode", Kind::text},
        {"tcp_cca", Kind::text},
        {"algorithm", Kind::text},
        {"perconn_encryption", Kind::whole},
        {"perconn_encryption_settings", Kind::object},
        {"custom_exclude_ip_ranges", Kind::textList},
        {"forward_ports", Kind::valueList},
        {"forward_ports/0/proto", Kind::text, true},
        {"forward_ports/0/port", Kind::whole}},
       SameRecords(Settings::fromJson)},
      {"LocalProxySettings",
       R"({"enabled": false, "matchMode": "denylist", "domains": ["d"], "ipv4": ["4"], "ipv6": ["6"],
           "ports": [{"proto": "udp", "port": 1, "portRangeEnd": 2}], "watchlist_enabled": false,
           "domain_watchlist": [{"title": "t", "enabled": true, "watchedDomains": ["w"], "proxiedDomains": ["p"]}]})",
       {{"enabled", Kind::flag},
        {"matchMode", Kind::text},
        {"domains", Kind::textList},
        {"ipv4", Kind::textList},
        {"ipv6", Kind::textList},
        {"ports", Kind::objectList},
        {"ports/0/proto", Kind::text},
        {"ports/0/port", Kind::whole},
        {"ports/0/portRangeEnd", Kind::whole},
        {"watchlist_enabled", Kind::flag},
        {"domain_watchlist", Kind::valueList},
        {"domain_watchlist/0/title", Kind::text},
        {"domain_watchlist/0/enabled", Kind::flag},
        {"domain_watchlist/0/watchedDomains", Kind::textList},
        {"domain_watchlist/0/proxiedDomains", Kind::textList}},
       SameRecordJson(LocalProxySettings::fromJson)},
      {"StreamingSettings",
       R"({"domains": ["d"], "ipv4": ["4"], "ipv6": ["6"], "ports": [{"proto": "tcp", "port": 1, "portRangeEnd": 2}]})",
       {{"domains", Kind::textList}, {"ipv4", Kind::textList}, {"ipv6", Kind::textList}, {"ports", Kind::valueList},
        {"ports/0/proto", Kind::text, true}, {"ports/0/port", Kind::whole}, {"ports/0/portRangeEnd", Kind::whole}},
       SameRecordJson(StreamingSettings::fromJson)},
      {"PrivacySettings",
       R"({"dns_addresses": ["1.1.1.1"], "do_not_store_credentials": true, "ipleak": false,
           "request_disable_doh": false, "ondemand": true, "killswitch": true, "advanced_isp_stats": true,
           "residential_proxy_enabled": true})",
       {{"dns_addresses", Kind::textList}, {"do_not_store_credentials", Kind::flag}, {"ipleak", Kind::flag},
        {"request_disable_doh", Kind::flag}, {"ondemand", Kind::flag}, {"killswitch", Kind::flag},
        {"advanced_isp_stats", Kind::flag}, {"residential_proxy_enabled", Kind::flag}},
       SameRecords(PrivacySettings::fromJson)},
      {"ServerSettings", R"({"connect_to_best_method": "country", "connect_country": "us|dal|3"})",
       {{"connect_to_best_method", Kind::text}, {"connect_country", Kind::text}}, SameRecords(ServerSettings::fromJson)},
      {"DirectorySettings", R"({"domain": "d", "gatewayUri": "g"})",
       {{"domain", Kind::text}, {"gatewayUri", Kind::text}}, SameRecords(DirectorySettings::fromJson)},
      {"DaemonLogSettings", R"({"file_size": 1, "files_per_daemon": 2, "total_files": 3, "log_level": "warn"})",
       {{"file_size", Kind::whole}, {"files_per_daemon", Kind::whole}, {"total_files", Kind::whole},
        {"log_level", Kind::text}},
       SameRecords(DaemonLogSettings::fromJson)},
      {"IspAction", R"({"id": "reset"})", {{"id", Kind::text}}, SameRecords(IspAction::fromJson)},
      {"Subnet", R"({"prefix_length": 24, "address": "10.0.0.1"})",
       {{"prefix_length", Kind::u8}, {"address", Kind::text}}, SameRecords(Subnet::fromJson)},
  };
}

bool RightFor(const HostileValue& value, Kind kind) {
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
      const Json::Value reference = Reference(base, key);
      // The base payload must set the key to something that counts, or the test proves nothing.
      EXPECT_FALSE(decoder.same(base, reference)) << decoder.name << " does not read " << key.path;
      bool& hugeDone = key.kind == Kind::text ? hugeTextDone : hugeOtherDone;
      const bool withHuge = !hugeDone;
      hugeDone = true;
      for (HostileValue& value : values) {
        if (value.huge && !withHuge) continue;
        Json::Value payload = base;
        Json::Value& slot = AtPath(payload, key.path);
        slot.swap(value.value);
        const bool same = decoder.same(payload, reference);  // decoded whatever the kind
        slot.swap(value.value);
        if (!RightFor(value, key.kind)) {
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
