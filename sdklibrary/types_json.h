#ifndef SDKLIBRARY_TYPES_JSON_H_
#define SDKLIBRARY_TYPES_JSON_H_

// JSON texts of the result records: one line, members in ascending byte order of their names,
// non-ASCII characters as raw UTF-8, enumerations as their texts. Each function returns a text
// allocated with the C allocator that the caller releases with BrevantoSDK_Free (null only when
// the allocation fails).

#include "sdklibrary/types.h"

extern "C" {

void BrevantoSDK_Free(char* text);

char* BrevantoSDK_BaseResult_toJsonString(BrevantoSDK_BaseResult result);
char* BrevantoSDK_StateResult_toJsonString(BrevantoSDK_StateResult result);
char* BrevantoSDK_VersionResult_toJsonString(BrevantoSDK_VersionResult result);
char* BrevantoSDK_ConnectResult_toJsonString(BrevantoSDK_ConnectResult result);
char* BrevantoSDK_DirectoryResult_toJsonString(BrevantoSDK_DirectoryResult result);
char* BrevantoSDK_DirectorySettingsResult_toJsonString(BrevantoSDK_DirectorySettingsResult result);
char* BrevantoSDK_AccountingResult_toJsonString(BrevantoSDK_AccountingResult result);
char* BrevantoSDK_AdaptersResult_toJsonString(BrevantoSDK_AdaptersResult result);
char* BrevantoSDK_SafeBrowsingResult_toJsonString(BrevantoSDK_SafeBrowsingResult result);
char* BrevantoSDK_SafeBrowsingConnectError_toJsonString(
    BrevantoSDK_SafeBrowsingConnectError result);
char* BrevantoSDK_SafeBrowsingStatsResult_toJsonString(BrevantoSDK_SafeBrowsingStatsResult result);
char* BrevantoSDK_SafeBrowsingErrorResult_toJsonString(BrevantoSDK_SafeBrowsingErrorResult result);
char* BrevantoSDK_SafeBrowsingBlockResult_toJsonString(BrevantoSDK_SafeBrowsingBlockResult result);
char* BrevantoSDK_ServerSettingsResult_toJsonString(BrevantoSDK_ServerSettingsResult result);
char* BrevantoSDK_SettingsResult_toJsonString(BrevantoSDK_SettingsResult result);
char* BrevantoSDK_PrivacySettingsResult_toJsonString(BrevantoSDK_PrivacySettingsResult result);
char* BrevantoSDK_ConnectionStatsResult_toJsonString(BrevantoSDK_ConnectionStatsResult result);
char* BrevantoSDK_SessionStatsResult_toJsonString(BrevantoSDK_SessionStatsResult result);
char* BrevantoSDK_CaptivePortalCheckResult_toJsonString(
    BrevantoSDK_CaptivePortalCheckResult result);
char* BrevantoSDK_CaptivePortalLoginResult_toJsonString(
    BrevantoSDK_CaptivePortalLoginResult result);
char* BrevantoSDK_LocalProxySettingsResult_toJsonString(
    BrevantoSDK_LocalProxySettingsResult result);
char* BrevantoSDK_LogSettingsResult_toJsonString(BrevantoSDK_LogSettingsResult result);
char* BrevantoSDK_FirewallSettingsResult_toJsonString(BrevantoSDK_FirewallSettingsResult result);
char* BrevantoSDK_StreamingSettingsResult_toJsonString(
    BrevantoSDK_StreamingSettingsResult result);
char* BrevantoSDK_StreamingStatsResult_toJsonString(BrevantoSDK_StreamingStatsResult result);
char* BrevantoSDK_DisconnectEventResult_toJsonString(BrevantoSDK_DisconnectEventResult result);
char* BrevantoSDK_SpeedTestResult_toJsonString(BrevantoSDK_SpeedTestResult result);
char* BrevantoSDK_ActivationCodeResult_toJsonString(BrevantoSDK_ActivationCodeResult result);
char* BrevantoSDK_LogReportResult_toJsonString(BrevantoSDK_LogReportResult result);
char* BrevantoSDK_DSCPSettingsResult_toJsonString(BrevantoSDK_DSCPSettingsResult result);
char* BrevantoSDK_TrafficRulesResult_toJsonString(BrevantoSDK_TrafficRulesResult result);
char* BrevantoSDK_SystemDataResult_toJsonString(BrevantoSDK_SystemDataResult result);
char* BrevantoSDK_NetworkSharingSettingsResult_toJsonString(
    BrevantoSDK_NetworkSharingSettingsResult result);
char* BrevantoSDK_NetworkSharingConnectionResult_toJsonString(
    BrevantoSDK_NetworkSharingConnectionResult result);
char* BrevantoSDK_NetworkSharingAvailableSharesResult_toJsonString(
    BrevantoSDK_NetworkSharingAvailableSharesResult result);
char* BrevantoSDK_NetworkSharingDiscoveryResult_toJsonString(
    BrevantoSDK_NetworkSharingDiscoveryResult result);
char* BrevantoSDK_NetworkSharingPairResult_toJsonString(BrevantoSDK_NetworkSharingPairResult result);

}  // extern "C"

#endif  // SDKLIBRARY_TYPES_JSON_H_
