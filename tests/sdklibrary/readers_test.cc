// The readers that fill result records from the engine's reports: conversions, defaults,
// capacities, and the lists that a record cannot hold exactly.

#include "sdklibrary/readers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdklibrary/calls_common.h"
#include "sdklibrary/types_json.h"
#include "tests/sdklibrary/call_harness.h"

namespace brevanto_test {
namespace {

using namespace brevantosdk;  // NOLINT: the readers under test

// A JSON array of `count` copies of `element` (which may hold %d for the index).
std::string Repeat(int count, const std::string& element) {
  // Repeat(2, "{\"num\":%d}") gives [{"num":0},{"num":1}], and a count of 0 gives an empty array.
  std::string list = "[";
  for (int i = 0; i < count; ++i) {
    std::string item = element;
    // Only the first %d of an element is replaced; an element without one is repeated unchanged.
    const size_t at = item.find("%d");
    if (at != std::string::npos) item.replace(at, 2, std::to_string(i));
    list += (i ? "," : "") + item;
  }
  return list + "]";
}

// make_unique value-initialises, so the fields of a plain struct start at zero. The heap is used
// because some records carry large fixed arrays, such as the 1024 servers of a directory.
template <typename R>
std::unique_ptr<R> Fresh() {
  return std::make_unique<R>();
}

std::string Address(const in_addr& a) {
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, text, sizeof(text));
}

// Compares the whole JSON form of each record, so a field filled by mistake shows up as well as
// one left out. The friendly name is not part of the expected JSON and is checked on the record
// itself.
TEST(ReadersTest, ServerObjects) {
  struct Case {
    const char* object;
    const char* json;
    const char* friendly_name;
  };
  const std::string long_name = std::string(255, 'x') + "\xc3\xa9";  // 257 bytes, é at the end
  const std::string long_object = R"({"displayName":")" + long_name + "\"}";
  // The first case drops the "private" prefix because the flag is the word "yes": privategb
  // becomes gb. The third shows the cuts: 9 characters of the country, 19 of the city and of the
  // data centre, and 12 of the 15 addresses. Its number "x1" does not start with a digit and reads
  // as 0.
  const std::vector<Case> cases = {
      {R"({"private":"yes","country":"privategb"})",
       R"({"city":"","country":"gb","dataCenter":"","dnsIP":[],"isPremium":false,)"
       R"("isPrivate":true,"isSelfHosted":false,"num":0,"publicIP":[],)"
       R"("residentialProxy":false,"torrentAllowed":false})",
       ""},
      // A JSON true is not "yes": the country keeps its prefix.
      {R"({"private":true,"country":"privategb","num":7,"residentialProxy":"yes"})",
       R"({"city":"","country":"privategb","dataCenter":"","dnsIP":[],"isPremium":false,)"
       R"("isPrivate":false,"isSelfHosted":false,"num":7,"publicIP":[],)"
       R"("residentialProxy":true,"torrentAllowed":false})",
       ""},
      {R"({"country":"unitedkingdomx","city":"a-city-of-twenty-chars","num":"x1",)"
       R"("dc":"a-data-centre-twenty","publicIP":)"
       "[\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\","
       "\"8\",\"9\",\"10\",\"11\",\"12\",\"13\",\"14\",\"15\"]}",
       R"({"city":"a-city-of-twenty-ch","country":"unitedkin","dataCenter":"a-data-centre-twent",)"
       R"("dnsIP":[],"isPremium":false,"isPrivate":false,"isSelfHosted":false,"num":0,)"
       R"("publicIP":["1","2","3","4","5","6","7","8","9","10","11","12"],)"
       R"("residentialProxy":false,"torrentAllowed":false})",
       ""},
  };
  for (const Case& c : cases) {
    BrevantoSDK_ConnectResult record{};
    setServerDetailedData(record.server, ParseJson(c.object));
    EXPECT_EQ(Take(BrevantoSDK_ConnectResult_toJsonString(record)), c.json) << c.object;
    EXPECT_STREQ(record.server.friendlyName, c.friendly_name);
  }
  // The display name is cut to 256 bytes without splitting a character.
  BrevantoSDK_ConnectResult record{};
  // 255 x's take up bytes 1 to 255, so the two-byte character would have to be split to use byte
  // 256. It is dropped whole.
  setServerDetailedData(record.server, ParseJson(long_object));
  EXPECT_EQ(std::string(record.server.friendlyName), std::string(255, 'x'));
}

// The country field packs up to three parts, split at the bars: gb|london|12 is country, city and
// number. A fourth part is ignored, and missing parts read as empty or 0.
TEST(ReadersTest, ServerSettings) {
  struct Case {
    const char* payload;
    int before;  // the method the record held
    const char* json;
  };
  // In the two "user" cases the location must come back empty although the payload carries one.
  // The last case cuts the country to 9 and the city to 19 characters, and reads the number from
  // the leading digits, so -4x gives -4.
  const std::vector<Case> cases = {
      {R"({"connect_to_best_method":"exact","connect_country":"gb|london|12|extra"})", 0,
       R"({"city":"london","connectMethod":"exact","country":"gb","num":12})"},
      {R"({"connect_to_best_method":"country","connect_country":"gb"})", 0,
       R"({"city":"","connectMethod":"country","country":"gb","num":0})"},
      {R"({"connect_to_best_method":"user","connect_country":"gb|london|12"})", 7,
       R"({"city":"","connectMethod":"closest","country":"","num":0})"},
      {R"({"connect_to_best_method":"User","connect_country":"gb|london|12"})", 2,
       R"({"city":"","connectMethod":"public","country":"","num":0})"},
      {R"({"connect_to_best_method":"exact",)"
       R"("connect_country":"greatbritain|a-city-name-of-25-chars|-4x"})",
       0,
       R"({"city":"a-city-name-of-25-c","connectMethod":"exact","country":"greatbrit","num":-4})"},
  };
  for (const Case& c : cases) {
    // The record starts with old values, so a case expecting an empty country or a number of 0
    // passes only if the reader overwrites them.
    BrevantoSDK_ServerSettingsResult record{};
    copyText(record.country, "old");
    record.num = 5;
    record.connectMethod = static_cast<BrevantoSDK_AutoConnectMethod>(c.before);
    setServerSettingsData(record, ParseJson(c.payload));
    EXPECT_EQ(Take(BrevantoSDK_ServerSettingsResult_toJsonString(record)), c.json) << c.payload;
  }
}

// The action word is matched with its case: "retry" becomes "retry login", while "Retry" becomes
// "none". A time of day after the date is dropped, so 2024-03-15 08:00 is written back as
// 2024-03-15.
TEST(ReadersTest, AccountingDatesAndWords) {
  struct Case {
    const char* payload;
    const char* json;
  };
  const std::vector<Case> cases = {
      {R"({"payTier":2,"account_action":"Retry","periodEndDate":"2024-03-15 08:00",)"
       R"("nextPeriodDate":"2025-01-31"})",
       R"({"action":"none","bytesAvailable":0,"bytesUsed":0,"dataPeriodEnd":"2024-03-15",)"
       R"("email":"","isAutoAccount":false,"isTeam":false,"minutesAvailable":0,)"
       R"("minutesUsed":0,"paymentType":"free","subscriptionEndDate":"2025-01-31"})"},
      {R"({"payTier":1,"account_action":"retry"})",
       R"({"action":"retry login","bytesAvailable":0,"bytesUsed":0,"dataPeriodEnd":"",)"
       R"("email":"","isAutoAccount":false,"isTeam":false,"minutesAvailable":0,)"
       R"("minutesUsed":0,"paymentType":"monthly","subscriptionEndDate":""})"},
  };
  for (const Case& c : cases) {
    BrevantoSDK_AccountingResult record{};
    setAccountingData(record, ParseJson(c.payload));
    EXPECT_EQ(Take(BrevantoSDK_AccountingResult_toJsonString(record)), c.json) << c.payload;
  }
  // Looks at the broken-down date itself: tm_year counts from 1900, so 2024 is 124, and tm_mon
  // counts from 0, so March is 2.
  BrevantoSDK_AccountingResult record{};
  setAccountingData(record, ParseJson(R"({"periodEndDate":"2024-03-15T10:00:00Z"})"));
  EXPECT_EQ(record.dataPeriodEnd.tm_year, 124);
  EXPECT_EQ(record.dataPeriodEnd.tm_mon, 2);
  EXPECT_EQ(record.dataPeriodEnd.tm_mday, 15);
  // The same record is used again with an empty date. All three fields must go back to 0, or the
  // date of the earlier report would seem to be still valid.
  setAccountingData(record, ParseJson(R"({"periodEndDate":""})"));
  EXPECT_EQ(record.dataPeriodEnd.tm_year, 0);
  EXPECT_EQ(record.dataPeriodEnd.tm_mon, 0);
  EXPECT_EQ(record.dataPeriodEnd.tm_mday, 0);
}

// These fields are checked directly on the record rather than through its JSON text. One payload
// mixes plain values, texts that are too long, words that end up as Auto and a number beyond the
// field's range.
TEST(ReadersTest, ConnectionSettingsFieldsOutsideTheJsonForm) {
  auto record = Fresh<BrevantoSDK_SettingsResult>();
  setConnectionSettings(
      *record,
      ParseJson(R"({"language":"deu","pep_enabled":true,"driver":2,"packet_pool_size":)"
                R"("a-pool-size-over-nineteen","perconn_dscp_expose":{"b":true,"a":false},)"
                R"("perconn_encryption":false,"perconn_encryption_settings":{"a":true},)"
                R"("transport_mode":"proxy","tcp_cca":"BBR","ulp_report_interval_seconds":5e9})"));
  // The three-letter code is cut to its first two letters.
  EXPECT_STREQ(record->language, "de");
  EXPECT_TRUE(record->pepEnabled);
  EXPECT_EQ(record->driver, 2u);
  // Nineteen characters are kept.
  EXPECT_STREQ(record->packetPoolSize, "a-pool-size-over-ni");
  // The count is asserted because the next lines index the list. The payload names "b" before "a",
  // but the entries come out in key order, so entry 0 is "a" and entry 1 is "b" with its true
  // value.
  ASSERT_EQ(record->perConnectionDscpExposeCount, 2);
  EXPECT_STREQ(record->perConnectionDscpExpose[0].adapterID, "a");
  EXPECT_TRUE(record->perConnectionDscpExpose[1].expose);
  EXPECT_EQ(record->perConnectionEncryptionCount, 0);  // read only while enabled
  // Neither "proxy" nor the upper-case "BBR" selects a mode of its own here; both fields read as
  // Auto.
  EXPECT_EQ(record->transportMode, BrevantoSDK_TransportMode_Auto);
  EXPECT_EQ(record->tcpCca, BrevantoSDK_TcpCca_Auto);
  // 5e9 is above the 32-bit maximum and saturates at 4294967295 instead of wrapping.
  EXPECT_EQ(record->ulpReportIntervalSeconds, 4294967295u);
  // The payload has no entry for this setting, so it reads as 0.
  EXPECT_EQ(record->targetNumberOfConnections.upload, 0);
}

// The kill switch and the DNS list are left out of the payload, so they must read as off and empty
// while the four flags that were sent are on.
TEST(ReadersTest, PrivacySettings) {
  BrevantoSDK_PrivacySettingsResult record{};
  setPrivacySettings(record, ParseJson(R"({"dnsleak":true,"ipleak":true,"api_protection":true,)"
                                       R"("do_not_store_credentials":true})"));
  EXPECT_FALSE(record.killswitch);
  EXPECT_TRUE(record.dnsleak && record.ipleak && record.apiProtection &&
              record.doNotStoreCredentials);
  EXPECT_EQ(record.dnsAddressCount, 0);
}

// The keys of the report are period numbers written as text, and the record lists them in text
// order, where "168" comes before "24" because 1 sorts before 2.
TEST(ReadersTest, SessionPeriodsInByteOrderOfTheirNames) {
  struct Case {
    const char* payload;
    std::vector<int32_t> periods;
  };
  // In the first case 4294967295 turns into -1 as a signed 32-bit value, and 8760, the sixth key
  // in order, is left out after five. In the second only keys that are whole integers count: "x",
  // "12x", the empty key and " 5" with its leading space are skipped. A report that is an array
  // has no periods.
  const std::vector<Case> cases = {
      {R"({"0":{},"24":{},"168":{},"720":{},"4294967295":{},"8760":{}})", {0, 168, 24, -1, 720}},
      {R"({"-1":{},"x":{},"12x":{},"":{}," 5":{},"720":{}})", {-1, 720}},
      {"[1,2]", {}},
  };
  for (const Case& c : cases) {
    auto record = Fresh<BrevantoSDK_SessionStatsResult>();
    setSessionStats(*record, ParseJson(c.payload));
    // The period numbers are collected into a vector so that one comparison covers both their
    // count and their order.
    std::vector<int32_t> periods;
    for (int i = 0; i < record->numPeriods; ++i) periods.push_back(record->periods[i].period);
    EXPECT_EQ(periods, c.periods) << c.payload;
  }
}

// The payload gives its fields different values, so two fields swapped by the reader or by the
// JSON writer would change the text.
TEST(ReadersTest, SessionTotalsOfOnePeriod) {
  auto record = Fresh<BrevantoSDK_SessionStatsResult>();
  setSessionStats(
      *record,
      ParseJson(R"({"168":{"bytes_recv":1,"bytes_sent":2,"encrypted_bytes_recv":3,)"
                R"("encrypted_bytes_sent":4,"max_download_mbps":5.5,"max_upload_mbps":6.5,)"
                R"("days_since_first":7,"num_failovers":8,"num_sessions":9,"retrans_bytes":10,)"
                R"("session_start_time":11,"total_connected_minutes":12,)"
                R"("tun":{"packets_in":13,"read_queue":14},"packet_handler":{"retries":15},)"
                R"("cp_benefit":{"cp_detect":16,"cp_success":17},)"
                R"("streaming":{"total_streams":18,"unique_saves":19},)"
                R"("dscp":[{"dscp":46,"rcvBytes":20,"sndBytes":21,"sndBps":1.5,"rcvBps":2.5,)"
                R"("transportRcvBytes":22,"transportSndBytes":23,"transportSndBps":3.5,)"
                R"("transportRcvBps":4.5}]}})"));
  // Period 168 is written under the name "week", as 168 hours are seven days. Counters missing
  // from the report, such as the tunnel's bytesIn, are still written, with the value 0.
  EXPECT_EQ(
      Take(BrevantoSDK_SessionStatsResult_toJsonString(*record)),
      R"({"week":{"bytesReceived":1,"bytesSent":2,"captivePortal":{"detections":16,)"
      R"("successes":17},"daysSinceFirst":7,"dscp":[{"bytesReceived":20,"bytesSent":21,)"
      R"("dscp":46,"receiveBps":2.5,"sendBps":1.5,"transportBytesReceived":22,)"
      R"("transportBytesSent":23,"transportReceiveBps":4.5,"transportSendBps":3.5}],)"
      R"("encryptedBytesReceived":3,"encryptedBytesSent":4,"maxDownloadSpeed":5.5,)"
      R"("maxUploadSpeed":6.5,"mbpsDownBenefit":0.0,"mbpsUpBenefit":0.0,"numFailovers":8,)"
      R"("numSessions":9,"packetHandler":{"bytesIn":0,"bytesOut":0,"packetsIn":0,)"
      R"("packetsOut":0,"retries":15},"periodStartTime":11,"retransBytes":10,)"
      R"("streaming":{"totalFailoverSaves":0,"totalRedundantModeSaves":0,)"
      R"("totalSpeedModeSaves":0,"totalStreams":18,"uniqueSaves":19},)"
      R"("totalConnectedMinutes":12,"tun":{"bufferWaits":0,"bytesIn":0,"bytesOut":0,)"
      R"("droppedIncoming":0,"packetWaits":0,"packetsIn":13,"packetsOut":0,"readQueue":14}}})");
}

// Covers several small readers: the streaming list and its limits, the reason and role words, and
// the two numbers of a disconnect event.
TEST(ReadersTest, StreamingStatisticsDisconnectReasonsAndSystemData) {
  auto streaming = Fresh<BrevantoSDK_StreamingStatsResult>();
  // Twelve streams are sent for ten places. Repeat puts the index into "id", so the ids show which
  // entries were kept.
  setStreamingStats(*streaming,
                    ParseJson(R"({"bonding_mode":"rd","badCpu":true,"badMemory":true,"streams":)" +
                              Repeat(12, R"({"id":%d,"health":3,"user_priority":true,"name":")" +
                                             std::string(60, 'n') + "\"}") +
                              "}"));
  EXPECT_EQ(streaming->bondingMode, BrevantoSDK_BondingMode_Speed);
  EXPECT_TRUE(streaming->badCpu && streaming->badMemory);
  // Asserted, not just expected, because the lines after it read entry 9. Its id of 9 shows that
  // the first ten were kept in order.
  ASSERT_EQ(streaming->numStreams, 10u);
  EXPECT_EQ(streaming->streams[9].id, 9u);
  EXPECT_EQ(streaming->streams[0].health, BrevantoSDK_StreamHealth_Stopped);
  EXPECT_TRUE(streaming->streams[0].userPriority);
  // The 60-character name is cut to 49.
  EXPECT_EQ(std::string(streaming->streams[0].name), std::string(49, 'n'));
  // Reads a report without streams into the same record; the count has to drop to 0 so that the
  // ten earlier entries are no longer taken as current.
  setStreamingStats(*streaming, ParseJson(R"({"bonding_mode":"STR"})"));
  EXPECT_EQ(streaming->bondingMode, BrevantoSDK_BondingMode_Streaming);
  EXPECT_EQ(streaming->numStreams, 0u);

  struct Reason {
    const char* text;
    BrevantoSDK_DisconnectReason reason;
  };
  // The words are matched with their case. "NONE" is a reason of its own, while an unknown or
  // empty text gives Unknown, so the two stay distinct.
  for (const Reason& r :
       std::vector<Reason>{{"USERINITIATED", BrevantoSDK_DisconnectReason_UserInitiated},
                           {"NONE", BrevantoSDK_DisconnectReason_None},
                           {"SAFENETWORK", BrevantoSDK_DisconnectReason_SafeNetwork},
                           {"userinitiated", BrevantoSDK_DisconnectReason_Unknown},
                           {"", BrevantoSDK_DisconnectReason_Unknown}}) {
    EXPECT_EQ(disconnectReasonFromString(r.text), r.reason) << r.text;
  }
  BrevantoSDK_DisconnectEventResult event{};
  // The end keeps its sign, and the length of 4000000000 is above INT32_MAX, so reading it through
  // a signed 32-bit value would change it.
  setDisconnectEvent(event, ParseJson(R"({"sessionEnd":-5,"sessionLength":4000000000})"));
  EXPECT_EQ(event.sessionEnd, -5);
  EXPECT_EQ(event.sessionLength, 4000000000);

  struct Role {
    const char* text;
    BrevantoSDK_DeviceRole role;
  };
  // "Router" with a capital is not recognised and gives Client, the same result as the word
  // "client".
  for (const Role& r : std::vector<Role>{{"router", BrevantoSDK_DeviceRole_Router},
                                         {"tevarel", BrevantoSDK_DeviceRole_Tevarel},
                                         {"client", BrevantoSDK_DeviceRole_Client},
                                         {"Router", BrevantoSDK_DeviceRole_Client}}) {
    BrevantoSDK_SystemDataResult data{};
    setSystemData(data, ParseJson(std::string(R"({"role":")") + r.text + "\"}"));
    EXPECT_EQ(data.role, r.role) << r.text;
  }
}

// Every fixed list stops at its record's room, in report order.
TEST(ReadersTest, ListsStopAtTheirCapacity) {
  // Each case fills one list with more entries than it can hold and returns the count that the
  // reader stored. A function per case is needed because the record types and readers differ.
  struct Case {
    const char* name;
    std::function<int()> count;
    int expected;
  };
  const std::vector<Case> cases = {
      {"directory servers",
       [] {
         auto r = Fresh<BrevantoSDK_DirectoryResult>();
         setDirectoryListResult(*r, ParseJson(Repeat(1100, R"({"num":%d})")));
         // Checks the order together with the count: slot 1023 must hold number 1023, which is
         // true only if the first 1024 of the 1100 entries were stored without gaps. A mismatch
         // returns -1, which can't equal the expected count.
         return r->servers[1023].num == 1023 ? static_cast<int>(r->serverCount) : -1;
       },
       1024},
      {"captive networks",
       [] {
         auto r = Fresh<BrevantoSDK_CaptivePortalCheckResult>();
         // Repeat numbers the names, giving "n0" up to "n299".
         setCaptiveNetworksResult(*r, ParseJson(R"({"networks":)" + Repeat(300, "\"n%d\"") + "}"));
         return static_cast<int>(r->adapterCount);
       },
       275},
      {"live connections",
       [] {
         auto r = Fresh<BrevantoSDK_ConnectionStatsResult>();
         setConnectionStats(*r, ParseJson(R"({"time":1,"connections":)" + Repeat(300, "{}") + "}"));
         return static_cast<int>(r->numConnections);
       },
       275},
      {"forwarded ports",
       [] {
         auto r = Fresh<BrevantoSDK_SettingsResult>();
         setConnectionSettings(
             *r, ParseJson(R"({"forward_ports":)" + Repeat(25, R"({"port":%d})") + "}"));
         return static_cast<int>(r->forwardedPortCount);
       },
       20},
      {"downstream subnets",
       [] {
         auto r = Fresh<BrevantoSDK_SettingsResult>();
         setConnectionSettings(*r, ParseJson(R"({"downstream_subnets":)" + Repeat(25, "{}") + "}"));
         return static_cast<int>(r->downstreamSubnetCount);
       },
       20},
      {"per-connection sockets",
       [] {
         auto r = Fresh<BrevantoSDK_SettingsResult>();
         std::string object = "{";
         // This setting is an object, not an array, so Repeat does not fit. Numbering from 1000
         // gives 300 different keys of equal length; repeated keys would fold into one member and
         // leave too few.
         for (int i = 0; i < 300; ++i)
           object += (i ? ",\"" : "\"") + std::to_string(1000 + i) + "\":1";
         setConnectionSettings(*r, ParseJson(R"({"parallel_sockets":)" + object + "}}"));
         return static_cast<int>(r->perConnectionParallelSocketsCount);
       },
       275},
      {"DNS servers",
       [] {
         // This record is small enough to live on the stack, and the braces set it to zero.
         BrevantoSDK_PrivacySettingsResult r{};
         setPrivacySettings(r, ParseJson(R"({"dns_addresses":)" + Repeat(5, "\"a%d\"") + "}"));
         return static_cast<int>(r.dnsAddressCount);
       },
       3},
      {"firewall domains",
       [] {
         auto r = Fresh<BrevantoSDK_FirewallSettingsResult>();
         setFirewallResult(*r, ParseJson(R"({"domains":)" + Repeat(130, "\"d%d\"") + "}"));
         return static_cast<int>(r->domainsCount);
       },
       100},
      {"local-proxy services and their domains",
       [] {
         auto r = Fresh<BrevantoSDK_LocalProxySettingsResult>();
         setLocalProxyResult(
             *r, ParseJson(R"({"domain_watchlist":)" +
                           Repeat(120, R"({"watchedDomains":)" + Repeat(15, "\"w\"") + "}") + "}"));
         // Two limits are tested in one number: 100 services out of 120 and, inside the first, 12
         // domains out of 15. The 15 domains are the same word, so equal entries are counted
         // separately.
         return r->serviceCount == 100 && r->services[0].watchedDomainCount == 12 ? 100 : -1;
       },
       100},
      {"session DSCP entries",
       [] {
         auto r = Fresh<BrevantoSDK_SessionStatsResult>();
         setSessionStats(*r, ParseJson(R"({"0":{"dscp":)" + Repeat(70, "{}") + "}}"));
         // "0" is the only period in the report, so it is stored at index 0.
         return static_cast<int>(r->periods[0].dscpCount);
       },
       64},
  };
  for (const Case& c : cases) EXPECT_EQ(c.count(), c.expected) << c.name;
}

// The local-proxy and firewall lists read "icmp" back, skip addresses that do not convert and
// mark every list that the record could not hold exactly.
TEST(ReadersTest, TrafficListsAreMarkedWhenNotHeldExactly) {
  // `inexact` is the expected mark, with 0 meaning that each list was held in full.
  struct Case {
    const char* name;
    std::string payload;
    uint32_t inexact;
  };
  // Long enough that the field has to cut it, which must mark the domain list even though an entry
  // is stored.
  const std::string long_domain(50, 'd');
  // Each marking case breaks one rule, so the mark can be traced to it. The 101 texts "::0" to
  // "::100" are all valid addresses, which leaves the count as the only reason for that mark. A
  // port entry with no protocol at all appears next to the one with an unknown word.
  const std::vector<Case> cases = {
      {"whole lists",
       R"({"domains":["a.example"],"ipv4":["192.0.2.1"],"ipv6":["2001:db8::1"],)"
       R"("ports":[{"proto":"tcp","port":1},{"proto":"udp","port":2},{"proto":"icmp","port":0}]})",
       0},
      {"an address that does not convert",
       R"({"ipv4":["192.0.2.1","not-an-address"],"ipv6":["::1"]})", BrevantoSDK_TrafficList_IPv4},
      {"an IPv4 text among the IPv6 addresses", R"({"ipv6":["192.0.2.1"]})",
       BrevantoSDK_TrafficList_IPv6},
      {"a domain cut to its field", R"({"domains":[")" + long_domain + "\"]}",
       BrevantoSDK_TrafficList_Domains},
      {"more than 100 entries", R"({"ipv6":)" + Repeat(101, "\"::%d\"") + "}",
       BrevantoSDK_TrafficList_IPv6},
      {"another protocol word", R"({"ports":[{"proto":"sctp","port":5},{"port":6}]})",
       BrevantoSDK_TrafficList_Ports},
      {"missing lists are empty and whole", "{}", 0},
  };
  // Firewall, local proxy and streaming readers get the same payload and must agree on the marks,
  // so a change to how one of them judges a list shows up here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto firewall = Fresh<BrevantoSDK_FirewallSettingsResult>();
    // An old mark has to be cleared by the reader; in the cases that expect 0 or another list's
    // mark it would otherwise remain.
    firewall->inexactLists = BrevantoSDK_TrafficList_Domains;  // from an earlier report
    setFirewallResult(*firewall, ParseJson(c.payload));
    EXPECT_EQ(firewall->inexactLists, c.inexact);
    auto proxy = Fresh<BrevantoSDK_LocalProxySettingsResult>();
    setLocalProxyResult(*proxy, ParseJson(c.payload));
    EXPECT_EQ(proxy->inexactLists, c.inexact);
    auto streaming = Fresh<BrevantoSDK_StreamingSettingsResult>();
    setTrafficLists(*streaming, ParseJson(c.payload));
    EXPECT_EQ(streaming->inexactLists, c.inexact);
  }

  auto firewall = Fresh<BrevantoSDK_FirewallSettingsResult>();
  // Port numbers beyond 16 bits keep their low 16 bits: 70000 - 65536 = 4464 and 70001 - 65536 =
  // 4465.
  setFirewallResult(*firewall,
                    ParseJson(R"({"mode":"denylist","ipv4":["x","192.0.2.9"],)"
                              R"("ports":[{"proto":"icmp","port":0},{"proto":"udp","port":70000,)"
                              R"("portRangeEnd":70001}]})"));
  EXPECT_EQ(firewall->mode, BrevantoSDK_FirewallMode_Denylist);
  // The unconvertible text is skipped, not stored as 0.0.0.0.
  ASSERT_EQ(firewall->ipv4Count, 1);
  EXPECT_EQ(Address(firewall->ipv4[0]), "192.0.2.9");
  // The icmp entry with port 0 counts as an entry like the others.
  ASSERT_EQ(firewall->portsCount, 2);
  EXPECT_EQ(firewall->ports[0].protocol, BrevantoSDK_PortProtocol_Icmp);
  EXPECT_EQ(firewall->ports[1].port, 4464);
  EXPECT_EQ(firewall->ports[1].portRangeEnd, 4465);
  // The JSON form leaves portRangeEnd out of the icmp entry, which was sent without one, and
  // writes the missing domain and IPv6 lists as empty arrays.
  EXPECT_EQ(Take(BrevantoSDK_FirewallSettingsResult_toJsonString(*firewall)),
            R"({"domains":[],"ipv4":["192.0.2.9"],"ipv6":[],"mode":"denylist",)"
            R"("ports":[{"port":0,"protocol":"icmp"},{"port":4464,"portRangeEnd":4465,)"
            R"("protocol":"udp"}]})");
}

// The two readers treat an unknown word differently: the proxy keeps the mode it had, while the
// firewall goes to Off.
TEST(ReadersTest, LocalProxyMatchModeAndFirewallModeWords) {
  auto proxy = Fresh<BrevantoSDK_LocalProxySettingsResult>();
  // One record passes through all three calls, so the order counts: the first sets 1, which lets
  // the second show that the capitalised word changes nothing, and the third brings it back to 0.
  setLocalProxyResult(*proxy, ParseJson(R"({"matchMode":"denylist"})"));
  EXPECT_EQ(proxy->matchMode, 1);
  setLocalProxyResult(*proxy, ParseJson(R"({"matchMode":"Allowlist"})"));
  EXPECT_EQ(proxy->matchMode, 1);  // an unknown word leaves it
  setLocalProxyResult(*proxy, ParseJson(R"({"matchMode":"allowlist"})"));
  EXPECT_EQ(proxy->matchMode, 0);
  auto firewall = Fresh<BrevantoSDK_FirewallSettingsResult>();
  // Starts from a mode other than Off, so that the result shows the reader really wrote Off for
  // the word "deny".
  firewall->mode = BrevantoSDK_FirewallMode_Denylist;
  setFirewallResult(*firewall, ParseJson(R"({"mode":"deny"})"));
  EXPECT_EQ(firewall->mode, BrevantoSDK_FirewallMode_Off);
}

}  // namespace
}  // namespace brevanto_test
