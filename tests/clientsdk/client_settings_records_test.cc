// Decoders of the engine's connection settings and traffic filters, and their small records.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "clientsdk/client_payload.h"
#include "clientsdk/client_record_json.h"
#include "clientsdk/records/connection_settings.h"
#include "clientsdk/records/traffic_filters.h"
#include "clientsdk/records/websocket_message_handler.h"

namespace brevanto::client {
namespace {

using brevanto_test::ClientPayload;
using brevanto_test::RecordJson;
using brevanto_test::RecordPorts;

// Comparing with Settings{} shows that the decoder adds nothing of its own, but it would still
// pass if a default itself changed. The separate checks pin the defaults: five flags start as
// true, the limits as 0 and the modes as streaming and auto_.
TEST(ClientSettingsRecordsTest, EmptySettingsPayloadGivesDefaults) {
  const Settings settings = Settings::fromJson(ClientPayload("{}"));
  EXPECT_EQ(settings, Settings{});
  EXPECT_TRUE(settings.encrypted);
  EXPECT_TRUE(settings.jumboPackets);
  EXPECT_TRUE(settings.allowChaChaEncryption);
  EXPECT_TRUE(settings.startUpConnect);
  EXPECT_TRUE(settings.headerCompression);
  EXPECT_FALSE(settings.enableAutomaticPriority);
  EXPECT_EQ(settings.bondingMode, BondingMode::streaming);
  EXPECT_EQ(settings.transportMode, TransportMode::auto_);
  EXPECT_EQ(settings.tcpCca, TcpCca::auto_);
  EXPECT_EQ(settings.overflowThreshold, 0);
  EXPECT_EQ(settings.priorityOverflowThreshold, 0);
  EXPECT_EQ(settings.ulpReportIntervalSeconds, 0u);
  EXPECT_EQ(settings.maximumConnectRetry, 0u);
  EXPECT_EQ(settings.maximumTransportRetry, 0u);
  EXPECT_EQ(settings.fixedDelay, 0);
  EXPECT_TRUE(settings.excludedIPRanges.empty());
  EXPECT_TRUE(settings.forwardedPorts.empty());
  EXPECT_TRUE(settings.downstreamSubnets.empty());
  // The extra parentheses are needed because the comma between the map's template arguments would
  // otherwise split the macro's arguments.
  EXPECT_EQ(settings.encryptedPerConnection, (std::map<std::string, bool>()));
}

TEST(ClientSettingsRecordsTest, SettingsMembers) {
  // Flags are set to the opposite of their defaults and numbers to something other than 0, so a
  // key that is not read leaves a visible difference. Several keys do not resemble their fields,
  // and they have to be spelled exactly as here, "treshold" included, or the field stays at its
  // default.
  const Settings settings = Settings::fromJson(ClientPayload(R"({
      "encrypted": false, "jumbo_packets": false, "connection_secondary_speed_activation": 5000000,
      "connection_priority_overflow_treshold": -7, "allow_chacha_encryption": false, "startup_connect": false,
      "header_compress": false, "language": "de", "enable_automatic_priority": true,
      "ulp_report_interval_seconds": 4294967295, "maximum_connect_retry": 3, "maximum_transport_retry": 4,
      "fixed_delay": 250, "downstream_subnets": [{"prefix_length": 24, "address": "10.202.0.1"}],
      "transport_mode": "https", "tcp_cca": "bbr2", "algorithm": "SP"})"));
  EXPECT_FALSE(settings.encrypted);
  EXPECT_FALSE(settings.jumboPackets);
  // Comes from "connection_secondary_speed_activation", while the next threshold has a key of its
  // own; the two different values show that they are not mixed up.
  EXPECT_EQ(settings.overflowThreshold, 5000000);
  // A negative threshold is passed through as it is, without being clamped to 0.
  EXPECT_EQ(settings.priorityOverflowThreshold, -7);
  EXPECT_FALSE(settings.allowChaChaEncryption);
  EXPECT_FALSE(settings.startUpConnect);
  EXPECT_FALSE(settings.headerCompression);
  EXPECT_EQ(settings.language, "de");
  EXPECT_TRUE(settings.enableAutomaticPriority);
  // This is the largest unsigned 32-bit value. Reading it as a signed 32-bit number would lose it.
  EXPECT_EQ(settings.ulpReportIntervalSeconds, 4294967295u);
  EXPECT_EQ(settings.maximumConnectRetry, 3u);
  EXPECT_EQ(settings.maximumTransportRetry, 4u);
  EXPECT_EQ(settings.fixedDelay, 250);
  EXPECT_EQ(settings.downstreamSubnets, (std::vector<Subnet>{{24, "10.202.0.1"}}));
  EXPECT_EQ(settings.transportMode, TransportMode::https);
  EXPECT_EQ(settings.tcpCca, TcpCca::bbr2);
  // "SP" differs from streaming, the default, so this check proves that the algorithm text was
  // read.
  EXPECT_EQ(settings.bondingMode, BondingMode::speed);
}

TEST(ClientSettingsRecordsTest, SettingsEnumerationTexts) {
  struct Case {
    const char* payload;
    BondingMode bonding;
    TransportMode transport;
    TcpCca cca;
  };
  // Each row sets one key, and the other two columns confirm that the remaining modes keep their
  // defaults. Matching is by exact case, so "rd", "TCP" and "BBR" fall back. The text need not
  // resemble the enumerator: "RD" stands for redundant and "tcp-multi" for multitcp.
  const std::vector<Case> cases = {
      {R"({"algorithm": "RD"})", BondingMode::redundant, TransportMode::auto_, TcpCca::auto_},
      {R"({"algorithm": "STR"})", BondingMode::streaming, TransportMode::auto_, TcpCca::auto_},
      {R"({"algorithm": "rd"})", BondingMode::streaming, TransportMode::auto_, TcpCca::auto_},
      {R"({"algorithm": 1})", BondingMode::streaming, TransportMode::auto_, TcpCca::auto_},
      {R"({"transport_mode": "tcp-multi"})", BondingMode::streaming, TransportMode::multitcp, TcpCca::auto_},
      {R"({"transport_mode": "TCP"})", BondingMode::streaming, TransportMode::auto_, TcpCca::auto_},
      {R"({"tcp_cca": "BBR"})", BondingMode::streaming, TransportMode::auto_, TcpCca::auto_},
      {R"({"tcp_cca": "westwood"})", BondingMode::streaming, TransportMode::auto_, TcpCca::westwood},
  };
  for (const Case& c : cases) {
    const Settings settings = Settings::fromJson(ClientPayload(c.payload));
    EXPECT_EQ(settings.bondingMode, c.bonding) << c.payload;
    EXPECT_EQ(settings.transportMode, c.transport) << c.payload;
    EXPECT_EQ(settings.tcpCca, c.cca) << c.payload;
  }
}

TEST(ClientSettingsRecordsTest, EncryptionPerConnection) {
  using Choices = std::map<std::string, bool>;
  struct Case {
    const char* payload;
    Choices choices;
  };
  // The choices count only when "perconn_encryption" is a number above 0. The rows with 1 and 2
  // keep them; 0, -1, true and a missing key leave the map empty. The choices themselves are taken
  // whole or not at all: in {"a": true, "b": 1} the 1 is not a boolean, so "a" is dropped too.
  const std::vector<Case> cases = {
      {R"({"perconn_encryption": 1, "perconn_encryption_settings": {"guid-a": false}})", {{"guid-a", false}}},
      {R"({"perconn_encryption": 2, "perconn_encryption_settings": {"a": true, "b": false}})",
       {{"a", true}, {"b", false}}},
      {R"({"perconn_encryption": 0, "perconn_encryption_settings": {"guid-a": false}})", {}},
      {R"({"perconn_encryption": -1, "perconn_encryption_settings": {"guid-a": false}})", {}},
      {R"({"perconn_encryption": true, "perconn_encryption_settings": {"guid-a": false}})", {}},
      {R"({"perconn_encryption_settings": {"guid-a": false}})", {}},
      {R"({"perconn_encryption": 1, "perconn_encryption_settings": {"a": true, "b": 1}})", {}},
      {R"({"perconn_encryption": 1, "perconn_encryption_settings": [true]})", {}},
      {R"({"perconn_encryption": 1})", {}},
  };
  // An empty map is the result both for a switched-off setting and for unusable choices, so a
  // caller cannot tell these apart from this field.
  for (const Case& c : cases) {
    EXPECT_EQ(Settings::fromJson(ClientPayload(c.payload)).encryptedPerConnection, c.choices) << c.payload;
  }
}

TEST(ClientSettingsRecordsTest, IPRangeParseAndPrint) {
  struct Case {
    const char* text;
    IPRange range;
    const char* printed;
  };
  // Text with exactly one "/" is split into address and prefix. With no slash, or with more than
  // one, the whole text becomes the address and the prefix is 32, which is why "1/2/3" prints as
  // "1/2/3/32". A prefix that does not parse or overflows becomes 0. Neither half is checked for
  // meaning: an empty address and a prefix of -1 are kept.
  const std::vector<Case> cases = {
      {"10.0.0.0/8", {"10.0.0.0", 8}, "10.0.0.0/8"},
      {"192.168.1.1", {"192.168.1.1", 32}, "192.168.1.1/32"},
      {"1/2/3", {"1/2/3", 32}, "1/2/3/32"},
      {"fd00::/x", {"fd00::", 0}, "fd00::/0"},
      {"fd00::/64", {"fd00::", 64}, "fd00::/64"},
      {"10.0.0.0/", {"10.0.0.0", 0}, "10.0.0.0/0"},
      {"/8", {"", 8}, "/8"},
      {"10.0.0.0/+16", {"10.0.0.0", 16}, "10.0.0.0/16"},
      {"10.0.0.0/-1", {"10.0.0.0", -1}, "10.0.0.0/-1"},
      {"10.0.0.0/99999999999999999999", {"10.0.0.0", 0}, "10.0.0.0/0"},
      {"", {"", 32}, "/32"},
  };
  for (const Case& c : cases) {
    const IPRange range = IPRange::fromRange(c.text);
    EXPECT_EQ(range, c.range) << c.text;
    EXPECT_EQ(range.toString(), c.printed) << c.text;
  }
  // The settings use the same parsing for their list, so odd elements such as "1/2/3" are kept as
  // ranges and do not cause an error.
  const Settings settings = Settings::fromJson(
      ClientPayload(R"({"custom_exclude_ip_ranges": ["10.0.0.0/8", "192.168.1.1", "1/2/3", "fd00::/x"]})"));
  EXPECT_EQ(settings.excludedIPRanges,
            (std::vector<IPRange>{{"10.0.0.0", 8}, {"192.168.1.1", 32}, {"1/2/3", 32}, {"fd00::", 0}}));
  // An element that is not text is a different matter from text that parses badly: the 5 empties
  // the list, including the valid range before it.
  EXPECT_TRUE(
      Settings::fromJson(ClientPayload(R"({"custom_exclude_ip_ranges": ["10.0.0.0/8", 5]})")).excludedIPRanges.empty());
}

TEST(ClientSettingsRecordsTest, ForwardedPortsTakeTheExactProtocolRule) {
  // A missing protocol means tcp, and so does the exact text "tcp". Any other value that is
  // present gives udp: "TCP", 7, null and "sctp" all end there. The bare 5 is skipped without
  // harming its neighbours, so eight elements give seven ports, and the object without a port
  // number is kept with port 0.
  const Settings settings = Settings::fromJson(ClientPayload(R"({"forward_ports": [
      {"port": 80}, {"port": 443, "proto": "TCP"}, 5, {"proto": 7}, {"port": 53, "proto": "tcp"},
      {"port": 54, "proto": null}, {"port": 55, "proto": "udp"}, {"port": 56, "proto": "sctp"}]})"));
  EXPECT_EQ(settings.forwardedPorts, (std::vector<ForwardedPort>{{PortProtocol::tcp, 80},
                                                                 {PortProtocol::udp, 443},
                                                                 {PortProtocol::udp, 0},
                                                                 {PortProtocol::tcp, 53},
                                                                 {PortProtocol::udp, 54},
                                                                 {PortProtocol::udp, 55},
                                                                 {PortProtocol::udp, 56}}));
  // Order counts for equality.
  Settings reordered = settings;
  // The first two entries differ in protocol and number. Swapping two equal entries would leave
  // the lists equal and prove nothing.
  std::swap(reordered.forwardedPorts[0], reordered.forwardedPorts[1]);
  EXPECT_NE(reordered, settings);
  // A single object in place of the list is not treated as a list of one; the result is empty.
  EXPECT_EQ(Settings::fromJson(ClientPayload(R"({"forward_ports": {"port": 80}})")).forwardedPorts,
            std::vector<ForwardedPort>());
}

TEST(ClientSettingsRecordsTest, SubnetsOfTheSettings) {
  // The prefix length has to fit into 0 to 255. 300 becomes 0 and does not wrap round to 44, and
  // the address is still read.
  EXPECT_EQ(Subnet::fromJson(ClientPayload(R"({"prefix_length": 300, "address": "10.202.0.1"})")),
            (Subnet{0, "10.202.0.1"}));
  // 255 is kept although no IP prefix is that long, since the limit is the size of the number and
  // not the address family. The address that is not text becomes empty.
  EXPECT_EQ(Subnet::fromJson(ClientPayload(R"({"prefix_length": 255, "address": 7})")), (Subnet{255, ""}));
  // One element that is not an object drops the whole list.
  EXPECT_TRUE(Settings::fromJson(ClientPayload(R"({"downstream_subnets": [{"prefix_length": 24}, "10.0.0.0/8"]})"))
                  .downstreamSubnets.empty());
}

TEST(ClientSettingsRecordsTest, FirewallSettings) {
  // Ports follow the same exact protocol rule as the forwarded ports: no protocol gives tcp, "TCP"
  // gives udp. The element "x" is skipped and the others stay, so four elements give three ports.
  // A range end written as the text "90" counts as 0.
  const FirewallSettings settings = WebsocketMessageHandler::sharedInstance().parseFirewallSettings(ClientPayload(R"({
      "mode": "denylist", "domains": ["example.test"], "ipv4": ["192.0.2.0/24"], "ipv6": ["2001:db8::/32"],
      "ports": [{"proto": "udp", "port": 5000, "portRangeEnd": 5010}, {"port": 22}, "x",
                {"proto": "TCP", "port": 80, "portRangeEnd": "90"}]})"));
  EXPECT_EQ(settings.mode, FirewallMode::denylist);
  EXPECT_EQ(settings.domains, (std::vector<std::string>{"example.test"}));
  EXPECT_EQ(settings.ipv4, (std::vector<std::string>{"192.0.2.0/24"}));
  EXPECT_EQ(settings.ipv6, (std::vector<std::string>{"2001:db8::/32"}));
  // RecordPorts turns the decoded ports into JSON, so the expected list must spell out each
  // member, including a range end of 0.
  EXPECT_EQ(RecordPorts(settings.ports), ClientPayload(R"([{"proto": "udp", "port": 5000, "portRangeEnd": 5010},
      {"proto": "tcp", "port": 22, "portRangeEnd": 0}, {"proto": "udp", "port": 80, "portRangeEnd": 0}])"));

  // The modes are JSON source with their own quotes, so text and non-text values share the loop. A
  // mode that is not matched exactly switches the firewall mode to off; "Allowlist" with a capital
  // is such a case.
  for (const char* mode : {R"("Allowlist")", R"("")", "1", "null"}) {
    const Json::Value payload = ClientPayload(std::string(R"({"mode": )") + mode + "}");
    EXPECT_EQ(WebsocketMessageHandler::sharedInstance().parseFirewallSettings(payload).mode, FirewallMode::off) << mode;
  }
  EXPECT_EQ(RecordJson(WebsocketMessageHandler::sharedInstance().parseFirewallSettings(ClientPayload("{}"))),
            RecordJson(FirewallSettings{}));
}

TEST(ClientSettingsRecordsTest, LocalProxySettings) {
  // The local proxy reads texts more loosely than the firewall: "DenyList" and "UDP" match in
  // spite of their case. Its protocol fallback is also the other way round, since "sctp" and the
  // number 6 give tcp here, whereas an unknown protocol among the forwarded ports gives udp. In
  // the watch list the bare 7 is skipped and the items around it stay.
  const LocalProxySettings settings = LocalProxySettings::fromJson(ClientPayload(R"({
      "enabled": false, "matchMode": "DenyList", "domains": ["a.test"], "ipv4": [], "ipv6": ["::1"],
      "ports": [{"proto": "UDP", "port": 53}, {"proto": "sctp", "port": 9}, {"port": 8080, "proto": 6}],
      "watchlist_enabled": false,
      "domain_watchlist": [{"title": "Video", "watchedDomains": ["video.test"], "proxiedDomains": ["cdn.test"]},
                           7, {"title": 3, "enabled": true}]})"));
  EXPECT_FALSE(settings.enabled);
  EXPECT_EQ(settings.matchMode, ProxyMatchMode::denylist);
  EXPECT_EQ(settings.domains, (std::vector<std::string>{"a.test"}));
  EXPECT_TRUE(settings.ipv4.empty());
  EXPECT_EQ(settings.ipv6, (std::vector<std::string>{"::1"}));
  EXPECT_EQ(settings.ports, (std::vector<LocalProxyPort>{
                                {PortProtocol::udp, 53, 0}, {PortProtocol::tcp, 9, 0}, {PortProtocol::tcp, 8080, 0}}));
  EXPECT_FALSE(settings.domainWatchlistEnabled);
  // This has to be an ASSERT: the test goes on to index elements 0 and 1, which would be out of
  // bounds in a shorter list.
  ASSERT_EQ(settings.domainWatchListItems.size(), 2u);
  const LocalProxyDomainWatchListItem& video = settings.domainWatchListItems[0];
  EXPECT_EQ(video.title, "Video");
  // An item without "enabled" is off, unlike the settings record itself, whose own flag defaults
  // to true.
  EXPECT_FALSE(video.enabled);
  EXPECT_EQ(video.watchedDomains, (std::vector<std::string>{"video.test"}));
  EXPECT_EQ(video.proxiedDomains, (std::vector<std::string>{"cdn.test"}));
  // Comparing the keyed form covers the whole item at once. The title 3 is not text and becomes
  // empty, but the item is still kept with its flag.
  EXPECT_EQ(encodeKeyed(settings.domainWatchListItems[1]),
            ClientPayload(R"({"title": "", "enabled": true, "watchedDomains": [], "proxiedDomains": []})"));

  // One element that is not an object drops the whole port list.
  EXPECT_TRUE(LocalProxySettings::fromJson(ClientPayload(R"({"ports": [{"port": 53}, 5]})")).ports.empty());

  struct Case {
    const char* matchMode;
    ProxyMatchMode mode;
  };
  // Only the word denylist, in whatever case, selects the deny mode. Empty text, an unknown word
  // and a boolean all end in allowlist, which is therefore also what a misspelled mode gives.
  for (const Case& c : std::vector<Case>{{R"("denylist")", ProxyMatchMode::denylist},
                                         {R"("DENYLIST")", ProxyMatchMode::denylist},
                                         {R"("allowlist")", ProxyMatchMode::allowlist},
                                         {R"("")", ProxyMatchMode::allowlist},
                                         {R"("block")", ProxyMatchMode::allowlist},
                                         {"true", ProxyMatchMode::allowlist}}) {
    const Json::Value payload = ClientPayload(std::string(R"({"matchMode": )") + c.matchMode + "}");
    EXPECT_EQ(LocalProxySettings::fromJson(payload).matchMode, c.mode) << c.matchMode;
  }
  // Both flags default to true, which is why the large payload above sets them to false.
  const LocalProxySettings empty = LocalProxySettings::fromJson(ClientPayload("{}"));
  EXPECT_TRUE(empty.enabled);
  EXPECT_TRUE(empty.domainWatchlistEnabled);
  EXPECT_EQ(RecordJson(empty), RecordJson(LocalProxySettings{}));
}

// A port range that the senders wrote comes back whole, so a user interface that sends the
// record back does not shrink it (local proxy) or drop it (streaming).
TEST(ClientSettingsRecordsTest, PortRangesSurviveAReadModifyWrite) {
  // The list is written exactly as RecordPorts gives it back, with lower-case protocols and a
  // range end present even when it is 0. Otherwise the round trip would differ in form although no
  // port was lost.
  const Json::Value ports = ClientPayload(R"([{"proto": "udp", "port": 5000, "portRangeEnd": 5010},
                                              {"proto": "tcp", "port": 443, "portRangeEnd": 0}])");
  Json::Value payload(Json::objectValue);
  payload["ports"] = ports;

  const LocalProxySettings proxy =
      LocalProxySettings::fromJson(ClientPayload(R"({"ports": [{"proto": "tcp", "port": 10, "portRangeEnd": 20}]})"));
  EXPECT_EQ(proxy.ports, (std::vector<LocalProxyPort>{{PortProtocol::tcp, 10, 20}}));

  // The three decoders read the same "ports" key from one payload, so a range end that one of them
  // forgets shows up as a difference from the input.
  EXPECT_EQ(RecordPorts(LocalProxySettings::fromJson(payload).ports), ports);
  EXPECT_EQ(RecordPorts(StreamingSettings::fromJson(payload).ports), ports);
  EXPECT_EQ(RecordPorts(WebsocketMessageHandler::sharedInstance().parseFirewallSettings(payload).ports), ports);
}

TEST(ClientSettingsRecordsTest, StreamingSettings) {
  // The two kinds of list treat a bad element differently. The 1 among the IPv6 texts empties that
  // list, while the 12 among the ports is skipped and the two real ports remain.
  const StreamingSettings settings = StreamingSettings::fromJson(ClientPayload(R"({
      "domains": ["stream.test"], "ipv4": ["198.51.100.7"], "ipv6": ["2001:db8::7", 1],
      "ports": [{"port": 1935}, 12, {"proto": "udp", "port": 3478, "portRangeEnd": 3479}]})"));
  EXPECT_EQ(settings.domains, (std::vector<std::string>{"stream.test"}));
  EXPECT_EQ(settings.ipv4, (std::vector<std::string>{"198.51.100.7"}));
  EXPECT_TRUE(settings.ipv6.empty());
  EXPECT_EQ(RecordPorts(settings.ports), ClientPayload(R"([{"proto": "tcp", "port": 1935, "portRangeEnd": 0},
                                                           {"proto": "udp", "port": 3478, "portRangeEnd": 3479}])"));
  EXPECT_EQ(RecordJson(StreamingSettings::fromJson(ClientPayload("{}"))), RecordJson(StreamingSettings{}));
}

TEST(ClientSettingsRecordsTest, WatchListItemKeyedForm) {
  const LocalProxyDomainWatchListItem item{"Video", true, {"video.test", "tv.test"}, {"cdn.test"}};
  const Json::Value form = encodeKeyed(item);
  EXPECT_EQ(form, ClientPayload(R"({"title": "Video", "enabled": true, "watchedDomains": ["video.test", "tv.test"],
                                    "proxiedDomains": ["cdn.test"]})"));
  LocalProxyDomainWatchListItem back;
  // Decoding has to succeed before the next check makes sense, since a failed decode gives nothing
  // worth encoding again.
  ASSERT_TRUE(decodeKeyed(form, &back));
  EXPECT_EQ(encodeKeyed(back), form);

  using Kind = DecodingError::Kind;
  struct Case {
    const char* key;
    // The optional separates a removed member from one holding JSON null. The first is reported as
    // keyNotFound, the second as a type mismatch.
    std::optional<Json::Value> value;  // nothing: removed
    DecodingError expected;
  };
  // The keyed form is strict where the payload decoders fall back to defaults: one missing or
  // wrongly typed member fails the whole decode. The error names the member of the item even when
  // the fault lies deeper, so the null inside the list is reported as "proxiedDomains" without a
  // position.
  const std::vector<Case> cases = {
      {"title", std::nullopt, {Kind::keyNotFound, "title"}},
      {"enabled", Json::Value("true"), {Kind::typeMismatch, "enabled"}},
      {"watchedDomains", Json::Value("video.test"), {Kind::typeMismatch, "watchedDomains"}},
      {"proxiedDomains", std::nullopt, {Kind::keyNotFound, "proxiedDomains"}},
      {"proxiedDomains", ClientPayload(R"(["cdn.test", null])"), {Kind::typeMismatch, "proxiedDomains"}},
  };
  for (const Case& c : cases) {
    // Works on a copy, so each row spoils a form that is otherwise good and the reported key can
    // only come from that one change.
    Json::Value changed = form;
    if (c.value) {
      changed[c.key] = *c.value;
    } else {
      changed.removeMember(c.key);
    }
    DecodingError error;
    LocalProxyDomainWatchListItem decoded;
    EXPECT_FALSE(decodeKeyed(changed, &decoded, &error)) << c.key;
    EXPECT_EQ(error, c.expected) << c.key;
  }
}

}  // namespace
}  // namespace brevanto::client
