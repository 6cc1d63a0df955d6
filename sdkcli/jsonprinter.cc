#include "sdkcli/jsonprinter.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>

#include "sdkcli/jsonprinter_internal.h"
#include "sdklibrary/calls_common.h"
#include "sdklibrary/json_values.h"
#include "sdklibrary/types_json.h"

bool singleLineMode = false;
bool withTitle = false;

namespace jsonprinter {
namespace {

using brevantosdk::fieldText;
using brevantosdk::jsonMember;

void WriteWhole(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An element passes when no IDs are given, or when its "adapterID" (the empty text when it
// has none) equals one of them.
bool PassesAdapterFilter(const Json::Value& element, int count, const char* const* ids) {
  if (count <= 0) return true;
  if (ids == nullptr) return false;
  const std::string id = brevantosdk::jsonToString(jsonMember(element, "adapterID"));
  for (int i = 0; i < count; ++i) {
    if (ids[i] != nullptr && id == ids[i]) return true;
  }
  return false;
}

Json::Value FilteredByAdapter(const Json::Value& elements, int count, const char* const* ids) {
  Json::Value kept(Json::arrayValue);
  if (!elements.isArray()) return kept;
  for (Json::ArrayIndex i = 0; i < elements.size(); ++i) {
    if (PassesAdapterFilter(elements[i], count, ids)) kept.append(elements[i]);
  }
  return kept;
}

// The document of a record's library text, or false when there is no text.
template <typename Record>
bool ReadRecord(char* (*serialize)(Record), const Record& record, Json::Value* document) {
  char* text = serialize(record);
  if (text == nullptr) return false;
  *document = parseLibString(text);
  BrevantoSDK_Free(text);
  return true;
}

// The print functions that show the library's text as it is. `Serialized` may be a base of
// `Record`: the serializer then sees only that part.
template <typename Record, typename Serialized>
void PrintPlain(const char* title, char* (*serialize)(Serialized), const Record* record) {
  if (record == nullptr) return;
  emitLibJson(stdout, title, serialize(*record));
}

}  // namespace

void emitLibJson(FILE* stream, const char* title, char* text) {
  if (text == nullptr) return;
  if (singleLineMode) {
    std::string line;
    if (withTitle) line.append("[\"").append(title).append("\",");
    line.append(text);
    if (withTitle) line.push_back(']');
    line.push_back('\n');
    WriteWhole(stream, line);
  } else {
    emit(stream, title, parseLibString(text));
  }
  BrevantoSDK_Free(text);
}

void emit(FILE* stream, const char* title, const Json::Value& document) {
  Json::StreamWriterBuilder builder;
  builder["emitUTF8"] = true;
  if (singleLineMode) builder["indentation"] = "";
  std::string text;
  if (withTitle) {
    Json::Value titled(Json::arrayValue);
    titled.append(title);
    titled.append(document);
    text = Json::writeString(builder, titled);
  } else {
    text = Json::writeString(builder, document);
  }
  text.push_back('\n');
  WriteWhole(stream, text);
}

Json::Value parseLibString(const char* text) {
  Json::Value document;
  if (text == nullptr) return document;
  Json::Reader reader;
  try {
    reader.parse(text, text + std::strlen(text), document, false);
  } catch (const std::exception&) {
    // Nesting beyond the reader's limit; keep what was read.
  }
  return document;
}

Json::Value augmentServer(const Json::Value& server, const BrevantoSDK_ServerInformation& record) {
  char tag[100];
  std::snprintf(tag, sizeof(tag), "%s%s-%s-%d", record.isPrivate ? "private" : "",
                LowerCase(fieldText(record.country)).c_str(),
                LowerCase(fieldText(record.city)).c_str(), record.num);
  Json::Value augmented(Json::objectValue);
  augmented["tag"] = tag;
  augmented["friendlyName"] = BrevantoSDK_ServerInformation_toString(record);
  if (server.isObject()) {
    for (const std::string& name : server.getMemberNames()) augmented[name] = server[name];
  }
  return augmented;
}

}  // namespace jsonprinter

using jsonprinter::emitLibJson;

int ufprintf(FILE* stream, const char* text) { return std::fputs(text, stream); }

int uprintf(const char* text) { return ufprintf(stdout, text); }

void printError(const BrevantoSDK_BaseResult* result) {
  if (result == nullptr) return;
  emitLibJson(stderr, "error", BrevantoSDK_BaseResult_toJsonString(*result));
}

void printStateResult(const BrevantoSDK_StateResult* result) {
  jsonprinter::PrintPlain("state", BrevantoSDK_StateResult_toJsonString, result);
}

void printVersionResult(const BrevantoSDK_VersionResult* result) {
  jsonprinter::PrintPlain("version", BrevantoSDK_VersionResult_toJsonString, result);
}

void printConnectResult(const BrevantoSDK_ConnectResult* result) {
  Json::Value document;
  if (result == nullptr ||
      !jsonprinter::ReadRecord(BrevantoSDK_ConnectResult_toJsonString, *result, &document)) {
    return;
  }
  jsonprinter::emit(stdout, "current_server",
                    jsonprinter::augmentServer(document, result->server));
}

void printDirectoryResult(const BrevantoSDK_DirectoryResult* result) {
  Json::Value document;
  if (result == nullptr ||
      !jsonprinter::ReadRecord(BrevantoSDK_DirectoryResult_toJsonString, *result, &document)) {
    return;
  }
  Json::Value split(Json::objectValue);
  split["public"] = Json::Value(Json::arrayValue);
  split["private"] = Json::Value(Json::arrayValue);
  const Json::Value& servers = brevantosdk::jsonMember(document, "servers");
  const size_t listed = servers.isArray() ? servers.size() : 0;
  const size_t count = std::min<size_t>(
      {static_cast<size_t>(result->serverCount), std::size(result->servers), listed});
  for (size_t i = 0; i < count; ++i) {
    const BrevantoSDK_ServerInformation& record = result->servers[i];
    split[record.isPrivate ? "private" : "public"].append(jsonprinter::augmentServer(
        brevantosdk::jsonElement(servers, static_cast<Json::ArrayIndex>(i)), record));
  }
  jsonprinter::emit(stdout, "directory", split);
}

void printDirectorySettingsResult(const BrevantoSDK_DirectorySettingsResult* result) {
  jsonprinter::PrintPlain("directory_settings", BrevantoSDK_DirectorySettingsResult_toJsonString,
                          result);
}

void printAccountingResult(const BrevantoSDK_AccountingResult* result) {
  jsonprinter::PrintPlain("user", BrevantoSDK_AccountingResult_toJsonString, result);
}

void printAdaptersResult(const BrevantoSDK_AdaptersResult* result, int count,
                         const char* const* ids) {
  Json::Value document;
  if (result == nullptr ||
      !jsonprinter::ReadRecord(BrevantoSDK_AdaptersResult_toJsonString, *result, &document)) {
    return;
  }
  jsonprinter::emit(stdout, "adapters", jsonprinter::FilteredByAdapter(document, count, ids));
}

void printSafeBrowsingResult(const BrevantoSDK_SafeBrowsingResult* result) {
  jsonprinter::PrintPlain("safebrowsing_settings", BrevantoSDK_SafeBrowsingResult_toJsonString,
                          result);
}

void printSafeBrowsingConnectError(const BrevantoSDK_SafeBrowsingResult* result) {
  jsonprinter::PrintPlain("safebrowsing_connect_error",
                          BrevantoSDK_SafeBrowsingConnectError_toJsonString, result);
}

void printSafeBrowsingStatsResult(const BrevantoSDK_SafeBrowsingStatsResult* result) {
  jsonprinter::PrintPlain("safebrowsing_stats", BrevantoSDK_SafeBrowsingStatsResult_toJsonString,
                          result);
}

void printSafeBrowsingErrorResult(const BrevantoSDK_SafeBrowsingErrorResult* result) {
  jsonprinter::PrintPlain("safebrowsing_error", BrevantoSDK_SafeBrowsingErrorResult_toJsonString,
                          result);
}

void printSafeBrowsingBlockResult(const BrevantoSDK_SafeBrowsingBlockResult* result) {
  jsonprinter::PrintPlain("safebrowsing_block", BrevantoSDK_SafeBrowsingBlockResult_toJsonString,
                          result);
}

void printServerSettingsResult(const BrevantoSDK_ServerSettingsResult* result) {
  jsonprinter::PrintPlain("server_settings", BrevantoSDK_ServerSettingsResult_toJsonString,
                          result);
}

void printSettingsResult(const BrevantoSDK_SettingsResult* result) {
  jsonprinter::PrintPlain("settings", BrevantoSDK_SettingsResult_toJsonString, result);
}

void printPrivacySettingsResult(const BrevantoSDK_PrivacySettingsResult* result) {
  jsonprinter::PrintPlain("privacy_settings", BrevantoSDK_PrivacySettingsResult_toJsonString,
                          result);
}

void printConnectionStatsResult(const BrevantoSDK_ConnectionStatsResult* result, int count,
                                const char* const* ids) {
  Json::Value document;
  if (result == nullptr || !jsonprinter::ReadRecord(BrevantoSDK_ConnectionStatsResult_toJsonString,
                                                    *result, &document)) {
    return;
  }
  Json::Value filtered(Json::objectValue);
  filtered["time"] = brevantosdk::jsonMember(document, "time");
  filtered["connections"] =
      jsonprinter::FilteredByAdapter(brevantosdk::jsonMember(document, "connections"), count,
                                     ids);
  jsonprinter::emit(stdout, "connection_stats", filtered);
}

void printSessionStatsResult(const BrevantoSDK_SessionStatsResult* result) {
  jsonprinter::PrintPlain("session_stats", BrevantoSDK_SessionStatsResult_toJsonString, result);
}

void printCaptivePortalResult(const BrevantoSDK_CaptivePortalCheckResult* result) {
  jsonprinter::PrintPlain("captiveportal_check", BrevantoSDK_CaptivePortalCheckResult_toJsonString,
                          result);
}

void printCaptivePortalLoginResult(const BrevantoSDK_CaptivePortalLoginResult* result) {
  jsonprinter::PrintPlain("captiveportal_login", BrevantoSDK_CaptivePortalLoginResult_toJsonString,
                          result);
}

void printLocalProxyResult(const BrevantoSDK_LocalProxySettingsResult* result) {
  jsonprinter::PrintPlain("localproxy_settings", BrevantoSDK_LocalProxySettingsResult_toJsonString,
                          result);
}

void printLogSettingsResult(const BrevantoSDK_LogSettingsResult* result) {
  jsonprinter::PrintPlain("log_settings", BrevantoSDK_LogSettingsResult_toJsonString, result);
}

void printFirewallResult(const BrevantoSDK_FirewallSettingsResult* result) {
  jsonprinter::PrintPlain("firewall_settings", BrevantoSDK_FirewallSettingsResult_toJsonString,
                          result);
}

void printStreamingResult(const BrevantoSDK_StreamingSettingsResult* result) {
  jsonprinter::PrintPlain("streaming_settings", BrevantoSDK_StreamingSettingsResult_toJsonString,
                          result);
}

void printStreamingBypass(const BrevantoSDK_LocalProxySettingsResult* result) {
  jsonprinter::PrintPlain("streamingbypass_settings",
                          BrevantoSDK_LocalProxySettingsResult_toJsonString, result);
}

void printStreamingStatsResult(const BrevantoSDK_StreamingStatsResult* result) {
  jsonprinter::PrintPlain("streaming_stats", BrevantoSDK_StreamingStatsResult_toJsonString,
                          result);
}

void printDisconnectEvent(const BrevantoSDK_DisconnectEventResult* result) {
  jsonprinter::PrintPlain("disconnect_reason", BrevantoSDK_DisconnectEventResult_toJsonString,
                          result);
}

void printSpeedTestResult(const BrevantoSDK_SpeedTestResult* result) {
  jsonprinter::PrintPlain("speedtest", BrevantoSDK_SpeedTestResult_toJsonString, result);
}

void printActivationCodeResult(const BrevantoSDK_ActivationCodeResult* result) {
  jsonprinter::PrintPlain("activationcode", BrevantoSDK_ActivationCodeResult_toJsonString,
                          result);
}

void printNetworkSharingSettingsResult(const BrevantoSDK_NetworkSharingSettingsResult* result) {
  jsonprinter::PrintPlain("networksharing_settings",
                          BrevantoSDK_NetworkSharingSettingsResult_toJsonString, result);
}

void printNetworkSharingConnectionResult(
    const BrevantoSDK_NetworkSharingConnectionResult* result) {
  jsonprinter::PrintPlain("networksharing_peer_status_change",
                          BrevantoSDK_NetworkSharingConnectionResult_toJsonString, result);
}

void printNetworkSharingAvailableSharesResult(
    const BrevantoSDK_NetworkSharingAvailableSharesResult* result) {
  jsonprinter::PrintPlain("networksharing_availableshares",
                          BrevantoSDK_NetworkSharingAvailableSharesResult_toJsonString, result);
}

void printNetworkSharingDiscoveryResult(const BrevantoSDK_NetworkSharingDiscoveryResult* result) {
  jsonprinter::PrintPlain("networksharing_discovery",
                          BrevantoSDK_NetworkSharingDiscoveryResult_toJsonString, result);
}

void printNetworkSharingPairResult(const BrevantoSDK_NetworkSharingPairResult* result) {
  jsonprinter::PrintPlain("networksharing_pairrequest",
                          BrevantoSDK_NetworkSharingPairResult_toJsonString, result);
}

void printLogReportResult(const BrevantoSDK_LogReportResult* result) {
  jsonprinter::PrintPlain("log_report", BrevantoSDK_LogReportResult_toJsonString, result);
}

void printDscpSettingsResult(const BrevantoSDK_DSCPSettingsResult* result) {
  jsonprinter::PrintPlain("dscp_settings", BrevantoSDK_DSCPSettingsResult_toJsonString, result);
}

void printTrafficRulesResult(const BrevantoSDK_TrafficRulesResult* result) {
  jsonprinter::PrintPlain("traffic_rules", BrevantoSDK_TrafficRulesResult_toJsonString, result);
}

void printSystemDataResult(const BrevantoSDK_SystemDataResult* result) {
  jsonprinter::PrintPlain("system_data", BrevantoSDK_SystemDataResult_toJsonString, result);
}
