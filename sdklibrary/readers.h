#ifndef SDKLIBRARY_READERS_H_
#define SDKLIBRARY_READERS_H_

#include <json/value.h>

#include <string>

#include "sdklibrary/types.h"

// Readers that fill result records from the payloads of the engine's reports. They run on the
// link's reader thread under the call's record lock and touch nothing but the record. Payload
// members are read with the non-throwing readers of json_values.h: an absent member, or one of
// another type, reads as false, 0, 0.0 or the empty text, so a partial report never fails.
// Texts are cut to their field less one byte; lists stop at their record's capacity.
namespace brevantosdk {

// One server object of the directory or of a connected-server report.
void setServerDetailedData(BrevantoSDK_ServerInformation& server, const Json::Value& object);
// The directory's array of server objects, at most 1024.
void setDirectoryListResult(BrevantoSDK_DirectoryResult& result, const Json::Value& list);
void setAccountingData(BrevantoSDK_AccountingResult& result, const Json::Value& payload);
void setServerSettingsData(BrevantoSDK_ServerSettingsResult& result, const Json::Value& payload);
void setDirectoryResult(BrevantoSDK_DirectorySettingsResult& result, const Json::Value& payload);

// Adapter type word ("Wi-Fi", "Ethernet", ...) to its enumeration; 8 for any other word.
BrevantoSDK_NetworkType stringToNetworkType(const std::string& text);
// An adapter's "limits" object (null: every field takes its default).
void setDataUsage(BrevantoSDK_AdapterUsageData& usage, const Json::Value& limits);

void setConnectionSettings(BrevantoSDK_SettingsResult& result, const Json::Value& payload);
void setPrivacySettings(BrevantoSDK_PrivacySettingsResult& result, const Json::Value& payload);

void setCaptiveNetworksResult(BrevantoSDK_CaptivePortalCheckResult& result,
                              const Json::Value& payload);
// These readers skip an address text that does not convert, and set the record's
// `inexactLists` bit of every list they could not hold exactly.
void setLocalProxyResult(BrevantoSDK_LocalProxySettingsResult& result, const Json::Value& payload);
void setFirewallResult(BrevantoSDK_FirewallSettingsResult& result, const Json::Value& payload);
// The four lists ("domains", "ipv4", "ipv6", "ports") that the streaming, firewall and
// local-proxy reports share; every list is refilled and its `inexactLists` bit recomputed.
template <typename Record>
void setTrafficLists(Record& result, const Json::Value& payload);

// Live connection statistics; `isHistoric` false.
void setConnectionStats(BrevantoSDK_ConnectionStatsGroup& group, const Json::Value& payload);
// One snapshot of the historic statistics, whose connections are packed texts; `isHistoric`
// true. A packed text shorter than 58 characters, or with a field that holds no hexadecimal
// digit, is skipped.
void setHistoricConnectionStats(BrevantoSDK_ConnectionStatsGroup& group,
                                const Json::Value& snapshot);
// The periods of a session report, named by their hours, in byte order of the names, at most
// 5; a name that is not a decimal number is skipped.
void setSessionStats(BrevantoSDK_SessionStatsResult& result, const Json::Value& payload);
// One period's totals; every field but `period`.
void fillSessionStats(BrevantoSDK_SessionStats& stats, const Json::Value& object);

void setStreamingStats(BrevantoSDK_StreamingStatsResult& result, const Json::Value& payload);
BrevantoSDK_DisconnectReason disconnectReasonFromString(const std::string& text);
void setDisconnectEvent(BrevantoSDK_DisconnectEventResult& result, const Json::Value& payload);
void setSystemData(BrevantoSDK_SystemDataResult& result, const Json::Value& payload);

void setSafeBrowsingResult(BrevantoSDK_SafeBrowsingResult& result, const Json::Value& payload);
void setSafeBrowsingStatsResult(BrevantoSDK_SafeBrowsingStatsResult& result,
                                const Json::Value& payload);
void setLogSettings(BrevantoSDK_LogSettingsResult& result, const Json::Value& payload);
// The streaming report's four lists, read as the firewall's are.
void setStreamingResult(BrevantoSDK_StreamingSettingsResult& result, const Json::Value& payload);
// The engine's test results: the first five in report order, or with `latestOnly` the newest
// one (none when no result carries a readable time).
void setSpeedTestResults(BrevantoSDK_SpeedTestResult& result, const Json::Value& list,
                         bool latestOnly);

void setNetworkSharingSettings(BrevantoSDK_NetworkSharingSettingsResult& result,
                               const Json::Value& payload);
// A peer status report; the record's error is set from the report's "type" and "msg".
void setStatusChangeResult(BrevantoSDK_NetworkSharingConnectionResult& result,
                           const Json::Value& payload);
// The peers of a shares report, at most 32; a role missing from a peer leaves that role
// all zero.
void setNetworkSharingAvailableShares(BrevantoSDK_NetworkSharingAvailableSharesResult& result,
                                      const Json::Value& list);
void setPairResult(BrevantoSDK_NetworkSharingPairResult& result, const Json::Value& payload);
// A failing pair report: the peer's names, no token, and the report's error.
void setPairErrorResult(BrevantoSDK_NetworkSharingPairResult& result, const Json::Value& payload);

// The payload's "state", or 8 (unknown) when it is not 0 to 7.
BrevantoSDK_State stateFromPayload(const Json::Value& payload);

// Reply handling shared by the connect calls: a connected-server report fills the server and
// does not complete; the connected state completes; a connect or sign-in error completes with
// the engine's error (3840 when it carries no type).
bool connectCallback(BrevantoSDK_ConnectResult& result, const std::string& event,
                     const Json::Value& message);
// Reply handling shared by the sign-in calls: a state report completes with the state; a
// sign-in error completes with the engine's error (3840 when it carries no type).
bool loginCallback(BrevantoSDK_StateResult* result, const std::string& event,
                   const Json::Value& message);

}  // namespace brevantosdk

#endif  // SDKLIBRARY_READERS_H_
