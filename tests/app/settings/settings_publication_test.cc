// The pure parts of settings publication: groups of the wrong kind, the built-in streaming
// rule check, the DNS server filter and the behaviour and routing-mode names.

#include "app/settings/settings_publication.h"

#include <gtest/gtest.h>

#include <json/reader.h>

#include <map>
#include <string>
#include <vector>

#include "app/engine/brevanto.h"
#include "networksharing/share_controller.h"
#include "proxyproto/proxy_controller.h"
#include "support/json_text.h"

namespace brevanto {
namespace {

using brevanto_test::ParseJson;

// A rule counts as built in when its "id" is a string that starts with the exact-case text
// streaming_builtin_. One such rule among others is enough, and the bare prefix with no service
// name after it counts too.
TEST(SettingsPublicationTest, BuiltinStreamingRulesAreRecognisedByTheirPrefix) {
  struct Case {
    const char* rules;
    bool builtin;
  };
  // The object rows that expect false break one condition each: the prefix sits inside the id, its
  // case differs, it stands in another member than "id", the elements are no objects or their id
  // is no string, or the rule is not wrapped in an array. JSON null and the empty array hold no
  // rule to match.
  for (const Case& c : std::vector<Case>{
           {R"([{"id":"streaming_builtin_"}])", true},
           {R"([{"id":"user_rule"},{"id":"streaming_builtin_Netflix_US"}])", true},
           {R"([{"id":"my_streaming_builtin_x"}])", false},
           {R"([{"id":"Streaming_builtin_x"}])", false},
           {R"([{"description":"streaming_builtin_x"}])", false},
           {R"(["streaming_builtin_x",{"id":["streaming_builtin_x"]},{"id":7}])", false},
           {R"({"id":"streaming_builtin_x"})", false},
           {"null", false},
           {"[]", false},
       }) {
    EXPECT_EQ(HasBuiltinStreamingRules(ParseJson(c.rules)), c.builtin) << c.rules;
  }
}

// The defaults are decided for the whole rule set and not per service. A stored rule for Tv alone
// keeps the missing Video One rule from being added, and so does a built-in rule for a service
// that is not in the map, such as streaming_builtin_gone.
TEST(SettingsPublicationTest, DefaultStreamingRulesAreAddedOnce) {
  // The number of added rules follows the services and not their domains: two services with three
  // domains in total give 2.
  const std::map<std::string, std::vector<std::string>> services = {
      {"Video One", {"video.example"}}, {"Tv", {"tv.example", "cdn.tv.example"}}};
  struct Case {
    const char* stored;
    size_t added;
  };
  for (const Case& c : std::vector<Case>{{"null", 2},
                                         {R"([{"id":"user_rule"},{"id":"x_streaming_builtin_y"}])", 2},
                                         {R"([{"id":"streaming_builtin_Tv"}])", 0},
                                         {R"([{"id":"streaming_builtin_gone"}])", 0}}) {
    const Json::Value added = DefaultStreamingRulesToAdd(ParseJson(c.stored), services);
    // The result has to be an array even where no rule is added, so a null result would fail the
    // rows that expect 0.
    ASSERT_TRUE(added.isArray()) << c.stored;
    EXPECT_EQ(added.size(), c.added) << c.stored;
    // Once merged, the added rules stop a second round.
    if (c.added) {
      EXPECT_TRUE(HasBuiltinStreamingRules(added)) << c.stored;
    }
  }
  EXPECT_TRUE(DefaultStreamingRulesToAdd(ParseJson("null"), {}).empty()) << "no services, nothing to add";
}

// A group that is not a JSON object is replaced instead of extended. jsoncpp refuses access by
// member name on arrays, texts and bools, so the kind has to be checked before a member is set.
TEST(SettingsPublicationTest, GroupsOfTheWrongKindCountAsNull) {
  struct Case {
    const char* group;
    const char* with_member;  // the group with "k": 1 added
  };
  // The first two rows are proper objects: an unrelated member survives and an old "k" is
  // overwritten. The others start from nothing and end as an object that holds just "k".
  for (const Case& c : std::vector<Case>{{R"({"a":2})", R"({"a":2,"k":1})"},
                                         {R"({"k":"old"})", R"({"k":1})"},
                                         {"null", R"({"k":1})"},
                                         {"[1,2]", R"({"k":1})"},
                                         {"\"text\"", R"({"k":1})"},
                                         {"false", R"({"k":1})"}}) {
    const Json::Value group = ParseJson(c.group);
    // jsoncpp values of different types are unequal, so [1,2] has to come out as null here; an
    // empty object or array would fail.
    EXPECT_EQ(GroupObject(group), group.isObject() ? group : Json::Value()) << c.group;
    EXPECT_EQ(WithMember(group, "k", 1), ParseJson(c.with_member)) << c.group;
  }
}

// Rule sets that are no array, and elements that are no objects, leave the group as it was. The
// last rule set has a known id but a condition that is no object, so its list is published as
// null.
TEST(SettingsPublicationTest, OverlayIgnoresRulesOfOtherShapes) {
  const Json::Value group = ParseJson(R"({"mode":"allow"})");
  for (const char* rules : {"null", "{}", "[null,1,[],\"x\"]", R"([{"id":"firewall_api_ports","conditions":[7]}])"}) {
    Json::Value expected = group;
    // The last text is the one that parses to an array of length 1: "null" and "{}" are no arrays
    // and the third text has four elements. Just there the expected group gains a null "ports".
    if (ParseJson(rules).isArray() && ParseJson(rules).size() == 1) expected["ports"] = Json::Value();
    EXPECT_EQ(OverlayFirewallLists(group, ParseJson(rules)), expected) << rules;
  }
  // A group of the wrong kind with a matching rule publishes just the list.
  EXPECT_EQ(OverlayStreamingLists(ParseJson("[]"), ParseJson(R"([{"id":"streaming_api_ipv4","conditions":[{"value":["1.2.3.4"]}]}])")),
            ParseJson(R"({"ipv4":["1.2.3.4"]})"));
}

TEST(SettingsPublicationTest, OnlyAddressesAndHttpsUrlsAreDnsServers) {
  struct Case {
    const char* addresses;
    const char* valid;
  };
  for (const Case& c : std::vector<Case>{
           {R"(["192.0.2.53","",53,"https://dns.example/dns-query","HTTPS://DNS.EXAMPLE/DNS-QUERY",
               "2001:db8::53","dns.example"])",
            R"(["192.0.2.53","https://dns.example/dns-query","2001:db8::53"])"},
           {R"(["192.0.2.1","192.0.2.1",null,{},["1.1.1.1"],"1.1.1","192.0.2.1 ","::ffff:192.0.2.1"])",
            R"(["192.0.2.1","192.0.2.1","::ffff:192.0.2.1"])"},
           {R"(["http://dns.example","https:/x","https://"])", R"(["https://"])"},
           {R"({"a":"1.1.1.1"})", "[]"},
           {R"("1.1.1.1")", "[]"},
           {"null", "[]"},
       }) {
    EXPECT_EQ(Brevanto::filterValidDNSAddresses(ParseJson(c.addresses)), ParseJson(c.valid)) << c.addresses;
  }
  // A NUL inside the text would hide what follows it from the address parser.
  Json::Value with_nul(Json::arrayValue);
  // The length 14 covers the address (9), the NUL (1) and "evil" (4). Without it the string would
  // end at the NUL and the entry would be a plain valid address.
  with_nul.append(Json::Value(std::string("192.0.2.1\0evil", 14)));
  EXPECT_EQ(Brevanto::filterValidDNSAddresses(with_nul), Json::Value(Json::arrayValue));
}

// One text goes through three parsers, so a row also shows that a name known to one setting gives
// the default in the others. The defaults are 0 for peer requests, 2 for auto pairing and 0 for
// routing.
TEST(SettingsPublicationTest, BehaviourAndRoutingModeNames) {
  struct Case {
    const char* text;
    int peer_request;
    int auto_pair;
    int routing;
  };
  // Names match exactly: "Accept" and "round_robin " with its trailing blank give the defaults.
  // "ask", "manual" and "single" give the same numbers as the empty text, so callers cannot tell
  // them from an unknown name.
  for (const Case& c : std::vector<Case>{{"ask", 0, 2, 0},
                                         {"accept", 1, 2, 0},
                                         {"Accept", 0, 2, 0},
                                         {"reject", 2, 2, 0},
                                         {"auto_user_team", 0, 0, 0},
                                         {"auto_user", 0, 1, 0},
                                         {"manual", 0, 2, 0},
                                         {"", 0, 2, 0},
                                         {"single", 0, 2, 0},
                                         {"failover", 0, 2, 1},
                                         {"round_robin", 0, 2, 2},
                                         {"round_robin ", 0, 2, 0}}) {
    EXPECT_EQ(networksharing::PeerRequestBehaviorFromString(c.text), c.peer_request) << c.text;
    EXPECT_EQ(networksharing::AutoPairBehaviorFromString(c.text), c.auto_pair) << c.text;
    EXPECT_EQ(proxyproto::net::RoutingModeFromString(c.text), c.routing) << c.text;
  }
}

}  // namespace
}  // namespace brevanto
