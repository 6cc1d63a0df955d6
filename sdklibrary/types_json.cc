/*
 * Turns the SDK's fixed-size C result structs into JSON text that C callers can hold. Each
 * exported toJsonString function takes its struct by value, builds a Json::Value tree with the
 * helpers in the unnamed namespace, and hands the tree to SerializeJsonValue. That function
 * returns a heap copy which the caller owns and releases with BrevantoSDK_Free. Counted arrays
 * pass through Used, so a count larger than its array never leads to a read past the end. The
 * calls need no order among themselves; the state they share is the writer configuration, built
 * once, and the cached ISP statistics, which are read under a mutex.
 */
#include "sdklibrary/types_json.h"

#include <cjson/cJSON.h>
#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "rtc_base/ip_address.h"
#include "sdklibrary/calls_common.h"
#include "sdklibrary/isp_stats.h"

namespace {

using brevantosdk::fieldText;

// The used entries of a counted array; a count beyond the capacity reads only the capacity.
template <typename Count, typename T, size_t N>
size_t Used(Count count, const T (&)[N]) {
  // The count is converted to size_t before the comparison. With N = 10, a count of 3 gives 3 and
  // a count of 12 gives 10; a negative signed count would turn into a huge value and so give 10 as
  // well.
  return std::min<size_t>(count, N);
}

// A default-built Json::Value is null and would print as null. Starting from a real array makes a
// list without entries print as [].
Json::Value EmptyArray() { return Json::Value(Json::arrayValue); }

// The used entries of a counted array, each turned into a JSON value by `convert`.
template <typename Count, typename T, size_t N, typename Convert>
Json::Value List(Count count, const T (&items)[N], Convert convert) {
  // The capacity N comes from the array's type, so callers must pass the array member itself; a
  // pointer would not match the parameter. Entries keep their order, and duplicates are kept too.
  Json::Value list = EmptyArray();
  for (size_t i = 0; i < Used(count, items); ++i) list.append(convert(items[i]));
  return list;
}

// uint8 and uint16 fields are written as signed numbers.
Json::Value Small(uint32_t value) { return Json::Value(static_cast<Json::Int>(value)); }

// The cast names JsonCpp's own 64-bit type, so that one Value constructor fits exactly even where
// int64_t is a different type of the same width. The full range is kept, with no detour through
// double.
Json::Value Int64(int64_t value) { return Json::Value(static_cast<Json::Int64>(value)); }
// The unsigned counterpart, for counters and identifiers. Sending these through Int64 instead
// would print values of 2^63 and above as negative numbers.
Json::Value UInt64(uint64_t value) { return Json::Value(static_cast<Json::UInt64>(value)); }

// Last step of the exported conversions. The result is a zero-terminated copy allocated with
// malloc, because the std::string dies with this call and the caller is C code. It is null when
// the allocation fails, so callers must check for that before reading.
char* SerializeJsonValue(const Json::Value& value) {
  // A function-local static is initialised once, even when several threads arrive together, and is
  // only read afterwards; writeString creates a fresh writer from it on each call.
  static const Json::StreamWriterBuilder kBuilder = [] {
    Json::StreamWriterBuilder builder;
    // An empty indentation makes the writer put everything on one line without added whitespace.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return builder;
  }();
  const std::string text = Json::writeString(kBuilder, value);
  // The extra byte is for the terminating zero, which c_str() supplies and memcpy copies along: a
  // text of 2 characters such as [] takes 3 bytes.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Returns false both for malformed text and for nesting that is too deep. After false, *out must
// not be used, since the reader may have filled part of it; both callers drop it in that case.
bool ParseJson(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  // newCharReader hands over ownership of the reader, hence the unique_ptr, which also frees it
  // when parse throws.
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    // The parser requires a place for its messages, but they are not passed on; callers learn only
    // whether the text was accepted.
    return reader->parse(text.data(), text.data() + text.size(), out, &errors);
  } catch (const std::exception&) {  // nesting deeper than the reader allows
    return false;
  }
}

template <typename Count, size_t N, size_t M>
Json::Value TextList(Count count, const char (&texts)[N][M]) {
  // The lambda takes a reference to char[M], not a char pointer, so fieldText still receives the
  // field together with its size.
  return List(count, texts, [](const char (&text)[M]) { return fieldText(text); });
}

// Also serves as the converter for the "ports" list in AddTrafficLists, so a change of its keys
// shows up in the streaming, firewall and local-proxy output as well as in the forwarded ports.
Json::Value PortPair(const BrevantoSDK_ProtocolPortPair& pair) {
  Json::Value value;
  value["protocol"] = BrevantoSDK_PortProtocol_toString(pair.protocol);
  value["port"] = Small(pair.port);
  // A range end of 0 means a single port, and the key is then left out. Port 8000 with end 8010
  // writes both numbers; port 443 with end 0 writes only "port".
  if (pair.portRangeEnd != 0) value["portRangeEnd"] = Small(pair.portRangeEnd);
  return value;
}

// The four lists that the streaming, firewall and local-proxy records share.
template <typename Record>
void AddTrafficLists(const Record& r, Json::Value* value) {
  // The lambda is generic so that one body serves both address lists; rtc::IPAddress picks the
  // constructor that fits the element type. The template accepts any record that has these four
  // count and array pairs under the same names, and it adds to *value without touching keys that
  // are already there.
  const auto address = [](const auto& a) { return rtc::IPAddress(a).ToString(); };
  (*value)["domains"] = TextList(r.domainsCount, r.domains);
  (*value)["ipv4"] = List(r.ipv4Count, r.ipv4, address);
  (*value)["ipv6"] = List(r.ipv6Count, r.ipv6, address);
  (*value)["ports"] = List(r.portsCount, r.ports, PortPair);
}

// The connect result asks for the addresses, the server directory does not. Without them the keys
// "publicIP" and "dnsIP" are absent, while with them a server that has none gets empty arrays.
Json::Value Server(const BrevantoSDK_ServerInformation& server, bool with_addresses) {
  Json::Value value;
  value["country"] = fieldText(server.country);
  value["city"] = fieldText(server.city);
  value["num"] = server.num;
  value["isPrivate"] = server.isPrivate;
  value["isPremium"] = server.isPremium;
  value["isSelfHosted"] = server.isSelfHosted;
  value["torrentAllowed"] = server.torrentAllowed;
  value["residentialProxy"] = server.residentialProxy;
  value["dataCenter"] = fieldText(server.dataCenter);
  if (with_addresses) {
    value["publicIP"] = TextList(server.publicIPCount, server.publicIP);
    value["dnsIP"] = TextList(server.dnsIPCount, server.dnsIP);
  }
  return value;
}

// "%Y-%m-%d", or the empty text when the year field is 0 (date unknown).
std::string Date(const struct tm& date) {
  // tm_year counts from 1900, so a zeroed struct would otherwise print a date in 1900. A tm_year
  // of 124 with tm_mon 0 and tm_mday 5 gives "2024-01-05", since months count from 0 but days from
  // 1.
  if (date.tm_year == 0) return std::string();
  char buffer[80];
  const size_t length = std::strftime(buffer, sizeof(buffer), "%Y-%m-%d", &date);
  return std::string(buffer, length);
}

// The adapter's cached ISP statistics as a JSON object, or null when there are none.
Json::Value IspStats(cJSON** slot) {
  // The argument points to the place that holds the tree, not to the tree itself, so the adapter
  // may have no such place at all or one that is still empty. Both end as null here, as do a
  // failed print and a text that is not an object.
  if (slot == nullptr) return Json::Value();
  // Declared outside the block so that the text outlives the lock.
  char* printed = nullptr;
  {
    // Copying the adapter struct copies only the pointer, so the tree is still shared with whoever
    // updates it. Reading *slot and printing the tree must happen under one hold of the lock, or
    // the tree could be replaced in between. The printed text is private to this call, which lets
    // the parsing below run without the mutex.
    std::lock_guard<std::mutex> lock(brevantosdk::ispStatsMutex());
    if (*slot != nullptr) printed = cJSON_PrintUnformatted(*slot);
  }
  if (printed == nullptr) return Json::Value();
  Json::Value value;
  // Going through text is what carries the data from cJSON's tree into JsonCpp's, as neither
  // library can read the other's nodes.
  const bool parsed = ParseJson(printed, &value);
  // The text came from cJSON's allocator and has to go back through cJSON_free, not std::free,
  // because cJSON allows its allocation hooks to be replaced. ParseJson worked on its own
  // std::string, so the value does not depend on this buffer.
  cJSON_free(printed);
  return parsed && value.isObject() ? value : Json::Value();
}

// Enumerations are written as names from their toString functions, so consumers of the JSON depend
// on those names and not on numeric values.
Json::Value Adapter(const BrevantoSDK_AdapterData& adapter) {
  Json::Value value;
  value["adapterID"] = fieldText(adapter.adapterID);
  value["name"] = fieldText(adapter.name);
  value["description"] = fieldText(adapter.description);
  value["state"] = BrevantoSDK_ConnectionState_toString(adapter.state);
  value["offline"] = adapter.offline;
  value["type"] = BrevantoSDK_NetworkType_toString(adapter.type);
  value["priority"] = BrevantoSDK_ConnectionPriority_toString(adapter.priority);
  value["workingPriority"] = BrevantoSDK_ConnectionPriority_toString(adapter.workingPriority);
  value["connectedNetworkName"] = fieldText(adapter.connectedNetworkName);
  value["connectedNetworkBSSID"] = fieldText(adapter.connectedNetworkBSSID);
  value["isp"] = fieldText(adapter.isp);
  value["ispType"] = fieldText(adapter.ispType);
  // Indexing a missing key creates it, and indexing into the new null value makes it an object, so
  // "rateLimit" needs no separate set-up.
  value["rateLimit"]["downloadBps"] = Int64(adapter.downloadBps);
  value["rateLimit"]["uploadBps"] = Int64(adapter.uploadBps);
  // The reference points into the tree, so what is assigned through it lands in value. A plain
  // Json::Value here would be a copy, and the numbers would be lost.
  Json::Value& usage = value["dataUsage"];
  usage["usageMonthly"] = Int64(adapter.dataUsage.usageMonthly);
  usage["usageDaily"] = Int64(adapter.dataUsage.usageDaily);
  usage["usageMonthlyLimit"] = Int64(adapter.dataUsage.usageMonthlyLimit);
  usage["usageMonthlyResetDay"] = Int64(adapter.dataUsage.usageMonthlyResetDay);
  usage["usageDailyLimit"] = Int64(adapter.dataUsage.usageDailyLimit);
  usage["usageDailyBoost"] = Int64(adapter.dataUsage.usageDailyBoost);
  usage["overlimitRatelimit"] = Int64(adapter.dataUsage.overlimitRatelimit);
  value["directionalSettings"]["upload"] =
      BrevantoSDK_ConnectionDirectionalMode_toString(adapter.upload);
  value["directionalSettings"]["download"] =
      BrevantoSDK_ConnectionDirectionalMode_toString(adapter.download);
  Json::Value isp_stats = IspStats(adapter.ispStats);
  // The key is left out when there are no statistics, so readers test for its presence and do not
  // have to expect null.
  if (!isp_stats.isNull()) value["ispStats"] = std::move(isp_stats);
  return value;
}

// Historic samples carry a shorter record than live ones. A new field must go above the early
// return if it is to appear in both.
Json::Value Connection(const BrevantoSDK_ConnectionStats& c, bool historic) {
  Json::Value value;
  value["inFlight"] = Int64(c.inFlight);
  value["inFlightWindow"] = Int64(c.inFlightWindow);
  value["connected"] = c.connected;
  value["sleeping"] = c.sleeping;
  value["adapterID"] = fieldText(c.adapterID);
  value["lossReceive"] = c.lossReceive;
  value["lossSend"] = c.lossSend;
  value["latencyMs"] = Int64(c.latencyMs);
  value["protocol"] = BrevantoSDK_TransportMode_toString(c.protocol);
  value["totalBps"] = Int64(c.totalBps);
  value["sendBps"] = Int64(c.sendBps);
  value["receiveBps"] = Int64(c.receiveBps);
  // For historic samples the fields below are absent from the output, not zero, so a reader cannot
  // mistake them for measured values.
  if (historic) return value;
  value["connectionID"] = fieldText(c.connectionID);
  value["localIp"] = fieldText(c.localIp);
  value["privateIp"] = fieldText(c.privateIp);
  value["numberOfSockets"] = c.numberOfSockets;
  value["remoteIp"] = fieldText(c.remoteIp);
  value["sendEstimateMbps"] = c.sendEstimateMbps;
  value["receiveEstimateMbps"] = c.receiveEstimateMbps;
  value["jitterMs"] = c.jitterMs;
  value["mos"] = static_cast<double>(c.mos);
  value["sendBytes"] = UInt64(c.sendBytes);
  value["receiveBytes"] = UInt64(c.receiveBytes);
  value["congested"] = c.congested;
  value["uploadCongested"] = c.uploadCongested;
  value["downloadCongested"] = c.downloadCongested;
  value["bondingFiltered"] = c.bondingFiltered;
  value["slowConnection"] = c.slowConnection;
  value["poorConnection"] = c.poorConnection;
  return value;
}

// Supplies the object keys for the session statistics. Positive periods are lengths in hours: 24
// is a day, 168 is 7 * 24 and 720 is 30 * 24. The values 0 and -1 are markers for the running
// session and for the grand total.
std::string PeriodName(int32_t period) {
  switch (period) {
    case 0: return "current";
    case 24: return "day";
    case 168: return "week";
    case 720: return "month";
    case -1: return "total";
    // Other lengths become their decimal text, so 48 gives the key "48". The cast makes the text
    // unsigned: a negative value other than -1 appears as its 32-bit counterpart, -2 as
    // "4294967294".
    default: return std::to_string(static_cast<uint32_t>(period));
  }
}

// One entry of the "dscp" list inside a session period. Byte totals keep 64 bits through UInt64,
// while the speeds are stored in the type the struct gives them.
Json::Value SessionDscp(const BrevantoSDK_SessionDscpStats& d) {
  Json::Value value;
  value["dscp"] = Small(d.dscp);
  value["bytesSent"] = UInt64(d.bytesSent);
  value["bytesReceived"] = UInt64(d.bytesReceived);
  value["sendBps"] = d.sendBps;
  value["receiveBps"] = d.receiveBps;
  value["transportBytesSent"] = UInt64(d.transportBytesSent);
  value["transportBytesReceived"] = UInt64(d.transportBytesReceived);
  value["transportSendBps"] = d.transportSendBps;
  value["transportReceiveBps"] = d.transportReceiveBps;
  return value;
}

// Builds the value for one period; the period's own name is not inside it, because the caller uses
// that as the key.
Json::Value SessionPeriod(const BrevantoSDK_SessionStats& s) {
  Json::Value value;
  value["periodStartTime"] = Int64(s.periodStartTime);
  value["bytesReceived"] = Int64(s.bytesReceived);
  value["bytesSent"] = Int64(s.bytesSent);
  value["encryptedBytesReceived"] = Int64(s.encryptedBytesReceived);
  value["encryptedBytesSent"] = Int64(s.encryptedBytesSent);
  value["maxDownloadSpeed"] = s.maxDownloadSpeed;
  value["maxUploadSpeed"] = s.maxUploadSpeed;
  value["daysSinceFirst"] = s.daysSinceFirst;
  value["numFailovers"] = Int64(s.numFailovers);
  value["numSessions"] = Int64(s.numSessions);
  value["retransBytes"] = Int64(s.retransBytes);
  value["totalConnectedMinutes"] = Int64(s.totalConnectedMinutes);
  value["mbpsDownBenefit"] = s.mbpsDownBenefit;
  value["mbpsUpBenefit"] = s.mbpsUpBenefit;
  // The tunnel, packet handler and streaming groups are filled through references into the tree.
  // Adding further keys to value does not move members that already exist, so the references stay
  // usable.
  Json::Value& tun = value["tun"];
  tun["packetsIn"] = UInt64(s.tun.packetsIn);
  tun["packetsOut"] = UInt64(s.tun.packetsOut);
  tun["bytesIn"] = UInt64(s.tun.bytesIn);
  tun["bytesOut"] = UInt64(s.tun.bytesOut);
  tun["bufferWaits"] = UInt64(s.tun.bufferWaits);
  tun["packetWaits"] = UInt64(s.tun.packetWaits);
  tun["readQueue"] = UInt64(s.tun.readQueue);
  tun["droppedIncoming"] = UInt64(s.tun.droppedIncoming);
  Json::Value& handler = value["packetHandler"];
  handler["packetsIn"] = UInt64(s.packetHandler.packetsIn);
  handler["packetsOut"] = UInt64(s.packetHandler.packetsOut);
  handler["bytesIn"] = UInt64(s.packetHandler.bytesIn);
  handler["bytesOut"] = UInt64(s.packetHandler.bytesOut);
  handler["retries"] = UInt64(s.packetHandler.retries);
  value["captivePortal"]["detections"] = UInt64(s.captivePortal.detections);
  value["captivePortal"]["successes"] = UInt64(s.captivePortal.successes);
  Json::Value& streaming = value["streaming"];
  streaming["totalFailoverSaves"] = UInt64(s.streaming.totalFailoverSaves);
  streaming["totalSpeedModeSaves"] = UInt64(s.streaming.totalSpeedModeSaves);
  streaming["totalRedundantModeSaves"] = UInt64(s.streaming.totalRedundantModeSaves);
  streaming["totalStreams"] = UInt64(s.streaming.totalStreams);
  streaming["uniqueSaves"] = UInt64(s.streaming.uniqueSaves);
  // Left out, not written empty, when there are no entries.
  if (s.dscpCount != 0) value["dscp"] = List(s.dscpCount, s.dscp, SessionDscp);
  return value;
}

Json::Value Stream(const BrevantoSDK_StreamStats& s) {
  Json::Value value;
  value["id"] = UInt64(s.id);
  value["groupId"] = UInt64(s.groupId);
  value["name"] = fieldText(s.name);
  value["protocol"] = fieldText(s.protocol);
  value["remoteIp"] = fieldText(s.remoteIp);
  value["remotePort"] = Small(s.remotePort);
  value["domain"] = fieldText(s.domain);
  value["active"] = s.active;
  value["startTime"] = UInt64(s.startTime);
  value["duration"] = UInt64(s.duration);
  value["downloadSpeed"] = s.downloadSpeed;
  value["uploadSpeed"] = s.uploadSpeed;
  value["averageDownloadSpeed"] = s.averageDownloadSpeed;
  value["averageUploadSpeed"] = s.averageUploadSpeed;
  value["redundantModeSaves"] = UInt64(s.redundantModeSaves);
  value["failoverSaves"] = UInt64(s.failoverSaves);
  value["speedModeSaves"] = UInt64(s.speedModeSaves);
  value["retransmitRate"] = s.retransmitRate;
  value["rtt"] = s.rtt;
  value["health"] = BrevantoSDK_StreamHealth_toString(s.health);
  value["dscp"] = Small(s.dscp);
  return value;
}

// The fields up to "type" appear in every entry. What follows depends on the outcome and on the
// kind of test, so readers should look at "isError" and "type" first.
Json::Value SpeedTest(const BrevantoSDK_SpeedTestEntry& t) {
  Json::Value value;
  value["time"] = Int64(t.time);
  value["isError"] = t.isError;
  value["country"] = fieldText(t.country);
  value["city"] = fieldText(t.city);
  value["numConnections"] = Small(t.numConnections);
  value["latency"] = Small(t.latency);
  value["type"] = BrevantoSDK_SpeedTestType_toString(t.type);
  // A failed test carries its message and no speeds, which keeps a failure distinct from a
  // measured speed of 0. "errorMessage" in turn exists only in failed entries.
  if (t.isError) {
    value["errorMessage"] = fieldText(t.errorMessage);
    return value;
  }
  value["downloadSpeed"] = t.downloadSpeed;
  value["uploadSpeed"] = t.uploadSpeed;
  // Resolution, frame rate, jitter and loss are written only for successful streaming tests; for
  // other kinds the keys are absent.
  if (t.type == BrevantoSDK_SpeedTestType_Streaming) {
    value["resolution"] = fieldText(t.resolution);
    value["fps"] = Small(t.fps);
    value["jitter"] = Small(t.jitter);
    value["loss"] = t.loss;
  }
  return value;
}

// Writes the same error twice: "errorCode" holds the number and "errorType" its name. It takes the
// base struct by reference, so results that derive from it can be passed directly, and it adds to
// *value beside the keys already set.
void AddError(const BrevantoSDK_BaseResult& r, Json::Value* value) {
  (*value)["errorCode"] = static_cast<Json::Int>(r.errorType);
  (*value)["errorType"] = BrevantoSDK_ErrorType_toString(r.errorType);
  (*value)["errorMessage"] = fieldText(r.errorMessage);
}

// Describes one direction of a peer relation. SharingPeer calls it twice, so both directions keep
// the same shape.
Json::Value SharingConnection(const BrevantoSDK_NetworkSharingConnection& c) {
  Json::Value value;
  value["allowed"] = c.allowed;
  value["peerStatus"] = BrevantoSDK_NetworkSharingPeerStatus_toString(c.peerStatus);
  value["tunnelStatus"] = BrevantoSDK_NetworkSharingTunnelStatus_toString(c.tunnelStatus);
  value["usage"]["today"] = UInt64(c.usage.today);
  value["usage"]["week"] = UInt64(c.usage.week);
  value["usage"]["month"] = UInt64(c.usage.month);
  value["usage"]["total"] = UInt64(c.usage.total);
  return value;
}

Json::Value SharingPeer(const BrevantoSDK_NetworkSharingPeer& p) {
  Json::Value value;
  value["uuid"] = fieldText(p.uuid);
  value["displayName"] = fieldText(p.displayName);
  value["appName"] = fieldText(p.appName);
  value["autoReconnect"] = p.autoReconnect;
  value["haveAuthToken"] = p.haveAuthToken;
  value["supportsHost"] = p.supportsHost;
  value["peerAsClient"] = SharingConnection(p.peerAsClient);
  value["peerAsHost"] = SharingConnection(p.peerAsHost);
  return value;
}

}  // namespace

extern "C" {

// Counterpart of the malloc in SerializeJsonValue; the two must change together. Passing null does
// nothing, so the result of a failed conversion can be handed in as it is.
void BrevantoSDK_Free(char* text) { std::free(text); }

// Writes the error fields even when the result reports no error, so the three keys are present on
// success too.
char* BrevantoSDK_BaseResult_toJsonString(BrevantoSDK_BaseResult result) {
  Json::Value value;
  AddError(result, &value);
  return SerializeJsonValue(value);
}

char* BrevantoSDK_StateResult_toJsonString(BrevantoSDK_StateResult result) {
  Json::Value value;
  value["state"] = BrevantoSDK_State_toString(result.state);
  return SerializeJsonValue(value);
}

char* BrevantoSDK_VersionResult_toJsonString(BrevantoSDK_VersionResult result) {
  Json::Value value;
  value["maj"] = Small(result.maj);
  value["min"] = Small(result.min);
  value["bug"] = Small(result.bug);
  value["build"] = Small(result.build);
  return SerializeJsonValue(value);
}

// The server's fields form the top level of the output, with no enclosing key.
char* BrevantoSDK_ConnectResult_toJsonString(BrevantoSDK_ConnectResult result) {
  return SerializeJsonValue(Server(result.server, true));
}

// Uses the short form of the server record, without address lists. The key "servers" is present
// even for an empty directory, with [] as its value.
char* BrevantoSDK_DirectoryResult_toJsonString(BrevantoSDK_DirectoryResult result) {
  Json::Value value;
  value["servers"] = List(result.serverCount, result.servers,
                          [](const BrevantoSDK_ServerInformation& s) { return Server(s, false); });
  return SerializeJsonValue(value);
}

char* BrevantoSDK_DirectorySettingsResult_toJsonString(BrevantoSDK_DirectorySettingsResult result) {
  Json::Value value;
  value["domain"] = fieldText(result.domain);
  value["enableEsni"] = result.enableEsni;
  value["gatewayUri"] = fieldText(result.gatewayUri);
  return SerializeJsonValue(value);
}

char* BrevantoSDK_AccountingResult_toJsonString(BrevantoSDK_AccountingResult result) {
  Json::Value value;
  value["email"] = fieldText(result.email);
  value["isAutoAccount"] = result.isAutoAccount;
  value["isTeam"] = result.isTeam;
  value["bytesUsed"] = Int64(result.bytesUsed);
  value["bytesAvailable"] = Int64(result.bytesAvailable);
  value["minutesUsed"] = result.minutesUsed;
  value["minutesAvailable"] = result.minutesAvailable;
  value["paymentType"] = BrevantoSDK_AccountPaymentType_toString(result.paymentType);
  value["action"] = BrevantoSDK_AccountAction_toString(result.action);
  // Both dates are empty strings when unknown, so the keys stay present and their values stay
  // strings.
  value["dataPeriodEnd"] = Date(result.dataPeriodEnd);
  value["subscriptionEndDate"] = Date(result.subscriptionEndDate);
  return SerializeJsonValue(value);
}

// The top level is an array, not an object; with no adapters the text is [].
char* BrevantoSDK_AdaptersResult_toJsonString(BrevantoSDK_AdaptersResult result) {
  return SerializeJsonValue(List(result.adapterCount, result.adapters, Adapter));
}

// Keys are in snake_case here and do not always follow the field name: autoreportInterval becomes
// "autoreport_interval_seconds". Renaming a field must therefore leave the key text alone.
char* BrevantoSDK_SafeBrowsingResult_toJsonString(BrevantoSDK_SafeBrowsingResult result) {
  Json::Value value;
  value["initialized"] = result.initialized;
  value["enabled"] = result.enabled;
  value["log_level"] = BrevantoSDK_SafeBrowsing_LogLevel_toString(result.logLevel);
  value["network_override"] =
      BrevantoSDK_SafeBrowsing_SafeNetworkOverride_toString(result.networkOverride);
  value["autoreport"] = result.autoreport;
  value["autoreport_interval_seconds"] = result.autoreportInterval;
  value["last_report"] = fieldText(result.lastReport);
  return SerializeJsonValue(value);
}

char* BrevantoSDK_SafeBrowsingConnectError_toJsonString(
    BrevantoSDK_SafeBrowsingConnectError result) {
  Json::Value value;
  value["error"] = result.connectErrorCode;
  // The text key is "msg" here, whereas the error result further down uses "message".
  value["msg"] = fieldText(result.connectErrorMessage);
  return SerializeJsonValue(value);
}

char* BrevantoSDK_SafeBrowsingStatsResult_toJsonString(BrevantoSDK_SafeBrowsingStatsResult result) {
  Json::Value value;
  value["min"] = result.min;
  value["max"] = result.max;
  value["average"] = result.average;
  value["num_errors"] = result.numErrors;
  value["num_blocks"] = result.numBlocks;
  value["failure_rate"] = result.failureRate;
  value["num_block_responses"] = result.numBlockResponses;
  value["num_lookups"] = UInt64(result.numLookups);
  value["num_packets_filtered"] = UInt64(result.numPacketsFiltered);
  return SerializeJsonValue(value);
}

char* BrevantoSDK_SafeBrowsingErrorResult_toJsonString(BrevantoSDK_SafeBrowsingErrorResult result) {
  Json::Value value;
  value["host"] = fieldText(result.host);
  value["error"] = result.errorCode;
  value["message"] = fieldText(result.message);
  return SerializeJsonValue(value);
}

char* BrevantoSDK_SafeBrowsingBlockResult_toJsonString(BrevantoSDK_SafeBrowsingBlockResult result) {
  Json::Value value;
  value["host"] = fieldText(result.host);
  value["redirected"] = result.redirected;
  return SerializeJsonValue(value);
}

char* BrevantoSDK_ServerSettingsResult_toJsonString(BrevantoSDK_ServerSettingsResult result) {
  Json::Value value;
  value["connectMethod"] = BrevantoSDK_AutoConnectMethod_toString(result.connectMethod);
  value["country"] = fieldText(result.country);
  value["city"] = fieldText(result.city);
  value["num"] = result.num;
  return SerializeJsonValue(value);
}

char* BrevantoSDK_SettingsResult_toJsonString(BrevantoSDK_SettingsResult result) {
  Json::Value value;
  value["jumboPackets"] = result.jumboPackets;
  value["encrypted"] = result.encrypted;
  value["allowChaChaEncryption"] = result.allowChaChaEncryption;
  value["bondingMode"] = BrevantoSDK_BondingMode_toString(result.bondingMode);
  value["startupConnect"] = result.startupConnect;
  value["transportMode"] = BrevantoSDK_TransportMode_toString(result.transportMode);
  value["tcpCca"] = BrevantoSDK_TcpCca_toString(result.tcpCca);
  value["packetAggregation"] = result.packetAggregation;
  value["headerCompression"] = result.headerCompression;
  value["enableAutomaticPriority"] = result.enableAutomaticPriority;
  value["fixedDelay"] = result.fixedDelay;
  // The assignment returns the stored member, so ports refers to the array inside value and the
  // appends below fill it in place.
  Json::Value& ports = value["forwardedPorts"] = EmptyArray();
  // A hand-written loop in place of List, because the destination sits in a second array under the
  // same index and List passes its converter only the element. The bound comes from
  // forwardedPorts, so destIp needs at least as many entries.
  for (size_t i = 0; i < Used(result.forwardedPortCount, result.forwardedPorts); ++i) {
    Json::Value port = PortPair(result.forwardedPorts[i]);
    const std::string destination = fieldText(result.destIp[i]);
    // The key appears only when a destination was given, so its absence means that none is set for
    // this port.
    if (!destination.empty()) port["destIp"] = destination;
    ports.append(std::move(port));
  }
  value["perConnectionEncryptionEnabled"] = result.perConnectionEncryptionEnabled;
  value["perConnectionEncryptionSettings"] =
      List(result.perConnectionEncryptionCount, result.perConnectionEncryptionSettings,
           [](const BrevantoSDK_PerConnectionEncryption& e) {
             Json::Value entry;
             entry["adapterID"] = fieldText(e.adapterID);
             entry["encrypted"] = e.encrypted;
             return entry;
           });
  value["perConnectionParallelSockets"] =
      List(result.perConnectionParallelSocketsCount, result.perConnectionParallelSockets,
           [](const BrevantoSDK_PerConnectionParallelSockets& p) {
             Json::Value entry;
             entry["adapterID"] = fieldText(p.adapterID);
             entry["sockets"] = Small(p.sockets);
             return entry;
           });
  value["overflowThreshold"] = result.overflowThreshold;
  value["priorityOverflowThreshold"] = result.priorityOverflowThreshold;
  value["enableDefaultRoute"] = result.enableDefaultRoute;
  // Written whole: cutting it to 32 bits would print a wrong interval for large values.
  value["ulpReportIntervalSeconds"] = UInt64(result.ulpReportIntervalSeconds);
  value["maxRedundant"] = result.maxRedundant;
  value["downstreamSubnets"] =
      List(result.downstreamSubnetCount, result.downstreamSubnets,
           [](const BrevantoSDK_Subnet& subnet) {
             Json::Value entry;
             entry["address"] = fieldText(subnet.address);
             entry["prefixLength"] = Small(subnet.prefixLength);
             return entry;
           });
  value["maximumConnectRetry"] = result.maximumConnectRetry;
  value["maximumTransportRetry"] = result.maximumTransportRetry;
  value["transportRotationMinutes"] = result.transportRotationMinutes;
  value["packetPoolSize"] = fieldText(result.packetPoolSize);
  value["targetNumberOfConnections"]["upload"] = result.targetNumberOfConnections.upload;
  value["targetNumberOfConnections"]["download"] = result.targetNumberOfConnections.download;
  return SerializeJsonValue(value);
}

char* BrevantoSDK_PrivacySettingsResult_toJsonString(BrevantoSDK_PrivacySettingsResult result) {
  Json::Value value;
  value["requestToDisableDoH"] = result.requestToDisableDoH;
  value["dnsAddresses"] = TextList(result.dnsAddressCount, result.dnsAddresses);
  value["advancedIspStats"] = result.advancedIspStats;
  value["appAnalytics"] = result.appAnalytics;
  value["residentialProxyEnabled"] = result.residentialProxyEnabled;
  return SerializeJsonValue(value);
}

char* BrevantoSDK_ConnectionStatsResult_toJsonString(BrevantoSDK_ConnectionStatsResult result) {
  Json::Value value;
  value["time"] = UInt64(result.time);
  // The flag belongs to the whole result, so the connections in one output are either all short or
  // all full. Copying it out lets the lambda capture one bool and not the large struct.
  const bool historic = result.isHistoric;
  value["connections"] = List(result.numConnections, result.connections,
                              [historic](const BrevantoSDK_ConnectionStats& c) {
                                return Connection(c, historic);
                              });
  return SerializeJsonValue(value);
}

char* BrevantoSDK_SessionStatsResult_toJsonString(BrevantoSDK_SessionStatsResult result) {
  Json::Value value;
  for (size_t i = 0; i < Used(result.numPeriods, result.periods); ++i) {
    // Periods become members of an object keyed by name, not entries of a list. If two entries
    // carry the same period, the later one replaces the earlier. With no entries nothing turns
    // value into an object, so the text is null.
    value[PeriodName(result.periods[i].period)] = SessionPeriod(result.periods[i]);
  }
  return SerializeJsonValue(value);
}

char* BrevantoSDK_CaptivePortalCheckResult_toJsonString(
    BrevantoSDK_CaptivePortalCheckResult result) {
  // The output is a bare array of adapter IDs with no enclosing object.
  return SerializeJsonValue(TextList(result.adapterCount, result.adapterIDs));
}

char* BrevantoSDK_CaptivePortalLoginResult_toJsonString(
    BrevantoSDK_CaptivePortalLoginResult result) {
  Json::Value value;
  value["enabled"] = result.enabled;
  value["adapterID"] = fieldText(result.adapterID);
  return SerializeJsonValue(value);
}

char* BrevantoSDK_LocalProxySettingsResult_toJsonString(
    BrevantoSDK_LocalProxySettingsResult result) {
  Json::Value value;
  value["enabled"] = result.enabled;
  value["domainWatchlistEnabled"] = result.domainWatchlistEnabled;
  value["services"] = List(result.serviceCount, result.services,
                           [](const BrevantoSDK_LocalProxyService& s) {
                             Json::Value service;
                             service["title"] = fieldText(s.title);
                             service["enabled"] = s.enabled;
                             return service;
                           });
  // The shared lists are added at the same level as "enabled" and "services", so none of the keys
  // used above may clash with "domains", "ipv4", "ipv6" or "ports".
  AddTrafficLists(result, &value);
  return SerializeJsonValue(value);
}

char* BrevantoSDK_LogSettingsResult_toJsonString(BrevantoSDK_LogSettingsResult result) {
  Json::Value value;
  Json::Value& daemon = value["daemon"];
  daemon["fileSize"] = result.daemon.fileSize;
  daemon["filesPerDaemon"] = result.daemon.filesPerDaemon;
  // Written as the number of the level, unlike the Safe Browsing log level, which is written as a
  // name.
  daemon["logLevel"] = static_cast<Json::Int>(result.daemon.logLevel);
  daemon["totalFiles"] = result.daemon.totalFiles;
  return SerializeJsonValue(value);
}

char* BrevantoSDK_FirewallSettingsResult_toJsonString(BrevantoSDK_FirewallSettingsResult result) {
  Json::Value value;
  value["mode"] = BrevantoSDK_FirewallMode_toString(result.mode);
  AddTrafficLists(result, &value);
  return SerializeJsonValue(value);
}

char* BrevantoSDK_StreamingSettingsResult_toJsonString(
    BrevantoSDK_StreamingSettingsResult result) {
  Json::Value value;
  AddTrafficLists(result, &value);
  return SerializeJsonValue(value);
}

char* BrevantoSDK_StreamingStatsResult_toJsonString(BrevantoSDK_StreamingStatsResult result) {
  Json::Value value;
  value["bondingMode"] = BrevantoSDK_BondingMode_toString(result.bondingMode);
  value["badLoss"] = result.badLoss;
  value["badLatency"] = result.badLatency;
  value["streams"] = List(result.numStreams, result.streams, Stream);
  return SerializeJsonValue(value);
}

char* BrevantoSDK_DisconnectEventResult_toJsonString(BrevantoSDK_DisconnectEventResult result) {
  Json::Value value;
  value["disconnectReason"] = BrevantoSDK_DisconnectReason_toString(result.reason);
  const std::string extended = fieldText(result.extendedDisconnectReason);
  // The key is kept with an explicit null when there is no further reason, in contrast to the
  // optional keys elsewhere that are dropped. Both branches are wrapped in Json::Value because the
  // conditional operator needs one common type.
  value["extendedDisconnectReason"] = extended.empty() ? Json::Value() : Json::Value(extended);
  return SerializeJsonValue(value);
}

char* BrevantoSDK_SpeedTestResult_toJsonString(BrevantoSDK_SpeedTestResult result) {
  return SerializeJsonValue(List(result.resultsCount, result.results, SpeedTest));
}

char* BrevantoSDK_ActivationCodeResult_toJsonString(BrevantoSDK_ActivationCodeResult result) {
  Json::Value value;
  value["activationCode"] = fieldText(result.activationCode);
  value["activationUrl"] = fieldText(result.activationUrl);
  return SerializeJsonValue(value);
}

char* BrevantoSDK_LogReportResult_toJsonString(BrevantoSDK_LogReportResult result) {
  Json::Value value;
  value["ticketId"] = fieldText(result.ticketId);
  return SerializeJsonValue(value);
}

char* BrevantoSDK_DSCPSettingsResult_toJsonString(BrevantoSDK_DSCPSettingsResult result) {
  Json::Value value;
  value["dscpQueues"] =
      List(result.dscpQueuesCount, result.dscpQueues, [](const BrevantoSDK_DSCPQueue& q) {
        Json::Value queue;
        queue["dscp"] = Small(q.dscp);
        queue["priority"] = BrevantoSDK_DSCPPriority_toString(q.priority);
        queue["replication"] = BrevantoSDK_DSCPReplication_toString(q.replication);
        queue["retransmissionAttempts"] = Small(q.retransmissionAttempts);
        return queue;
      });
  // Small serves directly as the converter, since each tag widens to its uint32_t parameter; the
  // tags come out as plain numbers.
  value["monitoringTags"] = List(result.monitoringTagCount, result.monitoringTags, Small);
  return SerializeJsonValue(value);
}

// The rules arrive as JSON text. They are parsed so that they are embedded as structure; storing
// the text itself would yield one quoted and escaped string.
char* BrevantoSDK_TrafficRulesResult_toJsonString(BrevantoSDK_TrafficRulesResult result) {
  Json::Value value;
  Json::Value rules;
  // The order of the tests matters: the pointer is checked before a string is built from it, and
  // rules is examined only after a successful parse. The text [] gives {"trafficRules":[]}, while
  // {} parses but is no array, so the key is not set and the output is null.
  if (result.trafficRules != nullptr && ParseJson(result.trafficRules, &rules) &&
      rules.isArray()) {
    value["trafficRules"] = std::move(rules);
  }
  return SerializeJsonValue(value);
}

char* BrevantoSDK_SystemDataResult_toJsonString(BrevantoSDK_SystemDataResult result) {
  Json::Value value;
  value["uuid"] = fieldText(result.uuid);
  value["vendor"] = fieldText(result.vendor);
  value["model"] = fieldText(result.model);
  value["role"] = BrevantoSDK_DeviceRole_toString(result.role);
  return SerializeJsonValue(value);
}

char* BrevantoSDK_NetworkSharingSettingsResult_toJsonString(
    BrevantoSDK_NetworkSharingSettingsResult result) {
  Json::Value value;
  value["displayName"] = fieldText(result.displayName);
  value["clientEnabled"] = result.clientEnabled;
  value["hostEnabled"] = result.hostEnabled;
  value["hostTunnelRateLimit"] = UInt64(result.hostTunnelRateLimit);
  value["hostConnectCode"] = fieldText(result.hostConnectCode);
  value["pairRequestBehavior"] =
      BrevantoSDK_NetworkSharingPairRequestBehavior_toString(result.pairRequestBehavior);
  value["autoPairBehavior"] =
      BrevantoSDK_NetworkSharingAutoPairBehavior_toString(result.autoPairBehavior);
  value["sameUserAutoPair"] = result.sameUserAutoPair;
  value["alwaysOnDiscovery"] = result.alwaysOnDiscovery;
  return SerializeJsonValue(value);
}

char* BrevantoSDK_NetworkSharingConnectionResult_toJsonString(
    BrevantoSDK_NetworkSharingConnectionResult result) {
  Json::Value value;
  value["role"] = BrevantoSDK_NetworkSharingPeerRole_toString(result.role);
  value["uuid"] = fieldText(result.uuid);
  value["peerStatus"] = BrevantoSDK_NetworkSharingPeerStatus_toString(result.peerStatus);
  // The error keys are added only for a real error, so their presence alone tells the reader that
  // the operation failed.
  if (result.errorType != BrevantoSDK_ErrorType_None) AddError(result, &value);
  return SerializeJsonValue(value);
}

char* BrevantoSDK_NetworkSharingAvailableSharesResult_toJsonString(
    BrevantoSDK_NetworkSharingAvailableSharesResult result) {
  // The top level is an array with one object per peer, or [] when no shares are available.
  return SerializeJsonValue(List(result.peerCount, result.peers, SharingPeer));
}

char* BrevantoSDK_NetworkSharingDiscoveryResult_toJsonString(
    BrevantoSDK_NetworkSharingDiscoveryResult result) {
  Json::Value value;
  value["discoveryActive"] = result.discoveryActive;
  return SerializeJsonValue(value);
}

char* BrevantoSDK_NetworkSharingPairResult_toJsonString(BrevantoSDK_NetworkSharingPairResult result) {
  Json::Value value;
  value["uuid"] = fieldText(result.uuid);
  value["displayName"] = fieldText(result.displayName);
  value["haveAuthToken"] = result.haveAuthToken;
  return SerializeJsonValue(value);
}

}  // extern "C"
