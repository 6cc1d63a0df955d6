#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "localization/sdklibraryTranslationTable.h"
#include "sdklibrary/types.h"

// Names come from the client's own translation table, in English.
namespace {

BrevantoSDK_ServerInformation Server(const char* country, const char* city, int32_t num,
                                     bool self_hosted = false, const char* friendly_name = "") {
  BrevantoSDK_ServerInformation server{};
  std::snprintf(server.country, sizeof(server.country), "%s", country);
  std::snprintf(server.city, sizeof(server.city), "%s", city);
  server.num = num;
  server.isSelfHosted = self_hosted;
  std::snprintf(server.friendlyName, sizeof(server.friendlyName), "%s", friendly_name);
  return server;
}

TEST(ServerNamesTest, OneLineName) {
  load_sdklibraryTranslationTable();
  struct Case {
    BrevantoSDK_ServerInformation server;
    const char* name;
  };
  const std::vector<Case> cases = {
      {Server("de", "", 0), "Germany"},
      {Server("de", "", 3), "Germany #3"},
      {Server("de", "frankfurt", 12), "Germany - Frankfurt #12"},
      {Server("de", "frankfurt", -4), "Germany - Frankfurt"},
      {Server("de", "frankfurt", 1, true), "Self-Hosted: Germany - Frankfurt #1"},
      {Server("us", "round_robin", 2), "United States #2"},  // a city without a name
      {Server("xx", "new_place", 0), "xx - new place"},      // codes the table lacks
      {Server("", "nyc", 0), " - New York City"},
      {Server("de", "frankfurt", 12, true, "Büro Frankfurt"), "Büro Frankfurt"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(BrevantoSDK_ServerInformation_toString(c.server), c.name) << c.name;
  }
}

TEST(ServerNamesTest, CountryAndCityNames) {
  load_sdklibraryTranslationTable();
  EXPECT_STREQ(BrevantoSDK_ServerInformation_GetCountryName(Server("de", "nyc", 0)), "Germany");
  EXPECT_STREQ(BrevantoSDK_ServerInformation_GetCityName(Server("de", "nyc", 0)),
               "New York City");
  EXPECT_STREQ(BrevantoSDK_ServerInformation_GetCountryName(Server("", "", 0)), "");
  EXPECT_STREQ(BrevantoSDK_ServerInformation_GetCityName(Server("de", "", 0)), "");
  // Codes are looked up as the record holds them, without changing case.
  EXPECT_STREQ(BrevantoSDK_ServerInformation_GetCountryName(Server("DE", "", 0)), "DE");
}

// A display name that fills its whole field without a terminator is cut to 256 bytes, moved
// back so that no UTF-8 character is split.
TEST(ServerNamesTest, LongDisplayNamesAreCutOnACharacterBoundary) {
  const std::string e_acute = "\xc3\xa9";
  std::string even;
  for (int i = 0; i < 128; ++i) even += e_acute;
  BrevantoSDK_ServerInformation server{};
  std::memcpy(server.friendlyName, (even + "\xc3").data(), sizeof(server.friendlyName));
  EXPECT_EQ(std::string(BrevantoSDK_ServerInformation_toString(server)), even);

  const std::string odd = "a" + even;  // 257 bytes: byte 256 is the second half of an é
  std::memcpy(server.friendlyName, odd.data(), sizeof(server.friendlyName));
  EXPECT_EQ(std::string(BrevantoSDK_ServerInformation_toString(server)),
            "a" + even.substr(0, 254));
}

}  // namespace
