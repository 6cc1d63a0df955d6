// Every wrong command line is answered on standard error before anything reaches the engine:
// an invalid form with status 2, a missing word with 3, an unknown action with the usage text
// and 4. The table quotes the program's own usage lines, and every one of them is earned by
// some row.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sdkcli/usage_lines.h"
#include "tests/sdkcli/cli_test_support.h"

namespace brevanto_test {
namespace {

// Read in binary mode so that the comparison with the client's output is byte for byte. A file
// that cannot be opened gives an empty text, which shows up as failed comparisons wherever the
// client does print its usage.
std::string UsageText() {
  std::ifstream file(std::string(SDKCLI_GOLDEN_DIR) + "/usage.txt", std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The values are the exit statuses themselves; ExpectAnswered casts them to int and compares.
enum Answer {
  kInvalid = 2,
  kMissing = 3,
  kUnknown = 4,  // the usage text on standard error
};

// One wrong command line and its expected answer. For kUnknown the line stays empty and is not
// compared, since the whole usage text is expected instead.
struct WrongForm {
  std::vector<std::string> words;  // after "-p <port>"
  Answer answer;
  std::string line;  // the usage line quoted, or the filled limit message
};

// Splits at whitespace, so neither an empty word nor a word containing a space can be written this
// way; such a row would have to be pushed with its words listed.
std::vector<std::string> Split(const std::string& words) {
  std::vector<std::string> split;
  std::istringstream stream(words);
  std::string word;
  while (stream >> word) split.push_back(word);
  return split;
}

// `count` words after `head`, each made by `word`.
template <typename Word>
std::vector<std::string> Many(const std::string& head, int count, Word word) {
  // The words of the head come on top of the count: "firewall ports set" with 101 ports makes 104
  // words.
  std::vector<std::string> words = Split(head);
  for (int i = 0; i < count; ++i) words.push_back(word(i));
  return words;
}

// The format must take exactly one int. A message of 100 characters or more would be cut to 99 and
// no longer match what the client prints.
std::string Filled(const char* format, int capacity) {
  char text[100];
  std::snprintf(text, sizeof(text), format, capacity);
  return text;
}

// The order of the rows matters to TheProgramAnswersTheSame, which picks the first row of each
// kind: "-p 0 state", "State", "state now", "refresh" and the first row of more than 20 words.
// Moving rows changes which ones are run as a separate program.
std::vector<WrongForm> WrongForms() {
  using namespace usage;
  const std::string uuid37(37, 'u');
  const std::string uuid36(36, 'u');
  std::vector<WrongForm> rows;
  // The runner puts its own "-p" and port in front, so "-p 0 state" reaches the client as "-p
  // <port> -p 0 state". A row with address options therefore tests a second option after a valid
  // one.
  auto add = [&](const std::string& words, Answer answer, const std::string& line) {
    rows.push_back({Split(words), answer, line});
  };
  // Address options.
  add("-p 0 state", kInvalid, kAddressOptions);
  // 70000 is above 65535, the highest port number.
  add("-p 70000 state", kInvalid, kAddressOptions);
  add("-p abc state", kInvalid, kAddressOptions);
  // 46 characters is one more than the longest textual IPv6 address, which has 45.
  add("-i " + std::string(46, '1') + " state", kInvalid, kAddressOptions);
  add("-i 999.1.1.1 state", kInvalid, kAddressOptions);
  // A host name is refused here just like a malformed address.
  add("-i engine.example state", kInvalid, kAddressOptions);
  // An option without its value counts as invalid, not as missing, even when it is the last word.
  add("-p", kInvalid, kAddressOptions);
  add("-i", kInvalid, kAddressOptions);
  add("-i 127.0.0.1 --port", kInvalid, kAddressOptions);
  // Routing.
  add("State", kUnknown, "");
  // With "-s" in front, the answer is the usage text and not the address line. UsageOnRequest has
  // the counterpart, where "-s -t" gives the same text on standard output with status 0.
  add("-s -i 10.0.0.2 state", kUnknown, "");
  add("state now", kInvalid, kState);
  add("state -h", kInvalid, kState);
  add("version x", kInvalid, kVersion);
  add("activationcode x", kInvalid, kActivationCode);
  add("logout x", kInvalid, kLogout);
  add("login a b c", kInvalid, kLogin);
  add("login oauth a b", kInvalid, kLoginOAuth);
  // A bare "refresh" quotes the OAuth line, as does an unknown second word; "refresh servers" with
  // a word too many has a line of its own.
  add("refresh", kMissing, kRefreshOAuth);
  add("refresh oauth a b", kInvalid, kRefreshOAuth);
  add("refresh tokens", kInvalid, kRefreshOAuth);
  add("refresh servers now", kInvalid, kRefreshServers);
  // Connection.
  add("connect us newark 0", kInvalid, kConnect);
  // An incomplete location is invalid rather than missing. The same holds for "connectmethod us
  // new-york" below, while a bare "connectmethod" is missing.
  add("connect us new-york", kInvalid, kConnect);
  add("connect us-new-york-2", kInvalid, kConnect);
  add("connect 1x-newark-3", kInvalid, kConnect);
  add("connect last x", kInvalid, kConnect);
  add("connectmethod", kMissing, kConnectMethod);
  add("connectmethod last", kInvalid, kConnectMethod);
  add("connectmethod us new-york", kInvalid, kConnectMethod);
  add("disconnect a b", kInvalid, kDisconnect);
  add("directory a b", kInvalid, kDirectory);
  add("gateway a b", kInvalid, kGateway);
  // Switches.
  add("headercompression", kMissing, kHeaderCompression);
  // Keywords are matched with their case: "ON" is refused here, as are "State" above and "BBR"
  // further down.
  add("headercompression ON", kInvalid, kHeaderCompression);
  add("encryption 1", kInvalid, kEncryption);
  add("jumbo yes", kInvalid, kJumbo);
  add("packetaggr on off", kInvalid, kPacketAggregation);
  add("startupconnect", kMissing, kStartupConnect);
  add("localproxy", kMissing, kLocalProxy);
  add("localproxy maybe", kInvalid, kLocalProxy);
  add("route", kMissing, kRoute);
  // "route default" still lacks its value and is missing; once a third word is there, a bad one
  // makes the form invalid.
  add("route default", kMissing, kRoute);
  add("route default maybe", kInvalid, kRoute);
  add("route other on", kInvalid, kRoute);
  add("esni", kMissing, kEsni);
  add("esni maybe", kInvalid, kEsni);
  // Values.
  add("mode", kMissing, kMode);
  add("mode fast", kInvalid, kMode);
  add("transport", kMissing, kTransport);
  add("transport quic", kInvalid, kTransport);
  add("tcp-cca", kMissing, kTcpCca);
  add("tcp-cca BBR", kInvalid, kTcpCca);
  add("maxredundant", kMissing, kMaxRedundant);
  add("maxredundant -1", kInvalid, kMaxRedundant);
  // A word too many after "maxredundant" is answered as an unknown action, unlike "packetaggr on
  // off", which is invalid.
  add("maxredundant 2 3", kUnknown, "");
  add("overflow", kMissing, kOverflow);
  // Numbers are decimal: the hexadecimal notation is refused.
  add("overflow 0x10", kInvalid, kOverflow);
  add("priorityoverflow -1", kInvalid, kPriorityOverflow);
  // Without its number this action is invalid, whereas a bare "overflow" is missing. The table
  // keeps such differences on purpose of exact status, so do not even them out by analogy.
  add("connectretry", kInvalid, kConnectRetry);
  add("connectretry -1", kInvalid, kConnectRetry);
  add("transportretry x", kInvalid, kTransportRetry);
  add("transportrotation 1 2", kInvalid, kTransportRotation);
  add("targetconnections 2", kMissing, kTargetConnections);
  add("targetconnections a b", kInvalid, kTargetConnections);
  add("privacy", kMissing, kPrivacy);
  add("privacy tracking on", kInvalid, kPrivacy);
  // A bad value is answered as missing here, while the same value after "advancedIspStats" is
  // invalid and only its absence is missing.
  add("privacy requestToDisableDoH maybe", kMissing, kPrivacyDoH);
  add("privacy advancedIspStats", kMissing, kPrivacyIspStats);
  add("privacy advancedIspStats maybe", kInvalid, kPrivacyIspStats);
  add("privacy appAnalytics on off", kInvalid, kPrivacyAnalytics);
  // Show, statistics, engine and diagnostics.
  add("show", kMissing, kShow);
  add("show everything", kInvalid, kShow);
  add("show servers settings", kInvalid, kShow);
  add("stats streaming x", kInvalid, kStats);
  add("daemon", kMissing, kDaemon);
  add("daemon stop", kInvalid, kDaemon);
  add("captiveportal", kMissing, kCaptivePortal);
  add("captiveportal other", kInvalid, kCaptivePortal);
  // Once the second word is known, the quoted line narrows from the general one to that of "check"
  // or "login".
  add("captiveportal check x", kInvalid, kCaptivePortalCheck);
  add("captiveportal login", kMissing, kCaptivePortalLogin);
  // "login on" needs a further word and is missing without it; "login off" takes none, so "en0"
  // makes it invalid.
  add("captiveportal login on", kMissing, kCaptivePortalLogin);
  add("captiveportal login maybe", kInvalid, kCaptivePortalLogin);
  add("captiveportal login off en0", kInvalid, kCaptivePortalLogin);
  add("log", kMissing, kLog);
  add("log rotate", kInvalid, kLog);
  add("log report a b", kInvalid, kLogReport);
  add("log daemon 1 2 3 loud", kInvalid, kLogDaemon);
  add("log daemon x 2 3 info", kInvalid, kLogDaemon);
  // 3000000000 does not fit a signed 32-bit integer, whose largest value is 2147483647.
  add("log daemon 1 2 3000000000 info", kInvalid, kLogDaemon);
  // Lists.
  add("firewall", kMissing, kFirewall);
  add("firewall rules", kInvalid, kFirewall);
  add("firewall mode", kMissing, kFirewallMode);
  add("firewall mode on", kInvalid, kFirewallMode);
  add("firewall domains", kMissing, kFirewallDomains);
  add("firewall domains put x", kInvalid, kFirewallDomains);
  add("firewall ipv4 add 300.1.1.1", kInvalid, kFirewallIPv4);
  // One bad address is enough to refuse the whole command, even after a good one.
  add("firewall ipv4 add 192.0.2.1 1.2.3", kInvalid, kFirewallIPv4);
  // A well-formed address of the other family is refused as well; "streaming ipv4 set ::1" below
  // is the reverse case.
  add("firewall ipv6 add 192.0.2.1", kInvalid, kFirewallIPv6);
  add("firewall ports", kMissing, kFirewallPorts);
  add("firewall ports set 70000", kInvalid, kFirewallPortsSet);
  // A port range without a protocol is refused, in the streaming and bypass lists too.
  add("firewall ports add 1000-2000", kInvalid, kFirewallPortsAdd);
  // The range runs downwards, from 5 to 4, so it is invalid although the protocol is given.
  add("firewall ports rem 5-4/tcp", kInvalid, kFirewallPortsRem);
  add("streaming", kMissing, kStreaming);
  add("streaming rules", kInvalid, kStreaming);
  add("streaming domains list", kInvalid, kStreamingDomains);
  add("streaming ipv4 set ::1", kInvalid, kStreamingIPv4);
  // The zone after the percent sign is not accepted as part of an address.
  add("streaming ipv6 set fe80::1%eth0", kInvalid, kStreamingIPv6);
  add("streaming ports", kMissing, kStreamingPorts);
  add("streaming ports set x", kInvalid, kStreamingPortsSet);
  add("streaming ports add 1-2", kInvalid, kStreamingPortsAdd);
  add("streaming ports rem 0/sctp", kInvalid, kStreamingPortsRem);
  add("streamingbypass", kMissing, kBypass);
  add("streamingbypass other", kInvalid, kBypass);
  add("streamingbypass domains", kMissing, kBypassDomains);
  add("streamingbypass ipv4 set 1.2.3", kInvalid, kBypassIPv4);
  add("streamingbypass ipv6 add x", kInvalid, kBypassIPv6);
  // "del" is not one of the verbs, so the general ports line is quoted; a known verb with a bad
  // port quotes the line of that verb.
  add("streamingbypass ports del 80", kInvalid, kBypassPorts);
  // 65536 is the first number past the port range.
  add("streamingbypass ports set 65536", kInvalid, kBypassPortsSet);
  add("streamingbypass ports add 1-2", kInvalid, kBypassPortsAdd);
  add("streamingbypass ports rem x/udp", kInvalid, kBypassPortsRem);
  add("streamingbypass service", kMissing, kBypassService);
  add("streamingbypass service Video", kMissing, kBypassService);
  add("streamingbypass service Video maybe", kInvalid, kBypassService);
  add("fixeddelay", kMissing, kFixedDelay);
  add("fixeddelay soon", kInvalid, kFixedDelay);
  add("fixeddelay domains", kMissing, kFixedDelayDomains);
  // An unknown verb under "fixeddelay" is answered as missing, while "firewall domains put x" is
  // invalid.
  add("fixeddelay domains put x", kMissing, kFixedDelayDomains);
  add("fixeddelay ips put x", kMissing, kFixedDelayIps);
  add("fixeddelay ports", kMissing, kFixedDelayPorts);
  // Here a bad port quotes the shared ports line, not one for the verb as in the firewall and
  // streaming lists.
  add("fixeddelay ports set 1-2", kInvalid, kFixedDelayPorts);
  add("residentialproxy", kInvalid, kResidentialProxy);
  add("residentialproxy maybe", kInvalid, kResidentialProxy);
  add("residentialproxy ports", kMissing, kResidentialProxyPorts);
  add("residentialproxy ports put 80", kMissing, kResidentialProxyPorts);
  add("residentialproxy ports set x", kInvalid, kResidentialProxyPorts);
  add("ports 0", kInvalid, kForwardPorts);
  add("ports 1000-2000/tcp", kInvalid, kForwardPorts);
  add("ports 192.0.2.1:x", kInvalid, kForwardPorts);
  // An IPv4 prefix length ends at 32, so 256 is out of range; the row after it has no prefix
  // length at all.
  add("subnets 10.0.0.0/256", kInvalid, kSubnets);
  add("subnets 10.0.0.0", kInvalid, kSubnets);
  add("dscp", kMissing, kDscpQueues);
  add("dscp queues", kMissing, kDscpQueues);
  add("dscp queues put 1", kInvalid, kDscpQueues);
  // A DSCP value has six bits, 0 to 63, which makes 64 the first one out of range.
  add("dscp queues add 64 on off 3", kInvalid, kDscpQueuesAdd);
  // Too few words after a known verb are invalid here, though "dscp" and "dscp queues" alone are
  // missing.
  add("dscp queues set 46 on", kInvalid, kDscpQueuesSet);
  add("dscp queues rem 64", kInvalid, kDscpQueuesRem);
  add("dscp monitor 64", kInvalid, kDscpMonitor);
  // An unknown second word gives the usage text with status 4, where most other actions quote a
  // line of their own.
  add("dscp foo", kUnknown, "");
  // Limits: more words than the list holds.
  const auto port = [](int i) { return std::to_string(1000 + i) + "/udp"; };
  // The remainder keeps the last octet below 250, so the address stays well formed whatever the
  // count and the length of the list is what gets refused.
  const auto address = [](int i) { return "192.0.2." + std::to_string(i % 250); };
  const auto domain = [](int i) { return "d" + std::to_string(i) + ".example"; };
  // 101 rules are one more than the list holds. The answer still starts as for an invalid form,
  // but the filled limit message takes the place of the usage line.
  rows.push_back({Many("firewall ports set", 101, port), kInvalid, Filled(kPortRulesLimit, 100)});
  rows.push_back({Many("fixeddelay ports add", 101, port), kInvalid, Filled(kPortRulesLimit, 100)});
  rows.push_back({Many("ports", 21, [](int i) { return std::to_string(1000 + i); }), kInvalid,
                  Filled(kForwardPortsLimit, 20)});
  rows.push_back({Many("subnets", 21, [](int i) { return "10.0." + std::to_string(i) + ".0/24"; }),
                  kInvalid, Filled(kSubnetsLimit, 20)});
  // The 65 values run from 0 to 63 and then 0 again. Each is in range, so the limit is what
  // refuses them, and a repeated value counts towards it.
  rows.push_back({Many("dscp monitor", 65, [](int i) { return std::to_string(i % 64); }), kInvalid,
                  Filled(kDscpValuesLimit, 64)});
  rows.push_back({Many("dscp queues rem", 65, [](int i) { return std::to_string(i % 64); }),
                  kInvalid, Filled(kDscpQueuesLimit, 64)});
  rows.push_back({Many("dns", 4, address), kInvalid, Filled(kDnsLimit, 3)});
  rows.push_back({Many("firewall domains add", 101, domain), kInvalid, Filled(kDomainsLimit, 100)});
  rows.push_back(
      {Many("streamingbypass domains set", 101, domain), kInvalid, Filled(kDomainsLimit, 100)});
  rows.push_back(
      {Many("streaming ipv4 set", 101, address), kInvalid, Filled(kAddressesLimit, 100)});
  // The decimal digits of the index are read as a hexadecimal group, so every address from
  // 2001:db8::0 to 2001:db8::100 is well formed.
  rows.push_back(
      {Many("firewall ipv6 rem", 101, [](int i) { return "2001:db8::" + std::to_string(i); }),
       kInvalid, Filled(kAddressesLimit, 100)});
  rows.push_back(
      {Many("fixeddelay ips set", 101, address), kInvalid, Filled(kAddressesLimit, 100)});
  // Adapters.
  add("adapter", kMissing, kAdapter);
  add("adapter fly", kInvalid, kAdapter);
  add("adapter priority en0", kMissing, kAdapterPriority);
  // Both a word too few and a word too many are answered as missing here; a bad value with the
  // right number of words is invalid.
  add("adapter priority en0 always extra", kMissing, kAdapterPriority);
  add("adapter priority en0 first", kInvalid, kAdapterPriority);
  // No value after the adapter is invalid for "ratelimit" but missing for "overlimitratelimit".
  add("adapter ratelimit en0", kInvalid, kAdapterRateLimit);
  add("adapter ratelimit en0 fast", kInvalid, kAdapterRateLimit);
  add("adapter overlimitratelimit en0", kMissing, kAdapterOverlimit);
  add("adapter overlimitratelimit en0 x", kInvalid, kAdapterOverlimit);
  add("adapter encryption en0", kMissing, kAdapterEncryption);
  add("adapter encryption en0 yes", kInvalid, kAdapterEncryption);
  add("adapter datalimit", kMissing, kAdapterDataLimit);
  // An unknown period quotes the general data limit line; the known ones, "monthly", "daily" and
  // "dailyboost", quote their own.
  add("adapter datalimit weekly en0 1", kInvalid, kAdapterDataLimit);
  add("adapter datalimit monthly en0 5", kMissing, kAdapterMonthly);
  add("adapter datalimit monthly en0 5 x", kInvalid, kAdapterMonthly);
  add("adapter datalimit daily en0", kMissing, kAdapterDaily);
  add("adapter datalimit daily en0 x", kInvalid, kAdapterDaily);
  add("adapter datalimit dailyboost en0", kMissing, kAdapterDailyBoost);
  add("adapter datalimit dailyboost en0 unlimited", kInvalid, kAdapterDailyBoost);
  add("adapter resetusage", kMissing, kAdapterResetUsage);
  add("adapter resetusage en0 x", kInvalid, kAdapterResetUsage);
  add("adapter remove", kMissing, kAdapterRemove);
  add("adapter remove a b", kInvalid, kAdapterRemove);
  add("adapter directionalmode en0 on", kMissing, kAdapterDirectional);
  add("adapter directionalmode en0 on off", kInvalid, kAdapterDirectional);
  // Network sharing.
  add("networksharing", kMissing, kSharing);
  add("networksharing share", kInvalid, kSharing);
  add("networksharing startdiscovery extra", kInvalid, kSharing);
  add("networksharing peer allow", kMissing, kSharingPeer);
  add("networksharing peer befriend p1", kInvalid, kSharingPeer);
  // 37 characters are one more than a UUID in its usual text form, so the length alone is wrong
  // here.
  add("networksharing peer allow " + uuid37, kInvalid, kSharingPeer);
  add("networksharing connect", kMissing, kSharingConnect);
  add("networksharing connect " + std::string(143, 'c'), kInvalid, kSharingConnect);
  add("networksharing reconnect", kMissing, kSharingReconnect);
  add("networksharing reconnect " + uuid37, kInvalid, kSharingReconnect);
  add("networksharing set", kMissing, kSharingSet);
  add("networksharing set volume 3", kInvalid, kSharingSet);
  add("networksharing set client", kMissing, kSharingSetRole);
  add("networksharing set host maybe", kInvalid, kSharingSetRole);
  add("networksharing set displayname", kMissing, kSharingSetName);
  add("networksharing set hostTunnelRateLimit", kMissing, kSharingSetRateLimit);
  add("networksharing set hostTunnelRateLimit fast", kInvalid, kSharingSetRateLimit);
  add("networksharing set pairRequestBehavior", kMissing, kSharingSetPairRequest);
  add("networksharing set pairRequestBehavior always", kInvalid, kSharingSetPairRequest);
  add("networksharing set peer autoreconnect p", kMissing, kSharingSetPeer);
  // The identifier has the permitted length of 36, which leaves "sound" as the word that is
  // refused. The next row turns this round, with a known setting and an identifier of 37.
  add("networksharing set peer sound " + uuid36 + " on", kInvalid, kSharingSetPeer);
  add("networksharing set peer allowhost " + uuid37 + " on", kInvalid, kSharingSetPeer);
  add("networksharing set peer allowhost p maybe", kInvalid, kSharingSetPeer);
  add("networksharing set autoPairBehavior", kMissing, kSharingSetAutoPair);
  add("networksharing set autoPairBehavior team", kInvalid, kSharingSetAutoPair);
  // This setting shares the usage line of "autoPairBehavior", so a wrong value for either quotes
  // the same text.
  add("networksharing set sameUserAutoPair maybe", kInvalid, kSharingSetAutoPair);
  add("networksharing set alwaysOnDiscovery", kMissing, kSharingSetDiscovery);
  add("networksharing set alwaysOnDiscovery maybe", kInvalid, kSharingSetDiscovery);
  // Safe browsing.
  add("safebrowsing", kMissing, kSafeBrowsing);
  add("safebrowsing stats x", kInvalid, kSafeBrowsing);
  add("safebrowsing x y z", kInvalid, kSafeBrowsing);
  // With two extra words the general line is quoted, with one extra word below it is the line of
  // "autoreport". The same split applies to "token": two words give the general line, none gives
  // its own.
  add("safebrowsing autoreport on 1 2", kInvalid, kSafeBrowsing);
  add("safebrowsing token a b", kInvalid, kSafeBrowsing);
  // From here on an action without its value is invalid; within "safebrowsing" only the bare word
  // is missing.
  add("safebrowsing autoreport", kInvalid, kSafeBrowsingAutoReport);
  add("safebrowsing autoreport on x", kInvalid, kSafeBrowsingAutoReport);
  add("safebrowsing autoreport maybe", kInvalid, kSafeBrowsingAutoReport);
  add("safebrowsing initialize", kInvalid, kSafeBrowsingInitialize);
  add("safebrowsing config", kInvalid, kSafeBrowsingConfig);
  add("safebrowsing enable", kInvalid, kSafeBrowsingEnable);
  add("safebrowsing enable yes", kInvalid, kSafeBrowsingEnable);
  add("safebrowsing loglevel", kInvalid, kSafeBrowsingLogLevel);
  add("safebrowsing loglevel loud", kInvalid, kSafeBrowsingLogLevel);
  add("safebrowsing token", kInvalid, kSafeBrowsingToken);
  add("safebrowsing override", kInvalid, kSafeBrowsingOverride);
  add("safebrowsing override maybe", kInvalid, kSafeBrowsingOverride);
  add("safebrowsing start", kInvalid, kSafeBrowsingStart);
  add("safebrowsing errors -2", kInvalid, kSafeBrowsingErrors);
  // "redirects" has no usage line of its own and is answered with that of "errors".
  add("safebrowsing redirects x", kInvalid, kSafeBrowsingErrors);
  add("safebrowsing homenetwork 1 2 x", kInvalid, kSafeBrowsingHomeNetwork);
  add("safebrowsing report -1 2 3", kInvalid, kSafeBrowsingReport);
  return rows;
}

// Used for traces only. The rows over a limit hold up to 104 words, so the text is cut at 120
// characters to keep a failure readable.
std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text.size() > 120 ? text.substr(0, 120) + "..." : text;
}

// Checks a run from either runner. The frames must be empty, which also fails when the probe was
// not read, because FramesAfterEnd then leaves its marker in the list. The error text is compared
// whole, so any additional output fails too.
void ExpectAnswered(const WrongForm& row, const EngineRun& run, const std::string& usage) {
  EXPECT_EQ(run.outcome.status, static_cast<int>(row.answer));
  EXPECT_EQ(run.outcome.out, "");
  EXPECT_EQ(run.frames, std::vector<std::string>{});
  switch (row.answer) {
    case kInvalid:
      EXPECT_EQ(run.outcome.err, "Invalid parameters: brevanto_cli " + row.line + "\n");
      break;
    case kMissing:
      EXPECT_EQ(run.outcome.err, "Missing parameters: brevanto_cli " + row.line + "\n");
      break;
    case kUnknown:
      EXPECT_EQ(run.outcome.err, usage);
      break;
  }
}

// Every row goes through the client's entry in this process, one after the other, so a run
// that left something behind would show in the rows after it.
TEST(CliWrongFormsTest, AreAnsweredBeforeAnythingIsSent) {
  const std::string usage = UsageText();
  for (const WrongForm& row : WrongForms()) {
    SCOPED_TRACE(Joined(row.words));
    ExpectAnswered(row, RunInProcessAgainstEngine(row.words), usage);
  }
}

// The program itself answers the same way and exits with the status: the first row of each
// answer (an invalid form both before and after the client handle exists) and the first over
// a list's limit.
TEST(CliWrongFormsTest, TheProgramAnswersTheSame) {
  std::vector<WrongForm> rows;
  std::set<std::pair<int, bool>> kinds;
  bool over_limit = false;
  for (const WrongForm& row : WrongForms()) {
    // A kind is the answer together with whether the address line is quoted. That makes two kinds
    // of invalid form and one each of missing and unknown.
    const bool first_kind = kinds.insert({row.answer, row.line == usage::kAddressOptions}).second;
    // The limit on words picks out the long lists: the shortest, "ports" with 21 numbers, has 22
    // words. The "dns" row has just 5 and is not meant by this test.
    const bool first_over_limit = !over_limit && row.words.size() > 20;
    if (first_kind || first_over_limit) rows.push_back(row);
    over_limit = over_limit || first_over_limit;
  }
  // Four kinds and one row over a limit. The count also catches a reordering in which a long row
  // comes first of its kind and serves for both.
  ASSERT_EQ(rows.size(), 5u);
  const std::string usage = UsageText();
  const std::vector<EngineRun> runs =
      RunEach(rows, [](const WrongForm& row) { return RunAgainstEngine(row.words, {}, 0); });
  // The assertions stay on this thread, and RunEach keeps the row order, so rows and runs pair up
  // by index.
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(Joined(rows[i].words));
    ExpectAnswered(rows[i], runs[i], usage);
  }
}

// Each usage line and limit message of the program is what some wrong form earns.
TEST(CliWrongFormsTest, EveryUsageLineIsQuoted) {
  // Rows with an unknown action add an empty string to the set, which does no harm, as the set is
  // only searched for the program's own lines.
  std::set<std::string> quoted;
  for (const WrongForm& row : WrongForms()) quoted.insert(row.line);
  for (const char* line : usage::kAllLines) EXPECT_EQ(quoted.count(line), 1u) << line;
  // The capacities follow the order of kAllLimitMessages. The assertion below catches a different
  // number of entries but not a different order; that shows as a filled message that no row
  // quotes.
  const int capacities[] = {20, 20, 100, 64, 64, 3, 100, 100};
  static_assert(std::size(capacities) == std::size(usage::kAllLimitMessages));
  for (size_t i = 0; i < std::size(capacities); ++i) {
    EXPECT_EQ(quoted.count(Filled(usage::kAllLimitMessages[i], capacities[i])), 1u)
        << usage::kAllLimitMessages[i];
  }
}

// The usage text when it is asked for, on standard output. "-h" and "--help" as the first
// word, and no word at all, make no client handle, so nothing connects to the engine.
TEST(CliWrongFormsTest, UsageOnRequest) {
  struct Row {
    std::vector<std::string> args;  // the whole command line after the program
    bool connects;                  // a handle exists, so the client may connect
  };
  // A placeholder, because the real port is known only once the row's engine exists; it is
  // replaced in a copy of the words just before the run.
  const std::string port = "<port>";  // each row's own engine
  const std::vector<Row> rows = {
      {{}, false},
      {{"-h", "-p", port, "state"}, false},
      {{"--help", "-p", port}, false},
      {{"-p", port, "help"}, true},
      {{"-p", port, "help", "me"}, true},
      {{"-p", port, "-s", "-t"}, true},
      {{"-p", port, "-x"}, true},
      {{"-i", "127.0.0.1", "-p", port}, true},
  };
  const std::string usage = UsageText();
  for (const Row& row : rows) {
    SCOPED_TRACE(Joined(row.args));
    // A new engine for every row starts the count of accepted connections afresh, which the check
    // at the end relies on.
    FakeEngine engine;
    std::vector<std::string> args = row.args;
    for (std::string& arg : args) {
      if (arg == port) arg = std::to_string(engine.port());
    }
    const CliOutcome outcome = RunCli(args);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, usage);
    EXPECT_EQ(outcome.err, "");
    // Nothing but the application name, if the client connected at all.
    EXPECT_EQ(FramesAfterEnd(engine), std::vector<std::string>{});
    // The probe of FramesAfterEnd is itself one connection, so exactly one means the client made
    // none. Rows that may connect are not counted, since a client can end before its connection is
    // made.
    if (!row.connects) {
      EXPECT_EQ(engine.Accepted(), 1) << "no client handle, only the probe";
    }
  }
}

}  // namespace
}  // namespace brevanto_test
