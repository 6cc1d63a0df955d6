/*
 * Keeps the usage texts and the limit messages in two macro lists that are expanded twice: once
 * into named string constants, once into arrays over those same constants. An entry added to a
 * list therefore reaches both the code that quotes it by name and the code that walks the whole
 * table, with no second place to edit. The functions declared at the end take such a text and give
 * back the action's answer code. Usage lines are plain text without a line end, whereas limit
 * messages are printf formats that carry their own, so the two kinds are kept in separate lists
 * and arrays and are not interchangeable.
 */
#ifndef SDKCLI_USAGE_LINES_H_
#define SDKCLI_USAGE_LINES_H_

// The short usage lines that the error lines of the actions quote ("Invalid parameters: " or
// "Missing parameters: ", the program name, a blank and the line), and the limit messages that
// stand in their place when a list has more words than it holds. One table, so that the tests
// can check every line against the command lines that earn it.

#include <cstddef>

// X(constant name, text)
#define SDKCLI_USAGE_LINES(X)                                                                   \
  X(kAddressOptions, "[-i ip] [-p port]")                                                       \
  X(kState, "state")                                                                            \
  X(kVersion, "version")                                                                        \
  X(kActivationCode, "activationcode")                                                          \
  X(kLogout, "logout")                                                                          \
  X(kLogin, "login [<username> [password]]")                                                    \
  X(kLoginOAuth, "login oauth [access token]")                                                  \
  X(kRefreshOAuth, "refresh oauth [access token]")                                              \
  X(kRefreshServers, "refresh servers")                                                         \
  X(kConnect, "connect [ closest | public | private | p2p | <country> [<city> [<number>]] | "   \
              "last | <tag> ]")                                                                 \
  X(kConnectMethod, "connectmethod < closest | public | private | p2p | <country> [<city> "     \
                    "[<number>]] | <tag> >")                                                    \
  X(kDisconnect, "disconnect [extended reason]")                                                \
  X(kDirectory, "directory [directory server domain]")                                          \
  X(kGateway, "gateway [directory gateway uri]")                                                \
  X(kHeaderCompression, "headercompression <on|off>")                                           \
  X(kEncryption, "encryption <on|off>")                                                         \
  X(kJumbo, "jumbo <on|off>")                                                                   \
  X(kPacketAggregation, "packetaggr <on|off>")                                                  \
  X(kStartupConnect, "startupconnect <on|off>")                                                 \
  X(kLocalProxy, "localproxy <on|off>")                                                         \
  X(kRoute, "route default <on|off>")                                                           \
  X(kEsni, "esni <on|off>")                                                                     \
  X(kMode, "mode <redundant|speed|streaming>")                                                  \
  X(kTransport, "transport <auto|tcp|tcp-multi|udp|https>")                                     \
  X(kTcpCca, "tcp-cca <auto|system|bbr|bbr1|bbr2|bbr3|cubic|htcp|hybla|illinois|reno|vegas|"    \
             "westwood>")                                                                       \
  X(kMaxRedundant, "maxredundant <number of conns>")                                            \
  X(kOverflow, "overflow <speed in mbps>")                                                      \
  X(kPriorityOverflow, "priorityoverflow <speed in mbps>")                                      \
  X(kConnectRetry, "connectretry <time in seconds>")                                            \
  X(kTransportRetry, "transportretry <time in seconds>")                                        \
  X(kTransportRotation, "transportrotation <age in minutes, 0 disables>")                       \
  X(kTargetConnections, "targetconnections <number upload connections> <number download "       \
                        "connections>")                                                         \
  X(kPrivacy, "privacy <advancedIspStats|appAnalytics|requestToDisableDoH>")                    \
  X(kPrivacyDoH, "privacy requestToDisableDoH <on|off>")                                        \
  X(kPrivacyIspStats, "privacy advancedIspStats <on|off>")                                      \
  X(kPrivacyAnalytics, "privacy appAnalytics <on|off>")                                         \
  X(kShow, "show < servers | settings | privacy | adapters | currentserver | user | directory " \
           "| connectmethod | streamingbypass | disconnect | streaming | speedtest | "           \
           "logsettings | dscp | fixeddelay | trafficrules | pep | systemdata >")               \
  X(kStats, "stats [historic [max-seconds] [<wantedGuid> ...]] | [[durationSeconds] "           \
            "[networksharing] [current|day|week|month|total|<periodHours>] ... [<tunnel-guid> " \
            "...]] | [streaming] | [session [current|day|week|month|total|<periodHours>]]")     \
  X(kDaemon, "daemon exit")                                                                     \
  X(kCaptivePortal, "captiveportal check|login")                                                \
  X(kCaptivePortalCheck, "captiveportal check")                                                 \
  X(kCaptivePortalLogin, "captiveportal login <on|off> <adapter id>")                           \
  X(kLog, "log <erase|daemon>")                                                                 \
  X(kLogReport, "log report <email> <message> <filepath>")                                      \
  X(kLogDaemon, "log daemon <file size> <files per daemon> <total files> "                      \
                "<verbose|info|warn|error>")                                                    \
  X(kFirewall, "firewall <mode|domains|ipv4|ipv6|ports>")                                       \
  X(kFirewallMode, "firewall mode <off|allowlist|denylist>")                                    \
  X(kFirewallDomains, "firewall domains <add|rem|set> <domain> ...")                            \
  X(kFirewallIPv4, "firewall ipv4 <add|rem|set> <ip address> ...")                              \
  X(kFirewallIPv6, "firewall ipv6 <add|rem|set> <ip address> ...")                              \
  X(kFirewallPorts, "firewall ports <add|rem|set> [port[-portRangeEnd]/proto] ...")             \
  X(kFirewallPortsSet, "firewall ports set [port[-portRangeEnd]/proto] ...")                    \
  X(kFirewallPortsAdd, "firewall ports add [port[-portRangeEnd]/proto] ...")                    \
  X(kFirewallPortsRem, "firewall ports rem [port[-portRangeEnd]/proto] ...")                    \
  X(kStreaming, "streaming <domains|ipv4|ipv6|ports>")                                          \
  X(kStreamingDomains, "streaming domains <add|rem|set> <domain> ...")                          \
  X(kStreamingIPv4, "streaming ipv4 <add|rem|set> <ip address> ...")                            \
  X(kStreamingIPv6, "streaming ipv6 <add|rem|set> <ip address> ...")                            \
  X(kStreamingPorts, "streaming ports <add|rem|set> [port[-portRangeEnd]/proto] ...")           \
  X(kStreamingPortsSet, "streaming ports set [port[-portRangeEnd]/proto] ...")                  \
  X(kStreamingPortsAdd, "streaming ports add [port[-portRangeEnd]/proto] ...")                  \
  X(kStreamingPortsRem, "streaming ports rem [port[-portRangeEnd]/proto] ...")                  \
  X(kBypass, "streamingbypass <domains|ipv4|ipv6|ports|service>")                               \
  X(kBypassDomains, "streamingbypass domains <add|rem|set> [<domain> ...]")                     \
  X(kBypassIPv4, "streamingbypass ipv4 <add|rem|set> <ip address> ...")                         \
  X(kBypassIPv6, "streamingbypass ipv6 <add|rem|set> <ip address> ...")                         \
  X(kBypassPorts, "streamingbypass ports <add|rem|set> <port[-portRangeEnd]/proto> ...")        \
  X(kBypassPortsSet, "streamingbypass ports set <port[-portRangeEnd]/proto> ...")               \
  X(kBypassPortsAdd, "streamingbypass ports add <port[-portRangeEnd]/proto> ...")               \
  X(kBypassPortsRem, "streamingbypass ports rem <port[-portRangeEnd]/proto> ...")               \
  X(kBypassService, "streamingbypass service <enable|disable|service name> [<on|off>]")         \
  X(kFixedDelay, "fixeddelay <domains|ips|ports|delay in ms>")                                  \
  X(kFixedDelayDomains, "fixeddelay domains <add|rem|set> <domain> ...")                        \
  X(kFixedDelayIps, "fixeddelay ips <add|rem|set> <ip address> ...")                            \
  X(kFixedDelayPorts, "fixeddelay ports <add|rem|set> [port[-portRangeEnd]/proto] ...")         \
  X(kResidentialProxy, "residentialproxy <on|off>")                                             \
  X(kResidentialProxyPorts, "residentialproxy ports <add|rem|set> [port[-portRangeEnd]/proto] " \
                            "...")                                                              \
  X(kForwardPorts, "ports [[HOST_IP:]HOST_PORT[/PROTOCOL]] ...")                                \
  X(kSubnets, "subnets [subnet/length] ...")                                                    \
  X(kDscpQueues, "dscp queues <add|rem|set> ...")                                               \
  X(kDscpQueuesAdd, "dscp queues add [<dscp value 0-63> [priority] <on|off|auto> "              \
                    "[replication] <on|off|auto> [retransmissions] <0-255>] ...")               \
  X(kDscpQueuesSet, "dscp queues set [<dscp value 0-63> [priority] <on|off|auto> "              \
                    "[replication] <on|off|auto> [retransmissions] <0-255>] ...")               \
  X(kDscpQueuesRem, "dscp queues rem [dscp value 0-63] ...")                                    \
  X(kDscpMonitor, "dscp monitor <dscp value 0-63> ...")                                         \
  X(kAdapter, "adapter <datalimit|priority|ratelimit|overlimitratelimit|encryption|resetusage|" \
              "remove|directionalmode>")                                                        \
  X(kAdapterPriority, "adapter priority <adapter id> <automatic|always|secondary|backup|"       \
                      "never>")                                                                 \
  X(kAdapterRateLimit, "adapter ratelimit <adapter id> <download speed in bits per "            \
                       "second|unlimited> <upload speed in bits per second|unlimited>")         \
  X(kAdapterOverlimit, "adapter overlimitratelimit <adapter id> <speed in bits per second|0 "   \
                       "to stop using>")                                                        \
  X(kAdapterEncryption, "adapter encryption <adapter id> <on|off>")                             \
  X(kAdapterDataLimit, "adapter datalimit <monthly|daily|dailyboost>")                          \
  X(kAdapterMonthly, "adapter datalimit monthly <adapter id> <data usage in bytes|unlimited> "  \
                     "<day of the month to reset on|0 for last 30 days>")                       \
  X(kAdapterDaily, "adapter datalimit daily <adapter id> <data usage in bytes|unlimited>")      \
  X(kAdapterDailyBoost, "adapter datalimit dailyboost <adapter id> <additional bytes>")         \
  X(kAdapterResetUsage, "adapter resetusage <adapter id>")                                      \
  X(kAdapterRemove, "adapter remove <adapter id>")                                              \
  X(kAdapterDirectional, "adapter directionalmode <adapter id> <upload mode (on | backup_off | " \
                         "strict_off)> <download mode (on | backup_off | strict_off)>")         \
  X(kSharing, "networksharing <availableshares|connect|discovery|peer|set|settings|"            \
              "startdiscovery>")                                                                \
  X(kSharingPeer, "networksharing peer <allow|reject|request|unpair> <peer uuid>")              \
  X(kSharingConnect, "networksharing connect <peer connect code>")                              \
  X(kSharingReconnect, "networksharing reconnect <peer uuid>")                                  \
  X(kSharingSet, "networksharing set <alwaysOnDiscovery|autoPairBehavior|client|displayname|"   \
                 "host|hostTunnelRateLimit|pairRequestBehavior|peer>")                          \
  X(kSharingSetRole, "networksharing set <host|client> <on|off>")                               \
  X(kSharingSetName, "networksharing set displayname <new name>")                               \
  X(kSharingSetRateLimit, "networksharing set hostTunnelRateLimit <rate limit in bits per "     \
                          "second>")                                                            \
  X(kSharingSetPairRequest, "networksharing set pairRequestBehavior <ask|accept|reject>")       \
  X(kSharingSetPeer, "networksharing set peer <autoreconnect|allowhost|allowclient> <peer "     \
                     "uuid> <on|off>")                                                          \
  X(kSharingSetAutoPair, "networksharing set autoPairBehavior <manual|auto_user|"               \
                         "auto_user_team>")                                                     \
  X(kSharingSetDiscovery, "networksharing set alwaysOnDiscovery <on|off>")                      \
  X(kSafeBrowsing, "safebrowsing <autoreport|initialize|config|enable|errors|stats|redirects|"  \
                   "loglevel|token|homenetwork|override|report|settings|start|stop>")           \
  X(kSafeBrowsingAutoReport, "safebrowsing autoreport <on|off> [min interval in seconds]")      \
  X(kSafeBrowsingInitialize, "safebrowsing initialize <string>")                                \
  X(kSafeBrowsingConfig, "safebrowsing config <string>")                                        \
  X(kSafeBrowsingEnable, "safebrowsing enable <on|off>")                                        \
  X(kSafeBrowsingLogLevel, "safebrowsing loglevel <trace|debug|info|warning|error>")            \
  X(kSafeBrowsingToken, "safebrowsing token <string>")                                          \
  X(kSafeBrowsingOverride, "safebrowsing override <none|unsafe|safe>")                          \
  X(kSafeBrowsingStart, "safebrowsing start <string>")                                          \
  X(kSafeBrowsingErrors, "safebrowsing errors [duration in seconds]")                           \
  X(kSafeBrowsingHomeNetwork, "safebrowsing homenetwork [retries delay timeout]")               \
  X(kSafeBrowsingReport, "safebrowsing report [retries delay timeout]")

// X(constant name, format with one %d for the capacity; the text ends with its own line end)
#define SDKCLI_LIMIT_MESSAGES(X)                             \
  X(kForwardPortsLimit, "only %d ports may be requested\n")  \
  X(kSubnetsLimit, "only %d subnets may be declared\n")      \
  X(kPortRulesLimit, "only %d ports may be requested\n")     \
  X(kDscpValuesLimit, "only %d dscp values may be requested\n") \
  X(kDscpQueuesLimit, "only %d queues may be requested\n")   \
  X(kDnsLimit, "only %d dns servers may be requested\n")     \
  X(kDomainsLimit, "only %d domains may be requested\n")     \
  X(kAddressesLimit, "only %d addresses may be requested\n")

namespace usage {

// Turns one entry into one definition: X(kState, "state") becomes inline constexpr char kState[] =
// "state";. Entries split over several source lines work because adjacent string literals are
// joined into one, so the blank between two words must stand inside one of the pieces. `inline`
// lets the header be included in many source files while each name stays a single object with one
// address throughout the program. The semicolon belongs to the macro, since the lists put nothing
// between their entries.
#define SDKCLI_USAGE_CONSTANT(name, text) inline constexpr char name[] = text;
// Both lists are expanded into the same namespace, so a constant name must be unique across the
// two of them; a name used twice is a redefinition and does not compile. The texts may repeat:
// kForwardPortsLimit and kPortRulesLimit have the same wording under different names. The
// constants have to be defined before the arrays below, whose initialisers consist of just these
// names. The helper macro is undefined right after use so that it does not leak into the files
// that include this header.
SDKCLI_USAGE_LINES(SDKCLI_USAGE_CONSTANT)
SDKCLI_LIMIT_MESSAGES(SDKCLI_USAGE_CONSTANT)
#undef SDKCLI_USAGE_CONSTANT

#define SDKCLI_USAGE_ENTRY(name, text) name,
inline constexpr const char* kAllLines[] = {SDKCLI_USAGE_LINES(SDKCLI_USAGE_ENTRY)};
// Holds pointers to the constants above in the order of the list, so its length follows the list
// by itself; the comma after the last entry is allowed in an initialiser. Each element is a format
// that needs exactly one int argument: kDnsLimit filled with 4 gives "only 4 dns servers may be
// requested" and a line end. A new limit message must keep to that one %d, as tooManyWords has
// only the capacity to fill in. Because two entries share their wording, a text found here does
// not identify a single constant.
inline constexpr const char* kAllLimitMessages[] = {SDKCLI_LIMIT_MESSAGES(SDKCLI_USAGE_ENTRY)};
#undef SDKCLI_USAGE_ENTRY

}  // namespace usage

// "Invalid parameters: <program> <line>" on standard error; returns 2.
int invalidParameters(const char* line);
// "Missing parameters: <program> <line>" on standard error; returns 3.
int missingParameters(const char* line);
// The limit message filled with `capacity` as the line of an invalid-parameters answer; 2.
int tooManyWords(const char* format, int capacity);

#endif  // SDKCLI_USAGE_LINES_H_
