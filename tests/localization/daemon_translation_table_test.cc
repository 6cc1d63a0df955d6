/*
 * Checks the built-in translation table and the translator that serves texts from it. One test
 * walks the table itself and compares each language with English; others go through translate(),
 * which takes a key in double braces and answers in the language last set. Language and product
 * name outlive a single test, so the fixture loads the table before each one and puts both back to
 * English and Brevanto afterwards. Tests that set no language count on that.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/enum_names.h"
#include "localization/daemonTranslationTable.h"
#include "localization/translator.h"

namespace brevanto::localization {
namespace {

// Kept in the order in which the table is walked, because a test compares the two as vectors; a
// new language goes into its sorted place.
const std::vector<std::string> kLanguages = {"ar", "de", "en", "es", "fr", "it", "ja", "ko", "nb",
                                             "pl", "pt", "ro", "ru", "sv", "tr", "uk", "zh"};

// The placeholder names of a text, e.g. {"brevantoProductName"}.
std::set<std::string> Placeholders(const std::string& text) {
  // A set, so a translation may reorder or repeat its placeholders. In "{userName}" the brace
  // opens at 0 and closes at 9, so 9 - 0 - 1 = 8 characters are taken.
  std::set<std::string> names;
  for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    names.insert(text.substr(open + 1, text.find('}', open) - open - 1));
  }
  return names;
}

class DaemonTranslationTableTest : public ::testing::Test {
 protected:
  void SetUp() override { load_daemonTranslationTable(); }
  void TearDown() override {
    setUsedLanguage("en");
    setProductName("Brevanto");
  }
};

TEST_F(DaemonTranslationTableTest, EveryLanguageHoldsEveryKeyWithTheSamePlaceholders) {
  const TranslationTable& table = daemonTranslationTable();
  std::vector<std::string> languages;
  for (const auto& [language, texts] : table) languages.push_back(language);
  EXPECT_EQ(languages, kLanguages);

  const TranslationStrings& english = table.at("en");
  // Adding or removing a key means changing this number too. Equal sizes, with each key also found
  // in English, prove equal key sets; the assertion on the key stops the test before at() could
  // throw.
  EXPECT_EQ(english.size(), 97u);
  for (const auto& [language, texts] : table) {
    ASSERT_EQ(texts.size(), english.size()) << language;
    for (const auto& [key, text] : texts) {
      ASSERT_TRUE(english.contains(key)) << language << " " << key;
      EXPECT_FALSE(text.empty()) << language << " " << key;
      EXPECT_EQ(Placeholders(text), Placeholders(english.at(key))) << language << " " << key;
    }
  }
}

TEST_F(DaemonTranslationTableTest, EveryKeyTranslatesInEveryLanguage) {
  for (const std::string& language : kLanguages) {
    setUsedLanguage(language);
    for (const auto& [key, text] : daemonTranslationTable().at(language)) {
      std::string expected = text;
      // Just the product name is filled in; other placeholders stay in the expected text, since
      // translate() gets no arguments here.
      ReplaceAll(expected, "{brevantoProductName}", "Brevanto");
      EXPECT_EQ(translate("{{" + key + "}}"), expected) << language << " " << key;
    }
  }
}

TEST_F(DaemonTranslationTableTest, EnglishTextsKeepTheirExactBytes) {
  struct Case {
    std::string input, expected;
  };
  // Arguments follow the key after '|' as a JSON object; a placeholder without an argument stays
  // in the text. Keys are case-sensitive, and an unknown one comes back unchanged, as WI-FI shows.
  for (const Case& c : std::vector<Case>{
           {"{{SERVERREQ.CONNECT.TIMEOUT}}", "Brevanto timed out connecting to the server"},
           {"{{SERVERREQ.BADCOMMS}}",
            "Brevanto is having trouble reaching the server. Please make sure your Internet connection is "
            "working and that there are no firewalls blocking Brevanto."},
           {"{{SERVERREQ.CONNECT.ALLNEVER}}",
            "All of your Internet connections are currently disabled in Brevanto. In order to connect, "
            "navigate to Connection Settings and re-enable at least one Internet connection by adjusting "
            "its Priority to anything other than \xE2\x80\x9CNever."},
           {"{{SERVERREQ.AUTOCONNECT.INVALID_COUNTRY}}", "Invalid server country|city|number string"},
           {"{{SERVERREQ.PASSRESET.OK}}|{\"userName\":\"ann@example.com\"}",
            "An email with a password reset link has been sent to you at ann@example.com. Please check for "
            "it, and use the link to set a new password. Check your Spam folder if you do not find it."},
           {"{{SERVERREQ.PASSCHANGE.NOACCT}}", "There was no account for {userName} found."},
           {"{{ADAPTERTYPES.Wi-Fi}}", "Wi-Fi"},
           {"{{ADAPTERTYPES.WI-FI}}", "{{ADAPTERTYPES.WI-FI}}"},
           {"{{ADAPTERTYPES.NetworkShare Client}}", "Paired Network"},
           {"{{ADAPTERTYPES.NetworkShare Host}}", "Shared Cellular"},
       }) {
    EXPECT_EQ(translate(c.input), c.expected) << c.input;
  }
}

// The engine names adapter types by keys without blanks; the table also carries the keys
// with blanks that the user interfaces use.
TEST_F(DaemonTranslationTableTest, EveryAdapterTypeKeyOfTheEngineTranslates) {
  for (int type : {0, 1, 2, 4, 8, 16, 1024, 2048, 4096}) {
    std::string key = ToLocalizableStr(static_cast<rtc::AdapterType>(type));
    // An unknown key would come back with its braces, so a text without "{{" means that the key
    // was found.
    EXPECT_EQ(translate(key).find("{{"), std::string::npos) << key;
  }
  setUsedLanguage("de");
  EXPECT_EQ(translate(ToLocalizableStr(static_cast<rtc::AdapterType>(2048))),
            translate("{{ADAPTERTYPES.NetworkShare Client}}"));
}

TEST_F(DaemonTranslationTableTest, OtherLanguagesFallBackToEnglish) {
  setUsedLanguage("xx");
  EXPECT_EQ(translate("{{SPEEDTEST.ERROR.GENERAL}}"), "Speed test encountered an error");
  setUsedLanguage("de");
  EXPECT_EQ(translate("{{SERVERREQ.CONNECT.TIMEOUT}}"),
            "Zeitüberschreitung bei der Verbindung von Brevanto mit dem Server");
}

TEST_F(DaemonTranslationTableTest, ExactlyTheSeventeenLanguagesAreSupported) {
  for (const std::string& language : kLanguages) EXPECT_TRUE(isLanguageSupported(language)) << language;
  // Codes must match exactly: upper case, a lone letter and a longer form of "en" are refused.
  for (const char* language : {"xx", "DE", "EN", "e", "eng", ""}) {
    EXPECT_FALSE(isLanguageSupported(language)) << language;
  }
}

}  // namespace
}  // namespace brevanto::localization
