/*
 * Runs the table generator as a child process on small tab-separated tables and judges it by exit
 * status, error text and written source. Generate() does one run for the languages en and de, with
 * "en" acting as the base, and gathers all three results. The sound table must yield status 0 and
 * correctly escaped C++ literals, while a faulty one must yield status 1, a fitting message and no
 * source.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/build_program.h"
#include "support/temp_dir.h"

// The build runs the generator on the real tables; these cases show that it refuses faulty
// ones (which then fail the build) and accepts a sound one.
namespace {

struct Result {
  // Stays -1 for a run that did not exit normally, such as one ended by a signal, so it matches
  // neither the 0 nor the 1 that the tests expect.
  int status = -1;
  std::string errors;
  std::string source;
};

// The file names are fixed, so each call needs a fresh directory; otherwise an earlier run's
// output could be read as this one's. Everything is read into strings before returning, so the
// result does not depend on the files.
Result Generate(const brevanto_test::TempDir& dir, const std::string& table, bool requireText) {
  const std::string input = dir.File("table.tsv");
  const std::string output = dir.File("table.cc");
  const std::string errors = dir.File("errors.txt");
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot be
  // used in a function that returns a Result.
  EXPECT_TRUE(brevanto_test::WriteFileText(input, table));
  std::string command = "'" + brevanto_test::BuildProgramPath(BREVANTO_TABLE_GENERATOR_NAME) +
                        "' --name testTable --header test/table.h --languages en,de " +
                        (requireText ? "--require-text " : "") + "'" + input + "' '" + output + "' 2> '" +
                        errors + "'";
  const int status = std::system(command.c_str());
  // std::system() gives a wait status, not the exit code, so it has to be unpacked. A shell that
  // cannot find the program exits with 127, which the refusal cases do not mistake for a refusal.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, brevanto_test::ReadFileText(errors),
          brevanto_test::ReadFileText(output)};
}

TEST(TranslationTableGeneratorTest, AcceptsASoundTable) {
  brevanto_test::TempDir dir;
  const Result result = Generate(dir,
                                 "# comment\n"
                                 "\n"
                                 "en\tGREETING\tSay \"hi\" to {brevantoProductName} \\ ok?\?=\n"
                                 "de\tGREETING\tSag {brevantoProductName} \xC3\xA4 hallo\n"
                                 "en\tADAPTERTYPES.NetworkShare Client\tPaired Network\n"
                                 "de\tADAPTERTYPES.NetworkShare Client\tGekoppeltes Netzwerk\n",
                                 true);
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_NE(result.source.find("const TranslationTable& testTable()"), std::string::npos);
  EXPECT_NE(result.source.find("void load_testTable()"), std::string::npos);
  // The input text holds two question marks before "=", which older C++ standards read as a
  // trigraph; the generated literal must escape them along with quotes and backslashes.
  EXPECT_NE(result.source.find(R"("Say \"hi\" to {brevantoProductName} \\ ok\?\?=")"), std::string::npos);
  // Bytes outside ASCII come out as octal escapes. These end after three digits at most, so a
  // digit or letter that follows cannot be drawn into them.
  EXPECT_NE(result.source.find(R"("Sag {brevantoProductName} \303\244 hallo")"), std::string::npos);
}

TEST(TranslationTableGeneratorTest, RefusesFaultyTables) {
  struct Case {
    std::string table;
    bool requireText;
    std::string error;
  };
  // Sound on its own, so in the cases built on it the appended lines are the only fault.
  const std::string good = "en\tA\tText {brevantoProductName}\nde\tA\tText {brevantoProductName}\n";
  // The flag changes which rule an empty text breaks: "More" against an empty German text is
  // refused as empty with it, and as differing from "en" without it.
  for (const Case& c : std::vector<Case>{
           {good + "en\tB\tMore\n", false, "key B is missing in \"de\""},
           {good + "de\tB\tMehr\n", false, "key B of \"de\" is missing in \"en\""},
           {good + "en\tB\tMore\nde\tB\t\n", true, "text of B in \"de\" is empty"},
           {good + "en\tB\tMore\nde\tB\t\n", false, "must be empty exactly when the \"en\" text is"},
           {"en\tA\tFor {userName}\nde\tA\tFür dich\n", false, "placeholders of A in \"de\" are none"},
           {"en\tA\tHello\nde\tA\tHallo {userName}\n", false, "placeholders of A in \"de\" are {userName}"},
           {"en\tA\tHello {oops\nde\tA\tHallo\n", false, "brace outside a {name} placeholder"},
           {"en\tA\tHello {}\nde\tA\tHallo\n", false, "brace outside a {name} placeholder"},
           {"en\tA\tHello }\nde\tA\tHallo\n", false, "brace outside a {name} placeholder"},
           {good + "xx\tA\tText\n", false, "unknown language \"xx\""},
           {"en\tA\tText\n", false, "no texts for the language \"de\""},
           {"de\tA\tText\n", false, "no texts for the base language \"en\""},
           {good + "de\tA\tNochmal {brevantoProductName}\n", false, "key A repeated in \"de\""},
           {good + "en\tB\n", false, "expected language, key and text"},
           {good + "en\tB\tx\ty\n", false, "expected language, key and text"},
           {good + "en\tB\tBad \xC3\n", false, "not valid UTF-8"},
           {good + "en\tB\tWindows line\r\n", false, "not valid UTF-8 or holds a control character"},
           {"en\tA\t Text\nde\tA\tText\n", true, "begins or ends with a blank"},
           {good + "en\tB}\tx\n", false, "is not printable ASCII without braces"},
           {"", false, "no texts for the base language"},
       }) {
    brevanto_test::TempDir dir;
    const Result result = Generate(dir, c.table, c.requireText);
    EXPECT_EQ(result.status, 1) << c.table;
    EXPECT_NE(result.errors.find(c.error), std::string::npos) << c.table << "\n" << result.errors;
    // A refused table must leave no source text behind that a later build step could compile.
    EXPECT_TRUE(result.source.empty()) << c.table;
  }
}

}  // namespace
