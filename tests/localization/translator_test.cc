#include "localization/translator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brevanto::localization {
namespace {

// The translator keeps only pointers, so the tables live for the whole program.
const TranslationTable kFirst = {
    {"en",
     {{"GREETING", "Hello from {brevantoProductName}"},
      {"ONLY_EN", "Only in English"},
      {"USER", "Reset link sent to {userName}."},
      {"COUNT", "{count} connections"},
      {"EMPTY", ""},
      {"PIPES", "country|city|number"},
      {"TWO", "{a}/{b}"},
      {"SELF", "[{a}]"}}},
    {"de", {{"GREETING", "Hallo von {brevantoProductName}"}, {"USER", "Link an {userName} gesendet."}}},
};
const TranslationTable kSecond = {
    {"en", {{"ONLY_SECOND", "Second table"}}},
    {"de", {{"ONLY_EN", "Nur in der zweiten Tabelle"}, {"ONLY_SECOND", "Zweite Tabelle"}}},
};

struct Case {
  std::vector<const TranslationTable*> tables;  // registered in this order
  std::string language;
  std::string input;
  std::string expected;
  std::optional<std::string> productName = std::nullopt;
};

// Registers `tables` and translates every case; reports each wrong result on standard error.
bool RunCases(const std::vector<const TranslationTable*>& tables, const std::vector<Case>& cases) {
  for (const TranslationTable* table : tables) registerTranslationTable(table);
  bool ok = true;
  for (const Case& c : cases) {
    if (c.tables != tables) continue;
    setUsedLanguage(c.language);
    setProductName(c.productName.value_or("Brevanto"));
    const std::string result = translate(c.input);
    if (result != c.expected) {
      std::fprintf(stderr, "\"%s\" in \"%s\": got \"%s\", expected \"%s\"\n", c.input.c_str(),
                   c.language.c_str(), result.c_str(), c.expected.c_str());
      ok = false;
    }
  }
  return ok;
}

// The list of tables only grows, so the cases of each list of tables run in a fresh copy of
// this program.
void ExpectInFreshProcesses(const std::vector<Case>& cases) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<std::vector<const TranslationTable*>> tableLists;
  for (const Case& c : cases) {
    if (std::find(tableLists.begin(), tableLists.end(), c.tables) == tableLists.end()) {
      tableLists.push_back(c.tables);
    }
  }
  for (const auto& tables : tableLists) {
    EXPECT_EXIT(std::exit(RunCases(tables, cases) ? 0 : 1), ::testing::ExitedWithCode(0), "")
        << tables.size() << " tables registered";
  }
}

TEST(TranslatorTest, PlainTextAndBrokenKeysPassThrough) {
  std::vector<Case> cases;
  for (const char* text : {"", "{", "{{", "hello", " {{GREETING}}", "A sentence {{GREETING}}", "{{GREETING",
                           "{{GREETING}", "{GREETING}}", "{{}}"}) {
    cases.push_back({{&kFirst}, "en", text, text});
  }
  ExpectInFreshProcesses(cases);
}

TEST(TranslatorTest, LanguageAndTableOrder) {
  ExpectInFreshProcesses({
      // The used language's text, else the same table's "en" text.
      {{&kFirst}, "de", "{{GREETING}}", "Hallo von Brevanto"},
      {{&kFirst}, "de", "{{ONLY_EN}}", "Only in English"},
      // Codes are exact: an unknown or upper-case language reads "en".
      {{&kFirst}, "fr", "{{GREETING}}", "Hello from Brevanto"},
      {{&kFirst}, "DE", "{{GREETING}}", "Hello from Brevanto"},
      // Table order before language order.
      {{&kFirst, &kSecond}, "de", "{{ONLY_EN}}", "Only in English"},
      {{&kSecond, &kFirst}, "de", "{{ONLY_EN}}", "Nur in der zweiten Tabelle"},
      {{&kFirst, &kSecond}, "de", "{{ONLY_SECOND}}", "Zweite Tabelle"},
      // Registering a table again keeps its first place; null is ignored.
      {{&kFirst, &kSecond, &kFirst}, "de", "{{ONLY_EN}}", "Only in English"},
      {{nullptr, &kSecond}, "de", "{{ONLY_SECOND}}", "Zweite Tabelle"},
      // Keys are case-sensitive.
      {{&kFirst}, "en", "{{greeting}}", "{{greeting}}"},
  });
}

TEST(TranslatorTest, MissingKeysAndLocationFallback) {
  ExpectInFreshProcesses({
      {{}, "en", "{{GREETING}}", "{{GREETING}}"},
      {{&kFirst}, "en", "{{MISSING}}|{\"a\":1}", "{{MISSING}}|{\"a\":1}"},
      {{}, "en", "{{LOCATION.CITY.round_robin}}", "round robin"},
      {{&kFirst}, "de", "{{LOCATION.COUNTRY.US}}", "US"},
      {{&kFirst}, "en", "{{LOCATION.CITY.}}", ""},
      {{&kFirst}, "en", "{{LOCATION.New_York}} tail", "New York"},
      // The fallback word comes from the key, never from the variables after it.
      {{&kFirst}, "en", "{{LOCATION.CITY.x_y}}|{\"a\":\"b.c\"}", "x y"},
      // Only keys that start with the whole "LOCATION." prefix fall back.
      {{&kFirst}, "en", "{{LOCATIONS.A.b}}", "{{LOCATIONS.A.b}}"},
  });
}

TEST(TranslatorTest, FoundTextsComeBackWhateverFollowsTheKey) {
  ExpectInFreshProcesses({
      {{&kFirst}, "en", "{{EMPTY}}", ""},
      {{&kFirst}, "en", "{{PIPES}}", "country|city|number"},
      {{&kFirst}, "en", "{{GREETING}} and more words", "Hello from Brevanto"},
      // Without variables a placeholder stays as it is.
      {{&kFirst}, "en", "{{USER}}", "Reset link sent to {userName}."},
      // The '|' must follow the "}}" directly.
      {{&kFirst}, "en", "{{USER}} |{\"userName\":\"ann@example.com\"}", "Reset link sent to {userName}."},
  });
}

TEST(TranslatorTest, VariablesFillTheirPlaceholders) {
  ExpectInFreshProcesses({
      {{&kFirst}, "en", "{{USER}}|{\"userName\":\"ann@example.com\"}", "Reset link sent to ann@example.com."},
      {{&kFirst}, "de", "{{USER}}|{\"userName\":\"ann@example.com\"}", "Link an ann@example.com gesendet."},
      {{&kFirst}, "en", "{{COUNT}}|{\"count\":-42}", "-42 connections"},
      {{&kFirst}, "en", "{{COUNT}}|{\"count\":18446744073709551615}", "18446744073709551615 connections"},
      {{&kFirst}, "en", "{{COUNT}}|{\"count\":2.5}", "2.5 connections"},
      {{&kFirst}, "en", "{{COUNT}}|{\"count\":0.1}", "0.10000000000000001 connections"},
      {{&kFirst}, "en", "{{COUNT}}|{\"count\":true}", "true connections"},
      {{&kFirst}, "en", "{{COUNT}}|{\"count\":null}", " connections"},
      {{&kFirst}, "en", "{{COUNT}}|{\"count\":[1,2]}", " connections"},
      {{&kFirst}, "en", "{{COUNT}}|{\"count\":{\"n\":1}}", " connections"},
      // The product name always wins over a variable of the same name.
      {{&kFirst}, "en", "{{GREETING}}|{\"brevantoProductName\":\"Other\"}", "Hello from Brevanto"},
      {{&kFirst}, "en", "{{GREETING}}", "Hello from Acme", "Acme"},
      {{&kFirst}, "en", "{{GREETING}}", "Hello from ", ""},
      // Names are filled in ascending order, each once over the text so far.
      {{&kFirst}, "en", "{{TWO}}|{\"a\":\"{b}\",\"b\":\"B\"}", "B/B"},
      {{&kFirst}, "en", "{{TWO}}|{\"a\":\"A\",\"b\":\"{a}\"}", "A/{a}"},
      {{&kFirst}, "en", "{{SELF}}|{\"a\":\"{a}{a}\"}", "[{a}{a}]"},
  });
}

TEST(TranslatorTest, BadVariablesStillGiveTheText) {
  ExpectInFreshProcesses({
      {{&kFirst}, "en", "{{USER}}|not json", "Reset link sent to {userName}."},
      {{&kFirst}, "en", "{{GREETING}}|not json", "Hello from Brevanto"},
      // What the reader built before the error is kept.
      {{&kFirst},
       "en",
       "{{USER}}|{\"userName\":\"ann@example.com\", \"x\": ",
       "Reset link sent to ann@example.com."},
      // JSON that is not an object counts as no variables.
      {{&kFirst}, "en", "{{USER}}|[\"ann@example.com\"]", "Reset link sent to {userName}."},
      {{&kFirst}, "en", "{{GREETING}}|\"text\"", "Hello from Brevanto"},
      {{&kFirst}, "en", "{{GREETING}}|42", "Hello from Brevanto"},
      // Nesting deeper than the reader allows.
      {{&kFirst}, "en", "{{GREETING}}|" + std::string(5000, '['), "Hello from Brevanto"},
  });
}

bool LanguageSupportFollowsTheRegisteredTables() {
  bool ok = !isLanguageSupported("en") && getUsedLanguage() == "en";
  registerTranslationTable(&kFirst);
  ok = ok && isLanguageSupported("en") && isLanguageSupported("de") && !isLanguageSupported("DE") &&
       !isLanguageSupported("fr") && !isLanguageSupported("");
  setUsedLanguage("xx");  // taken unchecked
  return ok && getUsedLanguage() == "xx";
}

TEST(TranslatorTest, LanguageSupportFollowsTheRegisteredTables) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(LanguageSupportFollowsTheRegisteredTables() ? 0 : 1), ::testing::ExitedWithCode(0),
              "");
}

// Lookups on several threads while the language and product name change must each see one
// consistent state (AddressSanitizer catches a torn string).
bool ConcurrentLookupsSeeConsistentTexts() {
  registerTranslationTable(&kFirst);
  const std::vector<std::string> valid = {"Hello from Brevanto", "Hallo von Brevanto",
                                          "Hello from A much longer product name",
                                          "Hallo von A much longer product name"};
  std::atomic<bool> ok{true};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const std::string text = translate("{{GREETING}}");
        if (std::find(valid.begin(), valid.end(), text) == valid.end()) ok = false;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    setUsedLanguage(i % 2 ? "de" : "en");
    setProductName(i % 3 ? "Brevanto" : "A much longer product name");
    registerTranslationTable(&kSecond);
  }
  for (std::thread& reader : readers) reader.join();
  return ok;
}

TEST(TranslatorTest, ConcurrentLookupsSeeConsistentTexts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(ConcurrentLookupsSeeConsistentTexts() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(ReplaceAllTest, ReplacesLeftToRightWithoutRescanning) {
  struct ReplaceCase {
    std::string text, find, replacement, expected;
  };
  for (const ReplaceCase& c : std::vector<ReplaceCase>{
           {"{a} and {a}", "{a}", "x", "x and x"},
           {"{a}", "{a}", "{a}{a}", "{a}{a}"},
           {"aaaa", "aa", "b", "bb"},
           {"none here", "{a}", "x", "none here"},
           {"{a}{a}", "{a}", "", ""},
           {"abc", "", "x", "abc"},
       }) {
    std::string text = c.text;
    ReplaceAll(text, c.find, c.replacement);
    EXPECT_EQ(text, c.expected) << c.text << " / " << c.find;
  }
}

}  // namespace
}  // namespace brevanto::localization
