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

enum class HostileKind { text, flag, whole, u32, u8, real, textList, objectList, valueList, object };

struct HostileValue {
  std::string name;
  Json::Value value;
  std::vector<HostileKind> rightFor;  // the kinds for which this value is no wrong kind
  bool huge = false;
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
      {"-1", Json::Value(-1), {HostileKind::whole, HostileKind::real}},
      {"256", Json::Value(256), {HostileKind::whole, HostileKind::u32, HostileKind::real}},
      {"2^32", Json::Value(Json::Int64(4294967296)), {HostileKind::whole, HostileKind::real}},
      {"2^63", Json::Value(Json::UInt64(9223372036854775808ull)), {HostileKind::real}},
      {"2^64 as a real", Json::Value(18446744073709551616.0), {HostileKind::real}},
      {"-1e19", Json::Value(-1e19), {HostileKind::real}},
      {"1.5", Json::Value(1.5), {HostileKind::real}},
      {"1e300", Json::Value(1e300), {HostileKind::real}},
      {"empty array",
       Json::Value(Json::arrayValue),
       {HostileKind::textList, HostileKind::objectList, HostileKind::valueList}},
      {"array of text", ClientPayload(R"(["a"])"), {HostileKind::textList, HostileKind::valueList}},
      {"array of objects", ClientPayload("[{}]"), {HostileKind::objectList, HostileKind::valueList}},
      {"array of text and a number", ClientPayload(R"(["a", 1])"), {HostileKind::valueList}},
      {"array with text not UTF-8", HostileTexts({"a", "\xed\xa0\x80"}), {HostileKind::valueList}},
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
  };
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
