#ifndef SDKCLI_JSONPRINTER_H_
#define SDKCLI_JSONPRINTER_H_

// Output of the command-line client: every result is one JSON document followed by one line
// end and a flush, on standard output; a failed call is one document titled "error" on
// standard error. Nothing else reaches standard output but the usage text, so a script can
// always parse it. `singleLineMode` puts each document on one line, `withTitle` wraps it as
// ["<title>", document]. Non-ASCII text comes out as raw UTF-8, object members in ascending
// byte order of their names.
//
// Documents are printed from one thread at a time and this module takes no lock: the
// server-name text that the current server and the directory carry lives in a buffer that the
// client library shares between calls. A record whose library text cannot be made prints
// nothing.

#include <cstdio>

#include "sdklibrary/types.h"

extern bool singleLineMode;
extern bool withTitle;

// Write `text` as it is (no formatting, no line end added); the result is fputs's.
int ufprintf(FILE* stream, const char* text);
int uprintf(const char* text);

// The record's head as {"errorCode", "errorMessage", "errorType"} on standard error.
void printError(const BrevantoSDK_BaseResult* result);

void printStateResult(const BrevantoSDK_StateResult* result);
void printVersionResult(const BrevantoSDK_VersionResult* result);
// The server with its "tag" and "friendlyName" added.
void printConnectResult(const BrevantoSDK_ConnectResult* result);
// {"private": [...], "public": [...]}, each server with its "tag" and "friendlyName".
void printDirectoryResult(const BrevantoSDK_DirectoryResult* result);
void printDirectorySettingsResult(const BrevantoSDK_DirectorySettingsResult* result);
void printAccountingResult(const BrevantoSDK_AccountingResult* result);
// Only the adapters whose "adapterID" equals one of `ids` (an adapter without one counts as
// having the empty ID); every adapter when `count` is 0.
void printAdaptersResult(const BrevantoSDK_AdaptersResult* result, int count,
                         const char* const* ids);
void printSafeBrowsingResult(const BrevantoSDK_SafeBrowsingResult* result);
void printSafeBrowsingConnectError(const BrevantoSDK_SafeBrowsingResult* result);
void printSafeBrowsingStatsResult(const BrevantoSDK_SafeBrowsingStatsResult* result);
void printSafeBrowsingErrorResult(const BrevantoSDK_SafeBrowsingErrorResult* result);
void printSafeBrowsingBlockResult(const BrevantoSDK_SafeBrowsingBlockResult* result);
void printServerSettingsResult(const BrevantoSDK_ServerSettingsResult* result);
void printSettingsResult(const BrevantoSDK_SettingsResult* result);
void printPrivacySettingsResult(const BrevantoSDK_PrivacySettingsResult* result);
// "time" and the connections that pass the same filter as the adapters.
void printConnectionStatsResult(const BrevantoSDK_ConnectionStatsResult* result, int count,
                                const char* const* ids);
void printSessionStatsResult(const BrevantoSDK_SessionStatsResult* result);
void printCaptivePortalResult(const BrevantoSDK_CaptivePortalCheckResult* result);
void printCaptivePortalLoginResult(const BrevantoSDK_CaptivePortalLoginResult* result);
void printLocalProxyResult(const BrevantoSDK_LocalProxySettingsResult* result);
void printLogSettingsResult(const BrevantoSDK_LogSettingsResult* result);
void printFirewallResult(const BrevantoSDK_FirewallSettingsResult* result);
void printStreamingResult(const BrevantoSDK_StreamingSettingsResult* result);
// The local proxy's settings under the title of the streaming bypass.
void printStreamingBypass(const BrevantoSDK_LocalProxySettingsResult* result);
void printStreamingStatsResult(const BrevantoSDK_StreamingStatsResult* result);
void printDisconnectEvent(const BrevantoSDK_DisconnectEventResult* result);
void printSpeedTestResult(const BrevantoSDK_SpeedTestResult* result);
void printActivationCodeResult(const BrevantoSDK_ActivationCodeResult* result);
void printNetworkSharingSettingsResult(const BrevantoSDK_NetworkSharingSettingsResult* result);
void printNetworkSharingConnectionResult(
    const BrevantoSDK_NetworkSharingConnectionResult* result);
void printNetworkSharingAvailableSharesResult(
    const BrevantoSDK_NetworkSharingAvailableSharesResult* result);
void printNetworkSharingDiscoveryResult(const BrevantoSDK_NetworkSharingDiscoveryResult* result);
void printNetworkSharingPairResult(const BrevantoSDK_NetworkSharingPairResult* result);
void printLogReportResult(const BrevantoSDK_LogReportResult* result);
void printDscpSettingsResult(const BrevantoSDK_DSCPSettingsResult* result);
void printTrafficRulesResult(const BrevantoSDK_TrafficRulesResult* result);
void printSystemDataResult(const BrevantoSDK_SystemDataResult* result);

#endif  // SDKCLI_JSONPRINTER_H_
