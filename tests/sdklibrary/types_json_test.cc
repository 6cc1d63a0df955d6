/*
 * Compares the JSON text that the SDK's serializers produce for its result records with exact
 * literals. A typical test starts from a zero-filled record, sets some fields, runs the matching
 * toJsonString function through Json and checks the whole string, so a changed key, value or order
 * fails it. In the literals, object keys stand in byte order with capitals before lower case
 * (maxRedundant before maximumConnectRetry), whatever the order of the struct's fields. Fields
 * left at zero show how defaults print, while extreme numbers and out-of-range enum values show
 * limits and fallbacks. The tests share no state and can run in any order.
 */
#include "sdklibrary/types_json.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Runs a serializer on a record and takes over its text.
template <typename R>
std::string Json(char* (*to_json)(R), const R& record) {
  // R is deduced from both the function pointer and the record, and the two must agree exactly. A
  // caller that passes a derived record to a serializer for its base therefore has to cast it
  // first, or the call does not compile.
  char* text = to_json(record);
  EXPECT_NE(text, nullptr);
  // EXPECT_NE reports a null but does not stop the test, so null must be handled here: building a
  // std::string from it would be undefined. The copy has to be made before the text is released on
  // the next line.
  std::string copy = text != nullptr ? text : "";
  // Runs for null as well, which the FreeAcceptsNull test at the end of the file covers.
  BrevantoSDK_Free(text);
  return copy;
}

// Records are large; keep them off the test's stack and start them zero-filled.
template <typename R>
std::unique_ptr<R> Zeroed() {
  // make_unique without arguments value-initializes the record, so counts begin at 0, texts are
  // empty and enums hold their zero value. Tests rely on this when they set only the fields they
  // care about.
  return std::make_unique<R>();
}

// N is deduced from the field, so this accepts real char arrays and refuses plain pointers, whose
// size would be unknown. Longer text is cut to N - 1 bytes and always terminated. Passing the text
// through "%s" keeps a percent sign in it from being read as a format.
template <size_t N>
void Set(char (&field)[N], const char* text) {
  std::snprintf(field, N, "%s", text);
}

// Builds the binary address that the ipv4 lists hold. The bytes are in network order, so the
// expected text does not depend on the machine's byte order.
in_addr V4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a;
}

// The IPv6 counterpart of V4. Since the record holds 16 raw bytes and not the text, the spelling
// used here does not survive: a long form given to this function is expected back in its short
// form.
in6_addr V6(const char* text) {
  in6_addr a{};
  inet_pton(AF_INET6, text, &a);
  return a;
}

// Covers the common head of a result, the connection state and the version numbers.
TEST(SdkTypesJsonTest, BaseStateAndVersion) {
  BrevantoSDK_BaseResult base{};
  base.error = true;
  base.errorType = BrevantoSDK_ErrorType_Timeout;
  Set(base.errorMessage, "Timeout");
  // Neither callbackId nor the error flag has a key in the expected text; they are set to show
  // that they stay out.
  base.callbackId = 7;
  // One errorType value yields two keys: errorCode is its number, 3841, and errorType its fixed
  // description. errorMessage comes from the record's own text, which is why the two wordings
  // differ here.
  EXPECT_EQ(Json(BrevantoSDK_BaseResult_toJsonString, base),
            R"({"errorCode":3841,"errorMessage":"Timeout","errorType":"Timeout waiting for result"})");

  BrevantoSDK_StateResult state{};
  state.state = BrevantoSDK_State_Connected;
  EXPECT_EQ(Json(BrevantoSDK_StateResult_toJsonString, state), R"({"state":"CONNECTED"})");
  state.state = BrevantoSDK_State_Unknown;
  EXPECT_EQ(Json(BrevantoSDK_StateResult_toJsonString, state), R"({"state":"UNKNOWN"})");

  BrevantoSDK_VersionResult version{};
  version.maj = 12;
  version.min = 3;
  version.bug = 4;
  version.build = 5678;
  EXPECT_EQ(Json(BrevantoSDK_VersionResult_toJsonString, version),
            R"({"bug":4,"build":5678,"maj":12,"min":3})");
  // 65535 is the largest unsigned 16-bit value. If it were handled as a signed 16-bit number on
  // the way, it would print as -1.
  version.build = 65535;
  EXPECT_EQ(Json(BrevantoSDK_VersionResult_toJsonString, version),
            R"({"bug":4,"build":65535,"maj":12,"min":3})");
}

// A record taken by its head prints as the head.
TEST(SdkTypesJsonTest, AnyRecordPrintsItsHeadAsTheBaseResult) {
  // The derived record's own fields, such as uuid and haveAuthToken, must not show up when it is
  // printed by its head.
  BrevantoSDK_NetworkSharingPairResult pair{};
  pair.error = true;
  pair.errorType = static_cast<BrevantoSDK_ErrorType>(11);
  Set(pair.errorMessage, "Setting locked by server configuration");
  // The cast copies just the base part into a new object. It is needed because Json deduces its
  // record type from both arguments, and the uncast pair would give a second, conflicting type.
  EXPECT_EQ(Json(BrevantoSDK_BaseResult_toJsonString, static_cast<BrevantoSDK_BaseResult>(pair)),
            R"({"errorCode":11,"errorMessage":"Setting locked by server configuration",)"
            R"("errorType":"Setting locked by server configuration"})");
}

// A connected server is the case in which addresses are written: publicIP and dnsIP appear here,
// while the directory listing of the same server type leaves both out.
TEST(SdkTypesJsonTest, ConnectResultWritesAddressesButNoDisplayName) {
  auto r = Zeroed<BrevantoSDK_ConnectResult>();
  BrevantoSDK_ServerInformation& s = r->server;
  Set(s.country, "ch");
  Set(s.city, "zürich");
  s.num = 3;
  s.isPremium = true;
  s.residentialProxy = true;
  // The count decides how much of the publicIP array is written, so it has to match the entries
  // filled below. The DNS count stays 0, and dnsIP still appears as an empty array.
  s.publicIPCount = 2;
  Set(s.publicIP[0], "192.0.2.1");
  Set(s.publicIP[1], "2001:db8::1");
  Set(s.dataCenter, "zrh1");
  // Set only to show that it is left out: the expected text has no key for it.
  Set(s.friendlyName, "Zurich One");
  EXPECT_EQ(Json(BrevantoSDK_ConnectResult_toJsonString, *r),
            R"({"city":"zürich","country":"ch","dataCenter":"zrh1","dnsIP":[],)"
            R"("isPremium":true,"isPrivate":false,"isSelfHosted":false,"num":3,)"
            R"("publicIP":["192.0.2.1","2001:db8::1"],"residentialProxy":true,)"
            R"("torrentAllowed":false})");
}

// An empty directory is still an object with an empty servers array, unlike the adapter list,
// which is a bare array.
TEST(SdkTypesJsonTest, DirectoryListsServersInOrderWithoutAddresses) {
  auto r = Zeroed<BrevantoSDK_DirectoryResult>();
  EXPECT_EQ(Json(BrevantoSDK_DirectoryResult_toJsonString, *r), R"({"servers":[]})");

  r->serverCount = 2;
  Set(r->servers[0].country, "us");
  Set(r->servers[0].city, "nyc");
  // A negative number is written unchanged in JSON, whereas the one-line server name drops it.
  r->servers[0].num = -1;
  // The address is filled in to prove that the listing ignores it; with no address present, a
  // missing publicIP key would show nothing.
  r->servers[0].publicIPCount = 1;
  Set(r->servers[0].publicIP[0], "192.0.2.9");
  Set(r->servers[1].country, "de");
  r->servers[1].isPrivate = true;
  r->servers[1].isSelfHosted = true;
  r->servers[1].torrentAllowed = true;
  EXPECT_EQ(Json(BrevantoSDK_DirectoryResult_toJsonString, *r),
            R"({"servers":[)"
            R"({"city":"nyc","country":"us","dataCenter":"","isPremium":false,"isPrivate":false,)"
            R"("isSelfHosted":false,"num":-1,"residentialProxy":false,"torrentAllowed":false},)"
            R"({"city":"","country":"de","dataCenter":"","isPremium":false,"isPrivate":true,)"
            R"("isSelfHosted":true,"num":0,"residentialProxy":false,"torrentAllowed":true}]})");
}

// An unset text such as gatewayUri is written as an empty string, and its key is kept.
TEST(SdkTypesJsonTest, DirectorySettingsAndServerSettings) {
  BrevantoSDK_DirectorySettingsResult directory{};
  Set(directory.domain, "example.net");
  directory.enableEsni = true;
  EXPECT_EQ(Json(BrevantoSDK_DirectorySettingsResult_toJsonString, directory),
            R"({"domain":"example.net","enableEsni":true,"gatewayUri":""})");

  BrevantoSDK_ServerSettingsResult server{};
  server.connectMethod = BrevantoSDK_AutoConnectMethod_Exact;
  Set(server.country, "gb");
  Set(server.city, "london");
  server.num = 12;
  EXPECT_EQ(Json(BrevantoSDK_ServerSettingsResult_toJsonString, server),
            R"({"city":"london","connectMethod":"exact","country":"gb","num":12})");
  // The cast makes a value outside the enum. It must still give a fixed word, "unknown", and leave
  // the other keys as they were.
  server.connectMethod = static_cast<BrevantoSDK_AutoConnectMethod>(-3);
  EXPECT_EQ(Json(BrevantoSDK_ServerSettingsResult_toJsonString, server),
            R"({"city":"london","connectMethod":"unknown","country":"gb","num":12})");
}

// Counters at the ends of their types, and dates both unset and set.
TEST(SdkTypesJsonTest, AccountingDatesAndExtremeCounters) {
  BrevantoSDK_AccountingResult r{};
  Set(r.email, "anna@example.org");
  r.isTeam = true;
  // INT64_MAX needs all 63 bits. Passing it through a double would round 9223372036854775807 up to
  // 9223372036854775808, so the exact digits in the expected text rule out such a detour.
  r.bytesAvailable = INT64_MAX;
  r.bytesUsed = INT64_MIN;
  r.minutesAvailable = INT32_MAX;
  r.minutesUsed = -1;
  r.paymentType = BrevantoSDK_AccountPaymentType_Yearly;
  // 9 is outside the known actions and prints as "Unknown action". The two dates are still all
  // zero at this point and print as empty strings, not as a day in 1900.
  r.action = static_cast<BrevantoSDK_AccountAction>(9);
  EXPECT_EQ(Json(BrevantoSDK_AccountingResult_toJsonString, r),
            R"({"action":"Unknown action","bytesAvailable":9223372036854775807,)"
            R"("bytesUsed":-9223372036854775808,"dataPeriodEnd":"","email":"anna@example.org",)"
            R"("isAutoAccount":false,"isTeam":true,"minutesAvailable":2147483647,)"
            R"("minutesUsed":-1,"paymentType":"yearly","subscriptionEndDate":""})");

  // A tm counts years from 1900 and months from 0, so 124, 2 and 5 must become 2024-03-05, with
  // month and day padded to two digits.
  r.dataPeriodEnd.tm_year = 124;
  r.dataPeriodEnd.tm_mon = 2;
  r.dataPeriodEnd.tm_mday = 5;
  r.subscriptionEndDate.tm_year = 130;
  // Month 11 is December. It checks the upper end of the shift by one: 11 becomes 12.
  r.subscriptionEndDate.tm_mon = 11;
  r.subscriptionEndDate.tm_mday = 31;
  // Only the two dates have changed since the full comparison above, so it is enough to search for
  // them.
  const std::string text = Json(BrevantoSDK_AccountingResult_toJsonString, r);
  EXPECT_NE(text.find(R"("dataPeriodEnd":"2024-03-05")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("subscriptionEndDate":"2030-12-31")"), std::string::npos) << text;
}

// Covers the three states of the ispStats pointer: a slot holding a tree, a slot holding null, and
// no slot. The key appears in the first case only.
TEST(SdkTypesJsonTest, AdaptersArrayWithRateLimitsUsageAndIspStatistics) {
  auto r = Zeroed<BrevantoSDK_AdaptersResult>();
  EXPECT_EQ(Json(BrevantoSDK_AdaptersResult_toJsonString, *r), "[]");

  // The keys are given with rtt first but expected with provider first, so the order inside a
  // caller's tree is not kept either.
  cJSON* tree = cJSON_Parse(R"({"rtt":12.5,"provider":"Fibre AG"})");
  ASSERT_NE(tree, nullptr);
  // ispStats points to a cJSON pointer, not to a tree. This null variable gives the second adapter
  // a valid slot with nothing in it.
  cJSON* empty_slot = nullptr;

  r->adapterCount = 3;
  BrevantoSDK_AdapterData& a = r->adapters[0];
  Set(a.adapterID, "en0");
  Set(a.name, "Wi-Fi");
  Set(a.description, "Café network");
  a.state = BrevantoSDK_ConnectionState_Connected;
  a.type = BrevantoSDK_NetworkType_WiFi;
  a.priority = BrevantoSDK_ConnectionPriority_Backup;
  a.workingPriority = BrevantoSDK_ConnectionPriority_Automatic;
  Set(a.connectedNetworkName, "home");
  Set(a.connectedNetworkBSSID, "aa:bb:cc:dd:ee:ff");
  Set(a.isp, "Fibre AG");
  Set(a.ispType, "fiber");
  // rateLimitBps has no key of its own. The rateLimit object in the expected text is made from
  // downloadBps and uploadBps, so the 5 appears nowhere as a rate.
  a.rateLimitBps = 5;
  a.downloadBps = -1;
  a.uploadBps = INT64_MAX;
  // Filled by position, with distinct values so that a swap would be seen. In order they come out
  // as usageMonthly 1, usageDaily 2, usageMonthlyLimit -3, usageMonthlyResetDay 4, usageDailyLimit
  // 5, usageDailyBoost 6 and overlimitRatelimit INT64_MIN.
  a.dataUsage = {1, 2, -3, 4, 5, 6, INT64_MIN};
  a.ispStats = &tree;
  // Upload and download get different modes, so mixing up the two directions would fail the test.
  a.upload = BrevantoSDK_ConnectionDirectionalMode_StrictOff;
  a.download = BrevantoSDK_ConnectionDirectionalMode_BackupOff;
  Set(r->adapters[1].adapterID, "en1");
  r->adapters[1].ispStats = &empty_slot;
  // Unknown enum values fall back differently: state 7 prints as "disconnected", the same text as
  // state 0, but type 8 prints as "Unknown", while type 0 is "Wi-Fi".
  r->adapters[1].state = static_cast<BrevantoSDK_ConnectionState>(7);
  r->adapters[1].type = static_cast<BrevantoSDK_NetworkType>(8);
  Set(r->adapters[2].adapterID, "en2");  // no statistics slot at all

  // The stretch of keys between dataUsage and state that both nearly empty adapters share. It also
  // fixes the text of zero values: "on" for both directions and "always" for the priority.
  const std::string rest =
      R"("description":"","directionalSettings":{"download":"on","upload":"on"},)"
      R"("isp":"","ispType":"","name":"","offline":false,"priority":"always",)"
      R"("rateLimit":{"downloadBps":0,"uploadBps":0},)";
  EXPECT_EQ(
      Json(BrevantoSDK_AdaptersResult_toJsonString, *r),
      R"([{"adapterID":"en0","connectedNetworkBSSID":"aa:bb:cc:dd:ee:ff",)"
      R"("connectedNetworkName":"home","dataUsage":{"overlimitRatelimit":-9223372036854775808,)"
      R"("usageDaily":2,"usageDailyBoost":6,"usageDailyLimit":5,"usageMonthly":1,)"
      R"("usageMonthlyLimit":-3,"usageMonthlyResetDay":4},"description":"Café network",)"
      R"("directionalSettings":{"download":"backup_off","upload":"strict_off"},"isp":"Fibre AG",)"
      R"("ispStats":{"provider":"Fibre AG","rtt":12.5},"ispType":"fiber","name":"Wi-Fi",)"
      R"("offline":false,"priority":"backup",)"
      R"("rateLimit":{"downloadBps":-1,"uploadBps":9223372036854775807},)"
      R"("state":"connected","type":"Wi-Fi","workingPriority":"automatic"},)"
      R"({"adapterID":"en1","connectedNetworkBSSID":"","connectedNetworkName":"",)"
      R"("dataUsage":{"overlimitRatelimit":0,"usageDaily":0,"usageDailyBoost":0,)"
      R"("usageDailyLimit":0,"usageMonthly":0,"usageMonthlyLimit":0,"usageMonthlyResetDay":0},)" +
          rest + R"("state":"disconnected","type":"Unknown","workingPriority":"always"},)" +
          R"({"adapterID":"en2","connectedNetworkBSSID":"","connectedNetworkName":"",)" +
          R"("dataUsage":{"overlimitRatelimit":0,"usageDaily":0,"usageDailyBoost":0,)" +
          R"("usageDailyLimit":0,"usageMonthly":0,"usageMonthlyLimit":0,"usageMonthlyResetDay":0},)" +
          rest + R"("state":"disconnected","type":"Wi-Fi","workingPriority":"always"}])");
  // The tree still belongs to the test after serializing. The record only points at it, so it must
  // live until Json has returned and is deleted here exactly once.
  cJSON_Delete(tree);
}

// The tree parses well but is an array, not an object, so the whole ispStats key is dropped rather
// than written as null or as the array.
TEST(SdkTypesJsonTest, IspStatisticsThatAreNotAnObjectAreLeftOut) {
  auto r = Zeroed<BrevantoSDK_AdaptersResult>();
  cJSON* tree = cJSON_Parse("[1,2]");
  r->adapterCount = 1;
  r->adapters[0].ispStats = &tree;
  EXPECT_EQ(Json(BrevantoSDK_AdaptersResult_toJsonString, *r).find("ispStats"), std::string::npos);
  cJSON_Delete(tree);
}

TEST(SdkTypesJsonTest, SafeBrowsingRecords) {
  BrevantoSDK_SafeBrowsingResult settings{};
  // The three connect-error fields do not appear among the settings keys below; they are read by
  // the separate connect-error form. configSet is likewise set without being written.
  settings.hasConnectError = true;
  settings.connectErrorCode = 17;
  Set(settings.connectErrorMessage, "service unreachable");
  settings.initialized = true;
  settings.configSet = true;
  settings.logLevel = BrevantoSDK_SafeBrowsingLogLevel_Warning;
  settings.networkOverride = BrevantoSDK_SafeBrowsingSafeNetworkOverride_Safe;
  settings.autoreport = true;
  // UINT32_MAX must print as 4294967295; taken as a signed 32-bit number it would be -1.
  settings.autoreportInterval = UINT32_MAX;
  Set(settings.lastReport, "2024-01-01T00:00:00Z");
  EXPECT_EQ(Json(BrevantoSDK_SafeBrowsingResult_toJsonString, settings),
            R"({"autoreport":true,"autoreport_interval_seconds":4294967295,"enabled":false,)"
            R"("initialized":true,"last_report":"2024-01-01T00:00:00Z","log_level":"warning",)"
            R"("network_override":"safe"})");
  // The connect-error form takes a safe-browsing record by its leading part.
  EXPECT_EQ(Json(BrevantoSDK_SafeBrowsingConnectError_toJsonString,
                 static_cast<const BrevantoSDK_SafeBrowsingConnectError&>(settings)),
            R"({"error":17,"msg":"service unreachable"})");

  BrevantoSDK_SafeBrowsingStatsResult stats{};
  stats.min = 1;
  stats.max = UINT32_MAX;
  stats.average = 3;
  stats.numErrors = 4;
  stats.numBlocks = 5;
  // 0.1 has no exact binary form. Written with 17 significant digits it becomes
  // 0.10000000000000001, which reads back as the same double.
  stats.failureRate = 0.1;
  stats.numBlockResponses = 6;
  // UINT64_MAX fits neither a signed 64-bit integer nor a double exactly, so the expected digits
  // require an unsigned 64-bit path all the way to the text.
  stats.numLookups = UINT64_MAX;
  stats.numPacketsFiltered = 8;
  EXPECT_EQ(Json(BrevantoSDK_SafeBrowsingStatsResult_toJsonString, stats),
            R"({"average":3,"failure_rate":0.10000000000000001,"max":4294967295,"min":1,)"
            R"("num_block_responses":6,"num_blocks":5,"num_errors":4,)"
            R"("num_lookups":18446744073709551615,"num_packets_filtered":8})");

  BrevantoSDK_SafeBrowsingErrorResult error{};
  // Unlike the unsigned counters above, this code keeps its sign.
  error.errorCode = -2;
  Set(error.message, "lookup failed");
  Set(error.host, "bad.example");
  EXPECT_EQ(Json(BrevantoSDK_SafeBrowsingErrorResult_toJsonString, error),
            R"({"error":-2,"host":"bad.example","message":"lookup failed"})");

  BrevantoSDK_SafeBrowsingBlockResult block{};
  block.redirected = true;
  Set(block.host, "blocked.example");
  EXPECT_EQ(Json(BrevantoSDK_SafeBrowsingBlockResult_toJsonString, block),
            R"({"host":"blocked.example","redirected":true})");
}

// Covers optional keys inside a forwarded port, lists bounded by their counts, and numbers wider
// than 32 bits.
TEST(SdkTypesJsonTest, SettingsWithForwardedPortsSubnetsAndLargeInterval) {
  auto r = Zeroed<BrevantoSDK_SettingsResult>();
  r->encrypted = true;
  r->bondingMode = BrevantoSDK_BondingMode_Redundant;
  r->transportMode = BrevantoSDK_TransportMode_TcpMulti;
  r->tcpCca = BrevantoSDK_TcpCca_Westwood;
  r->fixedDelay = 250;
  r->forwardedPortCount = 2;
  // A range end of 0 means a single port, and portRangeEnd is left out. destIp[0] is empty, so
  // that key is missing too.
  r->forwardedPorts[0] = {BrevantoSDK_PortProtocol_Tcp, 8080, 0};
  r->forwardedPorts[1] = {BrevantoSDK_PortProtocol_Udp, 5000, 5010};
  // destIp runs parallel to forwardedPorts: index 1 here belongs to the UDP range 5000 to 5010,
  // and the address is written inside that port's object.
  Set(r->destIp[1], "192.168.1.20");
  r->perConnectionEncryptionEnabled = true;
  r->perConnectionEncryptionCount = 1;
  Set(r->perConnectionEncryptionSettings[0].adapterID, "en0");
  r->perConnectionEncryptionSettings[0].encrypted = true;
  r->perConnectionDscpExposeCount = 1;  // not written
  Set(r->perConnectionDscpExpose[0].adapterID, "en9");
  r->perConnectionParallelSocketsCount = 1;
  Set(r->perConnectionParallelSockets[0].adapterID, "en1");
  r->perConnectionParallelSockets[0].sockets = 65535;
  r->overflowThreshold = 1.5;
  r->priorityOverflowThreshold = -2.25;
  // 2^32 + 5 is 4294967301. If the value were cut to 32 bits, only 5 would remain.
  r->ulpReportIntervalSeconds = (1ULL << 32) + 5;
  r->maxRedundant = UINT32_MAX;
  r->downstreamSubnetCount = 1;
  Set(r->downstreamSubnets[0].address, "10.1.0.0");
  r->downstreamSubnets[0].prefixLength = 16;
  r->maximumConnectRetry = 1;
  r->maximumTransportRetry = 2;
  r->transportRotationMinutes = 3;
  Set(r->packetPoolSize, "large");
  // By position this is upload first, then download, the reverse of the order of the keys in the
  // text.
  r->targetNumberOfConnections = {-1, 4};
  // language, like pepEnabled and driver below, has no key in the expected text; a nonzero value
  // in each makes that visible.
  Set(r->language, "de");
  r->pepEnabled = true;
  r->driver = 9;
  EXPECT_EQ(Json(BrevantoSDK_SettingsResult_toJsonString, *r),
            R"({"allowChaChaEncryption":false,"bondingMode":"redundant",)"
            R"("downstreamSubnets":[{"address":"10.1.0.0","prefixLength":16}],)"
            R"("enableAutomaticPriority":false,"enableDefaultRoute":false,"encrypted":true,)"
            R"("fixedDelay":250,"forwardedPorts":[{"port":8080,"protocol":"tcp"},)"
            R"({"destIp":"192.168.1.20","port":5000,"portRangeEnd":5010,"protocol":"udp"}],)"
            R"("headerCompression":false,"jumboPackets":false,"maxRedundant":4294967295,)"
            R"("maximumConnectRetry":1,"maximumTransportRetry":2,"overflowThreshold":1.5,)"
            R"("packetAggregation":false,"packetPoolSize":"large",)"
            R"("perConnectionEncryptionEnabled":true,)"
            R"("perConnectionEncryptionSettings":[{"adapterID":"en0","encrypted":true}],)"
            R"("perConnectionParallelSockets":[{"adapterID":"en1","sockets":65535}],)"
            R"("priorityOverflowThreshold":-2.25,"startupConnect":false,)"
            R"("targetNumberOfConnections":{"download":4,"upload":-1},"tcpCca":"westwood",)"
            R"("transportMode":"tcp-multi","transportRotationMinutes":3,)"
            R"("ulpReportIntervalSeconds":4294967301})");
}

TEST(SdkTypesJsonTest, PrivacySettings) {
  BrevantoSDK_PrivacySettingsResult r{};
  // The kill switch is turned on but does not appear among the privacy keys.
  r.killswitch = true;
  r.dnsAddressCount = 2;
  Set(r.dnsAddresses[0], "1.1.1.1");
  Set(r.dnsAddresses[1], "2606:4700::1111");
  r.appAnalytics = true;
  EXPECT_EQ(Json(BrevantoSDK_PrivacySettingsResult_toJsonString, r),
            R"({"advancedIspStats":false,"appAnalytics":true,)"
            R"("dnsAddresses":["1.1.1.1","2606:4700::1111"],"requestToDisableDoH":false,)"
            R"("residentialProxyEnabled":false})");
}

// Prints the same connection twice, first live with its full set of keys, then historic with a
// reduced set.
TEST(SdkTypesJsonTest, ConnectionStatisticsLiveAndHistoric) {
  auto r = Zeroed<BrevantoSDK_ConnectionStatsResult>();
  r->time = UINT64_MAX;
  r->numConnections = 1;
  BrevantoSDK_ConnectionStats& c = r->connections[0];
  c.inFlight = 10;
  c.inFlightWindow = 20;
  c.connected = true;
  Set(c.adapterID, "en0");
  Set(c.connectionID, "en0-udp");
  Set(c.localIp, "192.168.1.2");
  c.lossReceive = 0.5;
  c.lossSend = 0.25;
  c.latencyMs = 31;
  Set(c.privateIp, "10.0.0.2");
  c.protocol = BrevantoSDK_TransportMode_Udp;
  c.numberOfSockets = 4;
  Set(c.remoteIp, "198.51.100.7");
  c.totalBps = 3000;
  c.sendBps = 1000;
  c.receiveBps = 2000;
  c.sendEstimateMbps = 12.5;
  // A whole number held in a double keeps its fraction and prints as 50.0, so a reader can tell it
  // from the integer counters.
  c.receiveEstimateMbps = 50;
  c.jitterMs = -1;
  // 4.25 is exact in binary, so widening the float to a double adds no stray digits. A value such
  // as 4.1f would print with a long tail.
  c.mos = 4.25f;
  c.sendBytes = UINT64_MAX;
  c.receiveBytes = 1;
  c.poorConnection = true;
  EXPECT_EQ(Json(BrevantoSDK_ConnectionStatsResult_toJsonString, *r),
            R"({"connections":[{"adapterID":"en0","bondingFiltered":false,"congested":false,)"
            R"("connected":true,"connectionID":"en0-udp","downloadCongested":false,)"
            R"("inFlight":10,"inFlightWindow":20,"jitterMs":-1,"latencyMs":31,)"
            R"("localIp":"192.168.1.2","lossReceive":0.5,"lossSend":0.25,"mos":4.25,)"
            R"("numberOfSockets":4,"poorConnection":true,"privateIp":"10.0.0.2",)"
            R"("protocol":"udp","receiveBps":2000,"receiveBytes":1,)"
            R"("receiveEstimateMbps":50.0,"remoteIp":"198.51.100.7","sendBps":1000,)"
            R"("sendBytes":18446744073709551615,"sendEstimateMbps":12.5,"sleeping":false,)"
            R"("slowConnection":false,"totalBps":3000,"uploadCongested":false}],)"
            R"("time":18446744073709551615})");

  // This flag is not written itself; it chooses the shorter form. Connection ID, IP addresses,
  // byte totals, estimates, jitter, mos and the congestion flags go, while adapter, state, speeds,
  // loss and latency stay.
  r->isHistoric = true;
  r->time = 5;
  EXPECT_EQ(Json(BrevantoSDK_ConnectionStatsResult_toJsonString, *r),
            R"({"connections":[{"adapterID":"en0","connected":true,"inFlight":10,)"
            R"("inFlightWindow":20,"latencyMs":31,"lossReceive":0.5,"lossSend":0.25,)"
            R"("protocol":"udp","receiveBps":2000,"sendBps":1000,"sleeping":false,)"
            R"("totalBps":3000}],"time":5})");

  // With no connections the array remains, empty, and the time is still written.
  r->numConnections = 0;
  EXPECT_EQ(Json(BrevantoSDK_ConnectionStatsResult_toJsonString, *r),
            R"({"connections":[],"time":5})");
}

// Each period becomes a key of one object, named after its length. With no periods the result is
// the text null, not an empty object.
TEST(SdkTypesJsonTest, SessionStatisticsArePeriodsByName) {
  auto r = Zeroed<BrevantoSDK_SessionStatsResult>();
  EXPECT_EQ(Json(BrevantoSDK_SessionStatsResult_toJsonString, *r), "null");

  // Everything inside a period whose counters are zero, up to and including its closing brace; the
  // loop adds the outer braces and the name. There is no dscp key, because that array is left out
  // while its count is 0.
  const std::string zero_counters =
      R"("bytesReceived":0,"bytesSent":0,"captivePortal":{"detections":0,"successes":0},)"
      R"("daysSinceFirst":0,"encryptedBytesReceived":0,"encryptedBytesSent":0,)"
      R"("maxDownloadSpeed":0.0,"maxUploadSpeed":0.0,"mbpsDownBenefit":0.0,"mbpsUpBenefit":0.0,)"
      R"("numFailovers":0,"numSessions":0,)"
      R"("packetHandler":{"bytesIn":0,"bytesOut":0,"packetsIn":0,"packetsOut":0,"retries":0},)"
      R"("periodStartTime":0,"retransBytes":0,)"
      R"("streaming":{"totalFailoverSaves":0,"totalRedundantModeSaves":0,)"
      R"("totalSpeedModeSaves":0,"totalStreams":0,"uniqueSaves":0},"totalConnectedMinutes":0,)"
      R"("tun":{"bufferWaits":0,"bytesIn":0,"bytesOut":0,"droppedIncoming":0,"packetWaits":0,)"
      R"("packetsIn":0,"packetsOut":0,"readQueue":0}})";

  struct Case {
    int32_t period;
    const char* name;
  };
  // Periods are lengths in hours: 24 is a day, 168 is 7 x 24 and 720 is 30 x 24, with 0 and -1
  // standing for current and total. Other lengths become their own digits, read as unsigned
  // 32-bit, so -5 turns into 2^32 - 5 = 4294967291.
  for (const Case& c : {Case{0, "current"}, Case{24, "day"}, Case{168, "week"},
                        Case{720, "month"}, Case{-1, "total"}, Case{12, "12"},
                        Case{-5, "4294967291"}}) {
    r->numPeriods = 1;
    r->periods[0].period = c.period;
    EXPECT_EQ(Json(BrevantoSDK_SessionStatsResult_toJsonString, *r),
              std::string(R"({")") + c.name + R"(":{)" + zero_counters + "}")
        << c.period;
  }
}

// Two periods map to the key "day". The result must hold that key once, with the second period's
// counters and nothing of the first one's 111 bytes.
TEST(SdkTypesJsonTest, SessionPeriodWithCountersAndDscpAndARepeatedName) {
  auto r = Zeroed<BrevantoSDK_SessionStatsResult>();
  r->numPeriods = 2;
  r->periods[0].period = 24;
  r->periods[0].bytesReceived = 111;
  BrevantoSDK_SessionStats& s = r->periods[1];
  s.period = 24;  // the later period of the same name wins
  s.bytesReceived = INT64_MAX;
  s.bytesSent = 2;
  s.encryptedBytesReceived = 3;
  s.encryptedBytesSent = 4;
  s.maxDownloadSpeed = 5.5;
  s.maxUploadSpeed = 6.5;
  s.daysSinceFirst = 7;
  s.numFailovers = 8;
  s.numSessions = 9;
  s.retransBytes = 10;
  s.periodStartTime = 1700000000;
  s.totalConnectedMinutes = 12;
  s.mbpsDownBenefit = 1.25;
  s.mbpsUpBenefit = 2.5;
  // By position: packetsIn 1, packetsOut 2, bytesIn 3, bytesOut 4, bufferWaits 5, packetWaits 6,
  // readQueue 7 and droppedIncoming UINT64_MAX. The distinct numbers here and in the next lines
  // reveal any swapped fields.
  s.tun = {1, 2, 3, 4, 5, 6, 7, UINT64_MAX};
  s.packetHandler = {11, 12, 13, 14, 15};
  s.captivePortal = {21, 22};
  // The second and third places are speed-mode saves (32) and redundant-mode saves (33); in the
  // text the redundant key comes first.
  s.streaming = {31, 32, 33, 34, 35};
  s.dscpCount = 1;
  // Byte counts go received then sent (100, 200), but speeds go send then receive (1.5, 2.5). The
  // transport group repeats that pattern with 300, 400, 3.5 and 4.5.
  s.dscp[0] = {46, 100, 200, 1.5, 2.5, 300, 400, 3.5, 4.5};
  EXPECT_EQ(Json(BrevantoSDK_SessionStatsResult_toJsonString, *r),
            R"({"day":{"bytesReceived":9223372036854775807,"bytesSent":2,)"
            R"("captivePortal":{"detections":21,"successes":22},"daysSinceFirst":7,)"
            R"("dscp":[{"bytesReceived":100,"bytesSent":200,"dscp":46,"receiveBps":2.5,)"
            R"("sendBps":1.5,"transportBytesReceived":300,"transportBytesSent":400,)"
            R"("transportReceiveBps":4.5,"transportSendBps":3.5}],)"
            R"("encryptedBytesReceived":3,"encryptedBytesSent":4,"maxDownloadSpeed":5.5,)"
            R"("maxUploadSpeed":6.5,"mbpsDownBenefit":1.25,"mbpsUpBenefit":2.5,)"
            R"("numFailovers":8,"numSessions":9,)"
            R"("packetHandler":{"bytesIn":13,"bytesOut":14,"packetsIn":11,"packetsOut":12,)"
            R"("retries":15},"periodStartTime":1700000000,"retransBytes":10,)"
            R"("streaming":{"totalFailoverSaves":31,"totalRedundantModeSaves":33,)"
            R"("totalSpeedModeSaves":32,"totalStreams":34,"uniqueSaves":35},)"
            R"("totalConnectedMinutes":12,"tun":{"bufferWaits":5,"bytesIn":3,"bytesOut":4,)"
            R"("droppedIncoming":18446744073709551615,"packetWaits":6,"packetsIn":1,)"
            R"("packetsOut":2,"readQueue":7}}})");
}

// The check result is a bare array of adapter IDs, whereas the login result is an object.
// Non-ASCII text passes through as UTF-8 without being escaped.
TEST(SdkTypesJsonTest, CaptivePortalRecords) {
  auto check = Zeroed<BrevantoSDK_CaptivePortalCheckResult>();
  EXPECT_EQ(Json(BrevantoSDK_CaptivePortalCheckResult_toJsonString, *check), "[]");
  check->adapterCount = 2;
  Set(check->adapterIDs[0], "en0");
  Set(check->adapterIDs[1], "Hôtel Wi-Fi");
  EXPECT_EQ(Json(BrevantoSDK_CaptivePortalCheckResult_toJsonString, *check),
            R"(["en0","Hôtel Wi-Fi"])");

  BrevantoSDK_CaptivePortalLoginResult login{};
  login.enabled = true;
  Set(login.adapterID, "en0");
  EXPECT_EQ(Json(BrevantoSDK_CaptivePortalLoginResult_toJsonString, login),
            R"({"adapterID":"en0","enabled":true})");
}

// The three records share the domain, address and port lists but differ in what surrounds them:
// the proxy adds services and switches, the firewall a mode, and streaming nothing.
TEST(SdkTypesJsonTest, TrafficListsOfLocalProxyFirewallAndStreaming) {
  auto proxy = Zeroed<BrevantoSDK_LocalProxySettingsResult>();
  proxy->enabled = true;
  // matchMode has no key in the expected text, and setting it leaves domainWatchlistEnabled false.
  proxy->matchMode = 1;
  proxy->domainsCount = 1;
  Set(proxy->domains[0], "video.example");
  proxy->ipv4Count = 2;
  proxy->ipv4[0] = V4("203.0.113.5");
  // The all-zero address is a normal entry. The count, not the content, tells where the list ends.
  proxy->ipv4[1] = V4("0.0.0.0");
  proxy->ipv6Count = 1;
  // Given in full, the address is expected as 2001:db8::1, since the text is made anew from the
  // binary form.
  proxy->ipv6[0] = V6("2001:db8:0:0:0:0:0:1");
  proxy->portsCount = 2;
  proxy->ports[0] = {BrevantoSDK_PortProtocol_Udp, 443, 0};
  // The port key is written even when it is 0, as here for ICMP; only the range end is dropped at
  // 0.
  proxy->ports[1] = {BrevantoSDK_PortProtocol_Icmp, 0, 0};
  proxy->serviceCount = 1;
  Set(proxy->services[0].title, "Video");
  proxy->services[0].enabled = true;
  proxy->services[0].watchedDomainCount = 1;
  Set(proxy->services[0].watchedDomains[0], "not.written");
  EXPECT_EQ(Json(BrevantoSDK_LocalProxySettingsResult_toJsonString, *proxy),
            R"({"domainWatchlistEnabled":false,"domains":["video.example"],"enabled":true,)"
            R"("ipv4":["203.0.113.5","0.0.0.0"],"ipv6":["2001:db8::1"],)"
            R"("ports":[{"port":443,"protocol":"udp"},{"port":0,"protocol":"icmp"}],)"
            R"("services":[{"enabled":true,"title":"Video"}]})");

  auto firewall = Zeroed<BrevantoSDK_FirewallSettingsResult>();
  firewall->mode = BrevantoSDK_FirewallMode_Denylist;
  EXPECT_EQ(Json(BrevantoSDK_FirewallSettingsResult_toJsonString, *firewall),
            R"({"domains":[],"ipv4":[],"ipv6":[],"mode":"denylist","ports":[]})");
  // Mode 3 is outside the enum and prints as "Unknown mode". Ports follow the same rule as in the
  // settings record, so a nonzero range end adds portRangeEnd.
  firewall->mode = static_cast<BrevantoSDK_FirewallMode>(3);
  firewall->portsCount = 1;
  firewall->ports[0] = {BrevantoSDK_PortProtocol_Tcp, 1000, 2000};
  EXPECT_EQ(Json(BrevantoSDK_FirewallSettingsResult_toJsonString, *firewall),
            R"({"domains":[],"ipv4":[],"ipv6":[],"mode":"Unknown mode",)"
            R"("ports":[{"port":1000,"portRangeEnd":2000,"protocol":"tcp"}]})");

  auto streaming = Zeroed<BrevantoSDK_StreamingSettingsResult>();
  EXPECT_EQ(Json(BrevantoSDK_StreamingSettingsResult_toJsonString, *streaming),
            R"({"domains":[],"ipv4":[],"ipv6":[],"ports":[]})");
}

TEST(SdkTypesJsonTest, LogSettingsWritesTheLevelAsANumber) {
  BrevantoSDK_LogSettingsResult r{};
  // By position: fileSize, filesPerDaemon, totalFiles and logLevel. 10485760 is 10 x 1024 x 1024.
  // The level prints as its number, 2, where most enums in these records print as words.
  r.daemon = {10485760, 5, 20, BrevantoSDK_LogLevel_Warn};
  EXPECT_EQ(Json(BrevantoSDK_LogSettingsResult_toJsonString, r),
            R"({"daemon":{"fileSize":10485760,"filesPerDaemon":5,"logLevel":2,"totalFiles":20}})");
}

TEST(SdkTypesJsonTest, StreamingStatistics) {
  auto r = Zeroed<BrevantoSDK_StreamingStatsResult>();
  r->bondingMode = BrevantoSDK_BondingMode_Streaming;
  r->badLatency = true;
  // badCpu is set but has no key; badLatency and badLoss are the two warnings that reach the text.
  r->badCpu = true;
  EXPECT_EQ(Json(BrevantoSDK_StreamingStatsResult_toJsonString, *r),
            R"({"badLatency":true,"badLoss":false,"bondingMode":"streaming","streams":[]})");

  r->numStreams = 1;
  BrevantoSDK_StreamStats& s = r->streams[0];
  s.active = true;
  s.duration = 60;
  s.id = UINT64_MAX;
  s.groupId = 2;
  s.startTime = 1700000000;
  s.uploadSpeed = 1.5;
  s.downloadSpeed = 8.25;
  s.averageUploadSpeed = 1;
  // Speeds, retransmitRate and rtt are doubles, so 8 prints as 8.0 and an rtt of 20 as 20.0, while
  // the saves counters print without a fraction.
  s.averageDownloadSpeed = 8;
  s.redundantModeSaves = 3;
  s.speedModeSaves = 4;
  s.failoverSaves = 5;
  Set(s.name, "Video call");
  s.health = BrevantoSDK_StreamHealth_Good;
  Set(s.remoteIp, "198.51.100.1");
  s.remotePort = 3478;
  Set(s.protocol, "udp");
  Set(s.domain, "meet.example");
  s.dscp = 46;
  // userPriority is another field that is set and expected to stay out of the text.
  s.userPriority = true;
  s.retransmitRate = 0.5;
  s.rtt = 20;
  EXPECT_EQ(Json(BrevantoSDK_StreamingStatsResult_toJsonString, *r),
            R"({"badLatency":true,"badLoss":false,"bondingMode":"streaming","streams":[{)"
            R"("active":true,"averageDownloadSpeed":8.0,"averageUploadSpeed":1.0,)"
            R"("domain":"meet.example","downloadSpeed":8.25,"dscp":46,"duration":60,)"
            R"("failoverSaves":5,"groupId":2,"health":"good","id":18446744073709551615,)"
            R"("name":"Video call","protocol":"udp","redundantModeSaves":3,)"
            R"("remoteIp":"198.51.100.1","remotePort":3478,"retransmitRate":0.5,"rtt":20.0,)"
            R"("speedModeSaves":4,"startTime":1700000000,"uploadSpeed":1.5}]})");
}

// An empty extended reason becomes a JSON null, not an empty string, and its key stays in place. A
// reason outside the enum prints as "UNKNOWN".
TEST(SdkTypesJsonTest, DisconnectEventWithAndWithoutExtendedReason) {
  BrevantoSDK_DisconnectEventResult r{};
  r.reason = BrevantoSDK_DisconnectReason_Sleep;
  EXPECT_EQ(Json(BrevantoSDK_DisconnectEventResult_toJsonString, r),
            R"({"disconnectReason":"SLEEP","extendedDisconnectReason":null})");
  Set(r.extendedDisconnectReason, "lid closed");
  r.reason = static_cast<BrevantoSDK_DisconnectReason>(99);
  EXPECT_EQ(Json(BrevantoSDK_DisconnectEventResult_toJsonString, r),
            R"({"disconnectReason":"UNKNOWN","extendedDisconnectReason":"lid closed"})");
}

// Which keys an entry gets depends on two fields: isError swaps the measurements for errorMessage,
// and the streaming type adds fps, jitter, loss and resolution. Place, latency, connection count
// and time are written in all three cases.
TEST(SdkTypesJsonTest, SpeedTestsByKindOfEntry) {
  BrevantoSDK_SpeedTestResult r{};
  EXPECT_EQ(Json(BrevantoSDK_SpeedTestResult_toJsonString, r), "[]");
  r.resultsCount = 3;
  BrevantoSDK_SpeedTestEntry& failed = r.results[0];
  failed.time = 1700000000;
  failed.isError = true;
  Set(failed.errorMessage, "No network");
  failed.downloadSpeed = 9;  // not written for a failed test
  BrevantoSDK_SpeedTestEntry& speed = r.results[1];
  // A negative time is written with its sign. The type is left at zero, which prints as "speed".
  speed.time = -1;
  Set(speed.country, "de");
  Set(speed.city, "berlin");
  speed.numConnections = 3;
  speed.downloadSpeed = 250.5;
  speed.uploadSpeed = 40;
  speed.latency = 65535;
  Set(speed.resolution, "1080p");  // not written for a speed test
  BrevantoSDK_SpeedTestEntry& stream = r.results[2];
  stream.type = BrevantoSDK_SpeedTestType_Streaming;
  stream.downloadSpeed = 1;
  stream.uploadSpeed = 2;
  Set(stream.resolution, "2160p");
  stream.fps = 60;
  stream.jitter = 4;
  stream.loss = 0.25;
  EXPECT_EQ(Json(BrevantoSDK_SpeedTestResult_toJsonString, r),
            R"([{"city":"","country":"","errorMessage":"No network","isError":true,)"
            R"("latency":0,"numConnections":0,"time":1700000000,"type":"speed"},)"
            R"({"city":"berlin","country":"de","downloadSpeed":250.5,"isError":false,)"
            R"("latency":65535,"numConnections":3,"time":-1,"type":"speed","uploadSpeed":40.0},)"
            R"({"city":"","country":"","downloadSpeed":1.0,"fps":60,"isError":false,"jitter":4,)"
            R"("latency":0,"loss":0.25,"numConnections":0,"resolution":"2160p","time":0,)"
            R"("type":"streaming","uploadSpeed":2.0}])");
}

TEST(SdkTypesJsonTest, SmallRecords) {
  BrevantoSDK_ActivationCodeResult code{};
  Set(code.activationCode, "AB12CD");
  // The slashes come out plain, without the backslash that JSON permits but does not require.
  Set(code.activationUrl, "https://example.com/activate");
  EXPECT_EQ(Json(BrevantoSDK_ActivationCodeResult_toJsonString, code),
            R"({"activationCode":"AB12CD","activationUrl":"https://example.com/activate"})");

  BrevantoSDK_LogReportResult report{};
  Set(report.ticketId, "T-1");
  EXPECT_EQ(Json(BrevantoSDK_LogReportResult_toJsonString, report), R"({"ticketId":"T-1"})");

  BrevantoSDK_SystemDataResult system{};
  Set(system.uuid, "0b7e1c2a-0000-4000-8000-000000000001");
  Set(system.vendor, "Acme");
  // The quotes inside the model name must be escaped in the output, or the text would no longer be
  // valid JSON.
  Set(system.model, "Box \"2\"");
  system.role = BrevantoSDK_DeviceRole_Router;
  EXPECT_EQ(Json(BrevantoSDK_SystemDataResult_toJsonString, system),
            R"({"model":"Box \"2\"","role":"router",)"
            R"("uuid":"0b7e1c2a-0000-4000-8000-000000000001","vendor":"Acme"})");

  BrevantoSDK_NetworkSharingDiscoveryResult discovery{};
  discovery.discoveryActive = true;
  EXPECT_EQ(Json(BrevantoSDK_NetworkSharingDiscoveryResult_toJsonString, discovery),
            R"({"discoveryActive":true})");

  // Printed by its own serializer with no error set, the pair record shows its own three fields
  // and no error keys.
  BrevantoSDK_NetworkSharingPairResult pair{};
  Set(pair.uuid, "peer-1");
  Set(pair.displayName, "Jörg's laptop");
  pair.haveAuthToken = true;
  EXPECT_EQ(Json(BrevantoSDK_NetworkSharingPairResult_toJsonString, pair),
            R"({"displayName":"Jörg's laptop","haveAuthToken":true,"uuid":"peer-1"})");
}

TEST(SdkTypesJsonTest, DscpSettings) {
  BrevantoSDK_DSCPSettingsResult r{};
  EXPECT_EQ(Json(BrevantoSDK_DSCPSettingsResult_toJsonString, r),
            R"({"dscpQueues":[],"monitoringTags":[]})");
  r.dscpQueuesCount = 1;
  // Off and On are given to different fields, priority and replication, so an exchange of the two
  // would fail.
  r.dscpQueues[0] = {46, BrevantoSDK_DSCPPriority_On, BrevantoSDK_DSCPReplication_Off, 3};
  r.monitoringTagCount = 2;
  // Tag 0 is a real DSCP value and not an end mark; with a count of 2 it must be written. 63 is
  // the largest value that the 6-bit DSCP field can hold.
  r.monitoringTags[0] = 0;
  r.monitoringTags[1] = 63;
  EXPECT_EQ(Json(BrevantoSDK_DSCPSettingsResult_toJsonString, r),
            R"({"dscpQueues":[{"dscp":46,"priority":"on","replication":"off",)"
            R"("retransmissionAttempts":3}],"monitoringTags":[0,63]})");
}

// The record carries the rules as JSON text, which is parsed and written again, so extra spaces
// vanish. Null, empty, broken or non-array text gives null; an empty array is valid and keeps its
// key.
TEST(SdkTypesJsonTest, TrafficRulesOnlyFromAnArrayText) {
  struct Case {
    const char* rules;
    const char* json;
  };
  // 100000 nested arrays would cost a recursive parser one call level each. The text must be
  // refused without exhausting the stack. This string has to outlive the loop, as its case holds
  // just a pointer into it.
  const std::string too_deep(100000, '[');
  for (const Case& c : {Case{nullptr, "null"}, Case{too_deep.c_str(), "null"}, Case{"[]", R"({"trafficRules":[]})"},
                        Case{R"([ {"action": "fixed_delay", "change": "update"} ])",
                             R"({"trafficRules":[{"action":"fixed_delay","change":"update"}]})"},
                        Case{"{}", "null"}, Case{"[1,", "null"}, Case{"", "null"}}) {
    BrevantoSDK_TrafficRulesResult r{};
    // trafficRules needs a writable buffer, so the rules are copied into a local string that lives
    // until Json returns. Null is passed on as null, to keep that case apart from the empty text.
    std::string text = c.rules != nullptr ? c.rules : "";
    r.trafficRules = c.rules != nullptr ? text.data() : nullptr;
    EXPECT_EQ(Json(BrevantoSDK_TrafficRulesResult_toJsonString, r), c.json)
        << (c.rules ? c.rules : "(null)");
  }
}

// Covers the settings, one connection with and without an error, and the list of peers.
TEST(SdkTypesJsonTest, NetworkSharingRecords) {
  BrevantoSDK_NetworkSharingSettingsResult settings{};
  settings.clientEnabled = true;
  settings.hostTunnelRateLimit = UINT64_MAX;
  Set(settings.hostConnectCode, "eyJ1IjoicGVlci0xIn0=");
  Set(settings.displayName, "Office");
  settings.pairRequestBehavior = BrevantoSDK_NetworkSharingPairRequestBehavior_Reject;
  // An unknown auto-pair value falls back to "manual" instead of a word such as "unknown".
  settings.autoPairBehavior = static_cast<BrevantoSDK_NetworkSharingAutoPairBehavior>(-1);
  settings.alwaysOnDiscovery = true;
  EXPECT_EQ(Json(BrevantoSDK_NetworkSharingSettingsResult_toJsonString, settings),
            R"({"alwaysOnDiscovery":true,"autoPairBehavior":"manual","clientEnabled":true,)"
            R"("displayName":"Office","hostConnectCode":"eyJ1IjoicGVlci0xIn0=",)"
            R"("hostEnabled":false,"hostTunnelRateLimit":18446744073709551615,)"
            R"("pairRequestBehavior":"reject","sameUserAutoPair":false})");

  BrevantoSDK_NetworkSharingConnectionResult connection{};
  connection.role = BrevantoSDK_NetworkSharingPeerRole_Host;
  Set(connection.uuid, "peer-1");
  connection.peerStatus = BrevantoSDK_NetworkSharingPeerStatus_Authenticated;
  // The tunnel status is set but not written for a connection; in the peer list below it does have
  // a key.
  connection.tunnelStatus = BrevantoSDK_NetworkSharingTunnelStatus_Paused;
  EXPECT_EQ(Json(BrevantoSDK_NetworkSharingConnectionResult_toJsonString, connection),
            R"({"peerStatus":"authenticated","role":"host","uuid":"peer-1"})");
  // With the error flag set, the three error keys join the record's own keys in the same object,
  // and the peer data is still written. In the first print, with the flag off, they were absent.
  connection.error = true;
  connection.errorType = BrevantoSDK_ErrorType_Timeout;
  Set(connection.errorMessage, "Timeout");
  EXPECT_EQ(Json(BrevantoSDK_NetworkSharingConnectionResult_toJsonString, connection),
            R"({"errorCode":3841,"errorMessage":"Timeout","errorType":"Timeout waiting for result",)"
            R"("peerStatus":"authenticated","role":"host","uuid":"peer-1"})");

  auto shares = Zeroed<BrevantoSDK_NetworkSharingAvailableSharesResult>();
  EXPECT_EQ(Json(BrevantoSDK_NetworkSharingAvailableSharesResult_toJsonString, *shares), "[]");
  shares->peerCount = 1;
  BrevantoSDK_NetworkSharingPeer& p = shares->peers[0];
  Set(p.uuid, "peer-2");
  p.autoReconnect = true;
  p.supportsHost = true;
  Set(p.displayName, "Den");
  Set(p.appName, "Brevanto");
  // Peer status, tunnel status, allowed and then usage, whose numbers are today 1, week 2, month 3
  // and total UINT64_MAX. Filling one role and leaving the other nearly empty shows that the two
  // are printed from separate data.
  p.peerAsClient = {BrevantoSDK_NetworkSharingPeerStatus_Unauthenticated,
                    BrevantoSDK_NetworkSharingTunnelStatus_HostVpnNotConnected, true,
                    {1, 2, 3, UINT64_MAX}};
  // 10 is outside the tunnel states and prints as "tunnel error". The rest of this role stays
  // zero, which gives "disconnected" and allowed false.
  p.peerAsHost.tunnelStatus = static_cast<BrevantoSDK_NetworkSharingTunnelStatus>(10);
  EXPECT_EQ(Json(BrevantoSDK_NetworkSharingAvailableSharesResult_toJsonString, *shares),
            R"([{"appName":"Brevanto","autoReconnect":true,"displayName":"Den",)"
            R"("haveAuthToken":false,"peerAsClient":{"allowed":true,)"
            R"("peerStatus":"unauthenticated","tunnelStatus":"host's VPN not connected",)"
            R"("usage":{"month":3,"today":1,"total":18446744073709551615,"week":2}},)"
            R"("peerAsHost":{"allowed":false,"peerStatus":"disconnected",)"
            R"("tunnelStatus":"tunnel error","usage":{"month":0,"today":0,"total":0,"week":0}},)"
            R"("supportsHost":true,"uuid":"peer-2"}])");
}

// A count beyond an array's capacity (never made by the library itself) reads no further than
// the array, and a text field that lost its terminator reads no further than the field.
TEST(SdkTypesJsonTest, OverlongCountsAndUnterminatedTextsStayInsideTheRecord) {
  auto r = Zeroed<BrevantoSDK_CaptivePortalCheckResult>();
  r->adapterCount = UINT32_MAX;
  // Every byte of every ID becomes 'a', so no terminator is left in the whole array. Reading up to
  // a terminator would run from one ID into the next and then out of the array.
  std::memset(r->adapterIDs, 'a', sizeof(r->adapterIDs));
  const std::string text = Json(BrevantoSDK_CaptivePortalCheckResult_toJsonString, *r);
  // An ID field holds 100 bytes, so that is the longest text one entry can give.
  const std::string one = "\"" + std::string(100, 'a') + "\"";
  std::string expected = "[" + one;
  // The array has 275 entries. The first is already in the string, so the loop adds the other 274,
  // each with a comma before it.
  for (int i = 1; i < 275; ++i) expected += "," + one;
  EXPECT_EQ(text, expected + "]");
}

// Passes if the call returns. Json depends on this, since it hands over whatever the serializer
// gave back, even null.
TEST(SdkTypesJsonTest, FreeAcceptsNull) { BrevantoSDK_Free(nullptr); }

}  // namespace
