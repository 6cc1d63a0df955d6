/*
 * Checks the sdklibrary table from two sides: read directly, for the shape of its language columns
 * and a few translated texts, and through translate(), for the names a caller receives. The
 * fixture loads the table before each test, which is what lets translate() find its keys. No test
 * here sets a language, so the lookups rely on the translator starting out in "en".
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "localization/sdklibraryTranslationTable.h"
#include "localization/translator.h"

namespace brevanto::localization {
namespace {

// The command-line client reads only "en"; its table is read here through the engine's
// translator, which resolves "en" the same way.
class SdklibraryTranslationTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loading twice, and again for each test run in the same process, must change nothing: the
    // lookups have to give the same texts however often the table was loaded.
    load_sdklibraryTranslationTable();
    load_sdklibraryTranslationTable();
  }
};

TEST_F(SdklibraryTranslationTableTest, EveryLanguageHoldsTheSameKeys) {
  const TranslationTable& table = sdklibraryTranslationTable();
  ASSERT_EQ(table.size(), 17u);
  const TranslationStrings& english = table.at("en");
  EXPECT_EQ(english.size(), 169u);
  for (const auto& [language, texts] : table) {
    // Keys are unique within a column, so an equal count plus every key being known to "en" proves
    // that the two key sets are the same.
    ASSERT_EQ(texts.size(), english.size()) << language;
    for (const auto& [key, text] : texts) {
      ASSERT_TRUE(english.contains(key)) << language << " " << key;
      EXPECT_EQ(text.empty(), english.at(key).empty()) << language << " " << key;
    }
  }
}

TEST_F(SdklibraryTranslationTableTest, LookupsGiveTheEnglishNames) {
  struct Case {
    std::string input, expected;
  };
  // An unknown LOCATION key yields its last part with underscores as blanks, as "new_city" gives
  // "new city". A missing "round_robin" would thus give "round robin"; the empty result proves
  // that the key is there.
  for (const Case& c : std::vector<Case>{
           // Present with an empty text: no fallback word.
           {"{{LOCATION.CITY.failover}}", ""},
           {"{{LOCATION.CITY.round_robin}}", ""},
           {"{{LOCATION.CITY.single}}", ""},
           {"{{LOCATION.COUNTRY.proxy}}", "Local Load Balancer"},
           {"{{LOCATION.CITY.kowloon}}", "Hong Kong"},
           {"{{LOCATION.CITY.bhs}}", "Montreal"},
           {"{{LOCATION.CITY.nova}}", "Northern Virginia"},
           {"{{LOCATION.COUNTRY.ae}}", "UAE"},
           {"{{LOCATION.COUNTRY.cn}}", "People's Republic of China"},
           // Codes are matched as received: an upper-case code falls back to itself.
           {"{{LOCATION.COUNTRY.US}}", "US"},
           {"{{LOCATION.CITY.new_city}}", "new city"},
           {"{{ADAPTERTYPES.NetworkShare Client}}", "Paired Network"},
           {"{{ADAPTERTYPES.NetworkShare Host}}", "Shared Cellular"},
           {"{{SERVERFUNCTIONS.SELF_HOSTED}}", "Self-Hosted"},
           {"{{SERVERFUNCTIONS.PRIVATEBRAG}}",
            "Enjoy faster speeds, a consistent IP address, and options for port forwarding."},
           // Non-ASCII names byte for byte.
           {"{{LOCATION.CITY.bogota}}", "Bogot\xC3\xA1"},
           {"{{LOCATION.CITY.chisinau}}", "Chi\xC8\x99in\xC4\x83u"},
           {"{{LOCATION.CITY.izmir}}", "\xC4\xB0zmir"},
           {"{{LOCATION.CITY.queretaro}}", "Quer\xC3\xA9taro"},
           {"{{LOCATION.CITY.sanjose}}", "San Jos\xC3\xA9"},
           {"{{LOCATION.CITY.saopaulo}}", "S\xC3\xA3o Paulo"},
           {"{{LOCATION.CITY.dusseldorf}}", "D\xC3\xBCsseldorf"},
       }) {
    EXPECT_EQ(translate(c.input), c.expected) << c.input;
  }
}

TEST_F(SdklibraryTranslationTableTest, OtherColumnsAreTranslations) {
  const TranslationTable& table = sdklibraryTranslationTable();
  EXPECT_EQ(table.at("de").at("ADAPTERTYPES.Wi-Fi"), "WLAN");
  // A hex escape swallows every hex digit after it, so "\xA9berg" would read A9be as one value.
  // Splitting the literal ends the escape after A9.
  EXPECT_EQ(table.at("fr").at("SERVERFUNCTIONS.SELF_HOSTED"),
            "Auto-h\xC3\xA9"
            "berg\xC3\xA9");
  EXPECT_EQ(table.at("ja").at("LOCATION.CITY.tokyo"), "\xE6\x9D\xB1\xE4\xBA\xAC");
}

}  // namespace
}  // namespace brevanto::localization
