// Share descriptors and user data: reading every text form, the identity and name rules,
// wrong JSON types, the written forms and the equality rules.

#include "networksharing/share_data.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <openssl/evp.h>

#include <set>
#include <string>
#include <vector>

#include "support/json_text.h"

namespace networksharing {
namespace {

using brevanto_test::ParseJson;

constexpr char kHostUuid[] = "0e9d8c7b-6a59-4847-9635-241302f1e0d9";

std::string ShareDataBase64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

rtc::IPAddress ShareDataIp(const std::string& text) {
  rtc::IPAddress address;
  EXPECT_TRUE(rtc::IPFromString(text, &address)) << text;
  return address;
}

std::set<std::string> MemberNames(const Json::Value& object) {
  const std::vector<std::string> names = object.getMemberNames();
  return std::set<std::string>(names.begin(), names.end());
}

// A descriptor as a host hands it out in a connect code.
const std::string& HostDescriptorText() {
  static const std::string text = std::string(R"({"u":")") + kHostUuid +
                                  R"(","d":"dir-1","i":"user-7","n":"Desk","t":["red","blue"],"x":false,)"
                                  R"("p":9440,"a":["192.0.2.10","2001:db8::10"],"s":"secret","p2p":true})";
  return text;
}

TEST(ShareDataTest, PlainAndBase64FormsReadToOneValue) {
  const std::string plain = HostDescriptorText();
  const std::string once = ShareDataBase64(plain);
  for (const std::string& text : {plain, once, ShareDataBase64(once), ShareDataBase64(ShareDataBase64(once))}) {
    NetworkShareData share;
    ASSERT_TRUE(NetworkShareData::FromString(text, share)) << text;
    EXPECT_EQ(share.uuid, kHostUuid);
    EXPECT_EQ(share.directory, "dir-1");
    EXPECT_EQ(share.userId, "user-7");
    EXPECT_EQ(share.displayName, "Desk");
    EXPECT_EQ(share.appName, "") << "a descriptor's \"a\" is its address list";
    EXPECT_EQ(share.teams, (std::vector<std::string>{"red", "blue"}));
    EXPECT_FALSE(share.allowCrossDirectory);
    EXPECT_EQ(share.port, 9440);
    EXPECT_EQ(share.addresses, (std::vector<rtc::IPAddress>{ShareDataIp("192.0.2.10"), ShareDataIp("2001:db8::10")}));
    EXPECT_EQ(share.secretKey, "secret");
    EXPECT_TRUE(share.p2p);
    EXPECT_TRUE(share.localAddress.IsNil());
  }
  // Text after the Base64 alphabet ends is ignored.
  NetworkShareData share;
  EXPECT_TRUE(NetworkShareData::FromString(ShareDataBase64(plain) + "\n!trailing", share));
  EXPECT_EQ(share.uuid, kHostUuid);
}

TEST(ShareDataTest, TextsWithoutAnIdentityObjectFail) {
  const std::string no_uuid = R"({"d":"dir-1"})";
  for (const std::string& text : {std::string(), std::string("{}"), std::string("[]"), std::string("[{\"u\":\"x\"}]"),
                                  std::string("null"), std::string("not json at all"), std::string("{\"u\":"),
                                  no_uuid, ShareDataBase64(no_uuid), ShareDataBase64("[]"), ShareDataBase64("")}) {
    NetworkShareData share;
    UserData user;
    EXPECT_FALSE(NetworkShareData::FromString(text, share)) << text;
    EXPECT_FALSE(UserData::FromString(text, user)) << text;
  }
}

TEST(ShareDataTest, TextsOverTheLimitAreRefused) {
  const std::string descriptor = HostDescriptorText();
  // White space after the object keeps the JSON valid at any length.
  const std::string at_limit = descriptor + std::string(kMaxDescriptorTextBytes - descriptor.size(), ' ');
  NetworkShareData share;
  EXPECT_TRUE(NetworkShareData::FromString(at_limit, share));
  EXPECT_FALSE(NetworkShareData::FromString(at_limit + " ", share));
  UserData user;
  EXPECT_FALSE(UserData::FromString(at_limit + " ", user));
}

TEST(ShareDataTest, OnlyCanonicalUuidTextIsAnIdentity) {
  struct Case {
    std::string u;
    bool taken;
  };
  const std::string good = kHostUuid;
  const std::vector<Case> cases = {
      {good, true},
      {"0E9D8C7B-6A59-4847-9635-241302F1E0D9", true},
      {good.substr(0, 35), false},
      {good + "0", false},
      {"0e9d8c7b-6a59-4847-9635-241302f1e0dg", false},
      {"0e9d8c7b-6a59-4847-9635-241302f1e0%_", false},
      {"%%%%%%%%-%%%%-%%%%-%%%%-%%%%%%%%%%%%", false},
      {"0e9d8c7b6-a59-4847-9635-241302f1e0d9", false},
      {"0e9d8c7b-6a59-4847-9635_241302f1e0d9", false},
      {"0e9d8c7b 6a59-4847-9635-241302f1e0d9", false},
      {"0e9d8c7b-6a59-4847-9635-241302f1e0d\xc3", false},
      {std::string("0e9d8c7b-6a59-4847-9635-241302f1e0d") + '\0', false},
      {"", false},
  };
  for (const Case& c : cases) {
    Json::Value object(Json::objectValue);
    object["u"] = c.u;
    UserData user;
    EXPECT_EQ(UserData::FromJson(object, user), c.taken) << c.u;
    // Either case is an identity, kept as the peer wrote it.
    EXPECT_EQ(user.uuid, c.taken ? c.u : "") << c.u;
    // Text that is no identity leaves one read before.
    UserData known;
    known.uuid = good;
    EXPECT_TRUE(UserData::FromJson(object, known)) << c.u;
    EXPECT_EQ(known.uuid, c.taken ? c.u : good) << c.u;
  }
  // A uuid in another JSON type is no identity either.
  UserData user;
  EXPECT_FALSE(UserData::FromJson(ParseJson(R"({"u":123456789012345678})"), user));
  EXPECT_FALSE(UserData::FromJson(ParseJson(R"({"u":["0e9d8c7b-6a59-4847-9635-241302f1e0d9"]})"), user));
}

TEST(ShareDataTest, DisplayNamesAreCutAtACharacterBoundary) {
  struct Case {
    const char* what;
    std::string name;
    std::string kept;
  };
  const std::string euro = "\xe2\x82\xac";
  std::string euros12, euros10;
  for (int i = 0; i < 12; ++i) euros12 += euro;
  for (int i = 0; i < 10; ++i) euros10 += euro;
  const std::string ascii30(30, 'n');
  const std::string ascii31(31, 'n');
  const std::string ascii32(32, 'n');
  const std::vector<Case> cases = {
      {"short", "Desk", "Desk"},
      {"exactly 32 bytes", ascii32, ascii32},
      {"40 bytes", std::string(40, 'n'), ascii32},
      {"two-byte character ending at byte 32", ascii30 + "\xc3\xa9" + "tail", ascii30 + "\xc3\xa9"},
      {"two-byte character across byte 32", ascii31 + "\xc3\xa9", ascii31},
      {"four-byte character across byte 32", ascii30 + "\xf0\x9f\x98\x80", ascii30},
      {"three-byte characters only", euros12, euros10},
  };
  for (const Case& c : cases) {
    Json::Value object(Json::objectValue);
    object["u"] = kHostUuid;
    object["n"] = c.name;
    UserData user;
    ASSERT_TRUE(UserData::FromJson(object, user)) << c.what;
    EXPECT_EQ(user.displayName, c.kept) << c.what;
    // Through the text form, where the writer escapes what is not ASCII.
    UserData read;
    ASSERT_TRUE(UserData::FromString(user.toString(kFullUserForm), read)) << c.what;
    EXPECT_EQ(read.displayName, c.kept) << c.what;
  }
}

TEST(ShareDataTest, AddressListAndApplicationNameShareTheirKey) {
  NetworkShareData share;
  ASSERT_TRUE(NetworkShareData::FromJson(
      ParseJson(std::string(R"({"u":")") + kHostUuid +
                R"(","a":["192.0.2.1","no address","2001:db8::1",5,null,{"x":"192.0.2.9"},"192.0.2.1\u0000x",""]})"),
      share));
  EXPECT_EQ(share.addresses, (std::vector<rtc::IPAddress>{ShareDataIp("192.0.2.1"), ShareDataIp("2001:db8::1")}));
  EXPECT_EQ(share.appName, "");

  // A user-data object read as a descriptor: "a" is the application name.
  NetworkShareData from_user;
  ASSERT_TRUE(NetworkShareData::FromJson(ParseJson(std::string(R"({"u":")") + kHostUuid + R"(","a":"Brevanto"})"),
                                         from_user));
  EXPECT_EQ(from_user.appName, "Brevanto");
  EXPECT_TRUE(from_user.addresses.empty());

  // Read again, addresses are appended to what the value held.
  ASSERT_TRUE(NetworkShareData::FromJson(ParseJson(std::string(R"({"u":")") + kHostUuid + R"(","a":["192.0.2.7"]})"),
                                         share));
  EXPECT_EQ(share.addresses.size(), 3u);
}

TEST(ShareDataTest, TheGivenLocalAddressWinsOverTheDescriptors) {
  struct Case {
    const char* what;
    std::string local_address_member;  // JSON text of the member's value, or empty for none
    std::string argument;              // or empty for nil
    std::string expected;              // or empty for nil
  };
  const std::vector<Case> cases = {
      {"argument over member", R"("192.0.2.50")", "10.0.0.5", "10.0.0.5"},
      {"argument without member", "", "fe80::5", "fe80::5"},
      {"member without argument", R"("2001:db8::50")", "", "2001:db8::50"},
      {"unparsable member", R"("eth0")", "", ""},
      {"member of another type", "5", "", ""},
      {"neither", "", "", ""},
  };
  for (const Case& c : cases) {
    std::string text = std::string(R"({"u":")") + kHostUuid + "\"";
    if (!c.local_address_member.empty()) text += R"(,"local_address":)" + c.local_address_member;
    text += "}";
    NetworkShareData share;
    const rtc::IPAddress argument = c.argument.empty() ? rtc::IPAddress() : ShareDataIp(c.argument);
    ASSERT_TRUE(NetworkShareData::FromString(text, share, argument)) << c.what;
    EXPECT_EQ(share.localAddress, c.expected.empty() ? rtc::IPAddress() : ShareDataIp(c.expected)) << c.what;
  }
}

TEST(ShareDataTest, WrongJsonTypesAreReadByTheTextIntegerAndBooleanRules) {
  struct Case {
    const char* key;
    const char* value;  // JSON text
    const char* expected;  // the field as text after the read
  };
  const std::vector<Case> cases = {
      // Text.
      {"i", R"("user")", "user"},
      {"i", "5", "5"},
      {"i", "-3", "-3"},
      {"i", "18446744073709551615", "18446744073709551615"},
      {"i", "1.5", "1.5"},
      {"i", "true", "true"},
      {"i", "false", "false"},
      {"i", "null", ""},
      {"i", "[\"x\"]", ""},
      {"i", "{\"x\":1}", ""},
      {"d", "7", "7"},
      {"n", "123", "123"},
      {"a", "{}", ""},
      {"s", "12", "12"},
      {"s", "[]", ""},
      // Integers: the port as signed 32 bits, the scope as unsigned.
      {"p", "9440", "9440"},
      {"p", "-5", "-5"},
      {"p", "80.9", "80"},
      {"p", "true", "1"},
      {"p", R"("80")", "0"},
      {"p", "null", "0"},
      {"p", "[80]", "0"},
      {"p", "{}", "0"},
      {"p", "4294967295", "0"},
      {"p", "1e12", "0"},
      {"p", "-1e12", "0"},
      {"scopeId", "4294967295", "4294967295"},
      {"scopeId", "4294967296", "0"},
      {"scopeId", "-1", "0"},
      {"scopeId", R"("3")", "0"},
      {"scopeId", "3.7", "3"},
      // Booleans.
      {"x", "false", "false"},
      {"x", "1", "true"},
      {"x", "0", "false"},
      {"x", "2.5", "true"},
      {"x", "18446744073709551615", "true"},
      {"x", R"("true")", "false"},
      {"x", "null", "false"},
      {"x", "[true]", "false"},
      {"p2p", "true", "true"},
      {"p2p", "1", "true"},
      {"p2p", R"("yes")", "false"},
      {"p2p", "{}", "false"},
      // Lists: only arrays have elements; each element is read as text.
      {"t", R"([1,true,null,"team",[2],1.5])", "1,true,,team,,1.5,"},
      {"t", R"("team")", ""},
      {"t", R"({"a":"team"})", ""},
      {"a", R"("192.0.2.1")", "192.0.2.1"},
      {"a", R"({"k":"192.0.2.1"})", ""},
      {"a", "[]", ""},
  };
  for (const Case& c : cases) {
    Json::Value object(Json::objectValue);
    object["u"] = kHostUuid;
    object[c.key] = ParseJson(c.value);
    NetworkShareData share;
    share.allowCrossDirectory = true;
    ASSERT_TRUE(NetworkShareData::FromJson(object, share)) << c.key << "=" << c.value;
    const std::string key = c.key;
    std::string got;
    if (key == "i") got = share.userId;
    if (key == "d") got = share.directory;
    if (key == "n") got = share.displayName;
    if (key == "s") got = share.secretKey;
    if (key == "p") got = std::to_string(share.port);
    if (key == "scopeId") got = std::to_string(share.scopeId);
    if (key == "x") got = share.allowCrossDirectory ? "true" : "false";
    if (key == "p2p") got = share.p2p ? "true" : "false";
    if (key == "t") {
      for (const std::string& team : share.teams) got += team + ",";
    }
    if (key == "a") {
      got = share.appName;
      EXPECT_TRUE(share.addresses.empty()) << c.value;
    }
    EXPECT_EQ(got, c.expected) << c.key << "=" << c.value;
  }
}

TEST(ShareDataTest, ReadingKeepsAbsentFieldsAndRejectsNonObjects) {
  UserData user;
  user.uuid = kHostUuid;
  user.displayName = "kept";
  user.teams = {"red"};
  ASSERT_TRUE(UserData::FromJson(ParseJson(R"({"t":["blue"],"x":false})"), user));
  EXPECT_EQ(user.displayName, "kept");
  EXPECT_EQ(user.teams, (std::vector<std::string>{"red", "blue"}));
  EXPECT_FALSE(user.allowCrossDirectory);

  for (const char* text : {"null", "[]", "\"text\"", "5", "true"}) {
    UserData u;
    NetworkShareData share;
    EXPECT_FALSE(UserData::FromJson(ParseJson(text), u)) << text;
    EXPECT_FALSE(NetworkShareData::FromJson(ParseJson(text), share)) << text;
  }

  // Without an identity nothing of the address part is read.
  NetworkShareData share;
  EXPECT_FALSE(NetworkShareData::FromJson(ParseJson(R"({"n":"Desk","p":9440,"a":["192.0.2.1"],"s":"k"})"), share));
  EXPECT_EQ(share.displayName, "Desk");
  EXPECT_EQ(share.port, 0);
  EXPECT_TRUE(share.addresses.empty());
  EXPECT_EQ(share.secretKey, "");
}

NetworkShareData FullShare() {
  NetworkShareData share;
  share.uuid = kHostUuid;
  share.directory = "dir-1";
  share.userId = "user-7";
  share.displayName = "Desk\"one\"";
  share.appName = "Brevanto";
  share.teams = {"red", "blue"};
  share.allowCrossDirectory = false;
  share.addresses = {ShareDataIp("192.0.2.10"), ShareDataIp("2001:db8::10")};
  share.port = 9440;
  share.localAddress = ShareDataIp("192.0.2.2");
  share.scopeId = 4;
  share.p2p = true;
  share.secretKey = "secret";
  return share;
}

TEST(ShareDataTest, TheWrittenFormsHoldExactlyTheirKeys) {
  const NetworkShareData share = FullShare();
  using Keys = std::set<std::string>;
  EXPECT_EQ(MemberNames(share.UserData::toJson(kFullUserForm)), (Keys{"u", "d", "i", "n", "a", "t", "x"}));
  EXPECT_EQ(MemberNames(share.UserData::toJson(kDiscoveryUserForm)), (Keys{"u", "d", "t", "x"}));
  const Json::Value cache = share.toJson(kCacheShareForm);
  EXPECT_EQ(MemberNames(cache), (Keys{"u", "d", "i", "n", "t", "x", "p", "a"}));
  EXPECT_EQ(cache["a"], ParseJson(R"(["192.0.2.10","2001:db8::10"])")) << "the address list replaces the app name";
  EXPECT_EQ(cache["p"], 9440);
  EXPECT_EQ(share.UserData::toJson(kFullUserForm)["t"], ParseJson(R"(["red","blue"])"));
  EXPECT_EQ(share.UserData::toJson(kFullUserForm)["x"], false);

  NetworkShareData::dataOptions everything{{true, true, true, true, true, true, true}, true, true, true, true, true};
  const Json::Value all = share.toJson(everything);
  EXPECT_EQ(MemberNames(all), (Keys{"u", "d", "i", "n", "t", "x", "p", "a", "s", "p2p", "local_address"}))
      << "the scope is never written";
  EXPECT_EQ(all["local_address"], "192.0.2.2");
  NetworkShareData without_local = share;
  without_local.localAddress = rtc::IPAddress();
  EXPECT_EQ(without_local.toJson(everything)["local_address"], "");
  EXPECT_EQ(MemberNames(share.toJson(NetworkShareData::dataOptions{})), Keys{});

  // Compact text that reads back to the same value.
  const std::string text = share.toString(everything);
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos) << text;
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  NetworkShareData read;
  ASSERT_TRUE(NetworkShareData::FromString(text, read));
  NetworkShareData unscoped = share;
  unscoped.scopeId = 0;
  EXPECT_EQ(read, unscoped);
  EXPECT_EQ(read.displayName, share.displayName);
  EXPECT_EQ(read.secretKey, share.secretKey);
  EXPECT_EQ(share.UserData::toString(kDiscoveryUserForm),
            std::string(R"({"d":"dir-1","t":["red","blue"],"u":")") + kHostUuid + R"(","x":false})");
}

TEST(ShareDataTest, EqualityLeavesOutNamesAndSecretAndAddressesAreOneSided) {
  const NetworkShareData base = FullShare();
  struct Case {
    const char* what;
    void (*change)(NetworkShareData&);
    bool equal;
  };
  const std::vector<Case> cases = {
      {"display name", [](NetworkShareData& s) { s.displayName = "other"; }, true},
      {"application name", [](NetworkShareData& s) { s.appName = "other"; }, true},
      {"secret key", [](NetworkShareData& s) { s.secretKey = "other"; }, true},
      {"uuid", [](NetworkShareData& s) { s.uuid = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f"; }, false},
      {"user id", [](NetworkShareData& s) { s.userId = "other"; }, false},
      {"directory", [](NetworkShareData& s) { s.directory = "other"; }, false},
      {"teams reordered", [](NetworkShareData& s) { s.teams = {"blue", "red"}; }, false},
      {"one team fewer", [](NetworkShareData& s) { s.teams.pop_back(); }, false},
      {"cross-directory flag", [](NetworkShareData& s) { s.allowCrossDirectory = true; }, false},
      {"port", [](NetworkShareData& s) { s.port = 1; }, false},
      {"p2p", [](NetworkShareData& s) { s.p2p = false; }, false},
      {"local address", [](NetworkShareData& s) { s.localAddress = rtc::IPAddress(); }, false},
      {"scope", [](NetworkShareData& s) { s.scopeId = 0; }, false},
      {"addresses reordered", [](NetworkShareData& s) { std::swap(s.addresses[0], s.addresses[1]); }, true},
  };
  for (const Case& c : cases) {
    NetworkShareData changed = base;
    c.change(changed);
    EXPECT_EQ(changed == base, c.equal) << c.what;
    EXPECT_EQ(changed != base, !c.equal) << c.what;
    EXPECT_EQ(base == changed, c.equal) << c.what;
  }

  // The right side may hold further addresses, the left side may not.
  NetworkShareData fewer = base;
  fewer.addresses.pop_back();
  EXPECT_TRUE(fewer == base);
  EXPECT_FALSE(base == fewer);
  EXPECT_TRUE(base != fewer);
  EXPECT_TRUE(static_cast<const AddressData&>(fewer) == static_cast<const AddressData&>(base));
  EXPECT_FALSE(static_cast<const AddressData&>(base) == static_cast<const AddressData&>(fewer));
}

TEST(ShareDataTest, TeamsMatchOnAnyCommonTeam) {
  struct Case {
    std::vector<std::string> mine, theirs;
    bool match;
  };
  const std::vector<Case> cases = {
      {{"red", "blue"}, {"blue", "red"}, true},
      {{"red"}, {"green", "red"}, true},
      {{"red"}, {"Red"}, false},
      {{"red"}, {}, false},
      {{}, {"red"}, false},
      {{}, {}, false},
  };
  for (const Case& c : cases) {
    UserData mine, theirs;
    mine.teams = c.mine;
    theirs.teams = c.theirs;
    EXPECT_EQ(mine.hasMatchingTeam(theirs), c.match);
  }
  UserData a, b;
  a.teams = {"red", "blue"};
  b.teams = {"blue", "red"};
  EXPECT_TRUE(a != b) << "teams compare in order";
  EXPECT_TRUE(a.hasMatchingTeam(b));
}

}  // namespace
}  // namespace networksharing
