// Speed-test history, application and server ids, and the binding and column helpers.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <climits>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "app/usage/db_messages.h"
#include "app/usage/statements.h"
#include "app/usage/usage_db_test_support.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

using brevanto_test::FlushWriter;
using brevanto_test::RawDb;

// `download` tells the results apart, and the nested `server` object makes sure that more than
// flat values survive storing.
Json::Value SpeedResult(int download) {
  Json::Value result(Json::objectValue);
  result["download"] = download;
  result["server"]["id"] = "us-east";
  return result;
}

class UsageDbSpeedtestTest : public brevanto_test::UsageDbFixture {
 protected:
  BrevantoDb* Open() { return UsageDbFixture::Open(file_); }
};

TEST_F(UsageDbSpeedtestTest, ResultsComeBackNewestFirstAtMostTheCount) {
  // Time moves only when the test advances it, so the stored seconds can be predicted exactly. It
  // is set up before the database is opened.
  rtc::ScopedFakeClock clock;
  BrevantoDb* db = Open();
  const int64_t first_second = rtc::TimeUTCMillis() / 1000;
  for (int i = 1; i <= 3; ++i) {
    db->addSpeedtestResult(SpeedResult(i * 100));
    // Each result is written before the clock moves on, so the three rows lie one second apart.
    FlushWriter(db);
    clock.AdvanceTimeMillis(1000);
  }

  struct Case {
    uint16_t count;
    std::vector<int> downloads;
  };
  // A count of 0 gives an empty array, not null, and a count above the number of stored results
  // gives all of them.
  for (const Case& c : std::vector<Case>{{0, {}}, {2, {300, 200}}, {5, {300, 200, 100}}}) {
    const Json::Value results = db->getSpeedtestResultsSince(c.count);
    ASSERT_TRUE(results.isArray());
    std::vector<int> downloads;
    for (const Json::Value& result : results) downloads.push_back(result["download"].asInt());
    EXPECT_EQ(downloads, c.downloads) << "count " << c.count;
  }
  EXPECT_EQ(db->getSpeedtestResultsSince(1)[0], SpeedResult(300));

  // Stored with the second it was handed in, as the styled writer's text.
  RawDb raw(file_, SQLITE_OPEN_READONLY);
  EXPECT_EQ(raw.Int("SELECT min(test_completion_time) FROM speedtest_results"), first_second);
  const std::string stored = raw.Column("SELECT result FROM speedtest_results ORDER BY id LIMIT 1")[0];
  EXPECT_EQ(stored, StyledJsonText(SpeedResult(100)));
  EXPECT_EQ(stored.substr(0, 5), "{\n   ") << stored;
}

TEST_F(UsageDbSpeedtestTest, AStoredResultThatIsNoObjectIsLeftOut) {
  BrevantoDb* db = Open();
  {
    RawDb raw(file_);
    // The rows at 20, 30 and 40 hold an array, text that does not parse and a bare number. Only 10
    // and 50 remain, newest first, and the broken text does not end the reading of the others.
    ASSERT_TRUE(raw.Exec("INSERT INTO speedtest_results (test_completion_time, result) VALUES"
                         " (10, '{\"download\": 1}'), (20, '[1, 2]'), (30, 'not json {'), (40, '42'),"
                         " (50, '{\"download\": 5}')"))
        << raw.error();
  }
  const Json::Value results = db->getSpeedtestResultsSince(10);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["download"].asInt(), 5);
  EXPECT_EQ(results[1]["download"].asInt(), 1);
}

// A fresh database has no `applications` table, so a path that is looked up at all shows as
// a statement that cannot be prepared.
TEST_F(UsageDbSpeedtestTest, NumericApplicationPathsAreRefusedWithoutALookup) {
  BrevantoDb* db = Open();
  struct Case {
    const char* path;
    bool looked_up;
  };
  // A path that starts with a number other than 0 is refused, also after a minus sign or a space.
  // A leading 0 refuses the path only when nothing follows it: "0" is turned away, "0abc" is
  // looked up.
  for (const Case& c : std::vector<Case>{{"123abc", false},
                                         {"0", false},
                                         {"-5/bin", false},
                                         {" 42", false},
                                         {"abc", true},
                                         {"0abc", true},
                                         {"/usr/bin/123", true},
                                         {"", true}}) {
    // Both outcomes return -1 here, so the log alone tells them apart. It must be emptied for each
    // path, or the message of an earlier one would count.
    log_.Clear();
    EXPECT_EQ(db->getAppId(c.path, true), -1) << c.path;
    EXPECT_EQ(log_.Contains("failed to make prepared statement for getAppId"), c.looked_up) << "'" << c.path << "'";
  }
}

TEST_F(UsageDbSpeedtestTest, ApplicationIdsAreFoundOrCreated) {
  // Must be written before the database is opened. It supplies the `applications` table that a
  // fresh database lacks, so the lookups can succeed.
  ASSERT_NO_FATAL_FAILURE(brevanto_test::WriteVersionOneFixture(file_));
  BrevantoDb* db = Open();
  // With `false` an unknown path is not added.
  EXPECT_EQ(db->getAppId("/usr/bin/app", false), -1);
  const int32_t app = db->getAppId("/usr/bin/app", true);
  EXPECT_GE(app, 1);
  EXPECT_EQ(db->getAppId("/usr/bin/app", false), app);
  // Starts with a digit but is accepted, and it gets an id of its own.
  const int32_t other = db->getAppId("0abc", true);
  EXPECT_GE(other, 1);
  EXPECT_NE(other, app);
}

TEST_F(UsageDbSpeedtestTest, ServerIdsAreFoundOrCreated) {
  BrevantoDb* db = Open();
  Json::Value server(Json::objectValue);
  server["id"] = "us-east";
  server["longName"] = "US East";
  EXPECT_EQ(db->getServerId(server, false), -1);
  const int32_t id = db->getServerId(server, true);
  EXPECT_GE(id, 1);
  EXPECT_EQ(db->getServerId(server, false), id);
  // Asking to create a server that exists returns its id and adds no second row, which the raw
  // query at the end confirms by finding exactly one name.
  EXPECT_EQ(db->getServerId(server, true), id);
  Json::Value other(Json::objectValue);
  other["id"] = "eu-west";
  other["longName"] = "EU West";
  EXPECT_NE(db->getServerId(other, true), id);
  // Not an object: nothing to look up by.
  EXPECT_EQ(db->getServerId(Json::Value(Json::arrayValue), false), -1);

  RawDb raw(file_, SQLITE_OPEN_READONLY);
  EXPECT_EQ(raw.Column("SELECT longName FROM servers WHERE id='us-east'"), std::vector<std::string>{"US East"});
}

// The stored text is the styled writer's: three spaces a level, short arrays on one line.
TEST(UsageDbResultTextTest, IsTheLibrarysStyledText) {
  Json::Value result(Json::objectValue);
  result["download"] = 38300000.5;
  // Appending to a member that does not exist yet turns it into an array.
  result["list"].append(1);
  result["list"].append(2);
  result["type"] = 1;
  Json::Value nested(Json::objectValue);
  nested["server"]["id"] = "us-east";
  struct Case {
    Json::Value value;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {result, "{\n   \"download\" : 38300000.5,\n   \"list\" : [ 1, 2 ],\n   \"type\" : 1\n}\n"},
           {nested, "{\n   \"server\" : {\n      \"id\" : \"us-east\"\n   }\n}\n"},
           {Json::Value(Json::objectValue), "{}\n"},
           {Json::Value(), "null\n"}}) {
    EXPECT_EQ(StyledJsonText(c.value), c.text);
  }
  // Whatever a result holds reads back as it was.
  nested["list"].append(1.5);
  // The quotes and the line break must be escaped on writing to come back unchanged.
  nested["list"].append("two \"quoted\"\n");
  nested["list"].append(Json::Value(Json::objectValue));
  Json::Value long_array(Json::arrayValue);
  // Forty numbers are too many for the one-line form, so an array spread over several lines is
  // read back as well. The largest, 39 * 1000003, still fits an int.
  for (int i = 0; i < 40; ++i) long_array.append(i * 1000003);
  for (const Json::Value& value : {SpeedResult(5), nested, long_array, Json::Value(-0.1)}) {
    Json::Value read;
    std::istringstream in(StyledJsonText(value));
    Json::CharReaderBuilder builder;
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(builder, in, &read, &errors)) << errors;
    EXPECT_EQ(read, value);
  }
}

// Binds with one helper and reads back with another through "select ?1".
class ProbeStatement {
 public:
  ProbeStatement() {
    sqlite3_open(":memory:", &db_);
    sqlite3_prepare_v2(db_, "select ?1", -1, &stmt_, nullptr);
  }
  ~ProbeStatement() {
    // The statement has to go first: `sqlite3_close` refuses to close a connection that still has
    // an unfinalized statement.
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  template <class Bind>
  void Run(Bind bind) {
    // SQLite rejects a bind on a statement that has been stepped and not reset, so the reset comes
    // first. Afterwards the statement stays on its row, and column 0 can be read through `get()`
    // until the next run.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    ASSERT_EQ(bind(stmt_), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt_), SQLITE_ROW);
  }
  sqlite3_stmt* get() { return stmt_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

TEST(UsageDbBindingTest, UnsignedValuesAreStoredAndReadWithinTheirRanges) {
  ProbeStatement probe;
  // SQLite integers are signed 64-bit numbers, so larger values are stored as INT64_MAX. A plain
  // cast would turn INT64_MAX + 1 into INT64_MIN.
  struct Stored {
    uint64_t value;
    int64_t stored;
  };
  for (const Stored& c : std::vector<Stored>{{0, 0},
                                             {1, 1},
                                             {uint64_t{INT64_MAX}, INT64_MAX},
                                             {uint64_t{INT64_MAX} + 1, INT64_MAX},
                                             {UINT64_MAX, INT64_MAX}}) {
    probe.Run([&](sqlite3_stmt* s) { return sqlite3_bind_uint64(s, 1, c.value); });
    EXPECT_EQ(sqlite3_column_int64(probe.get(), 0), c.stored) << c.value;
  }
  // 2147483648 and above must go through a 64-bit bind, because a 32-bit one would store them as
  // negative numbers.
  for (uint32_t value : {0u, 1u, uint32_t{INT32_MAX} + 1, UINT32_MAX}) {
    probe.Run([&](sqlite3_stmt* s) { return sqlite3_bind_uint32(s, 1, value); });
    EXPECT_EQ(sqlite3_column_int64(probe.get(), 0), int64_t{value}) << value;
  }
  for (int32_t value : {INT32_MIN, -1, 0, INT32_MAX}) {
    probe.Run([&](sqlite3_stmt* s) { return sqlite3_bind_int32(s, 1, value); });
    EXPECT_EQ(sqlite3_column_int64(probe.get(), 0), int64_t{value}) << value;
  }

  // One stored number and what each reader makes of it. Values outside the type give its nearest
  // limit: 4294967296 reads as 4294967295 in 32 unsigned bits, where cutting off the upper bits
  // would give 0, and -1 reads as 0 in both unsigned types.
  struct Read {
    int64_t stored;
    int32_t as_int32;
    uint32_t as_uint32;
    uint64_t as_uint64;
  };
  for (const Read& c : std::vector<Read>{
           {INT64_MIN, INT32_MIN, 0, 0},
           {-1, -1, 0, 0},
           {0, 0, 0, 0},
           {int64_t{INT32_MAX} + 1, INT32_MAX, uint32_t{INT32_MAX} + 1, uint64_t{INT32_MAX} + 1},
           {int64_t{UINT32_MAX} + 1, INT32_MAX, UINT32_MAX, uint64_t{UINT32_MAX} + 1},
           {INT64_MAX, INT32_MAX, UINT32_MAX, uint64_t{INT64_MAX}}}) {
    probe.Run([&](sqlite3_stmt* s) { return sqlite3_bind_int64(s, 1, c.stored); });
    EXPECT_EQ(sqlite3_column_int32(probe.get(), 0), c.as_int32) << c.stored;
    EXPECT_EQ(sqlite3_column_uint32(probe.get(), 0), c.as_uint32) << c.stored;
    EXPECT_EQ(sqlite3_column_uint64(probe.get(), 0), c.as_uint64) << c.stored;
  }
}

TEST(UsageDbBindingTest, TextsKeepTheirBytesAndNullReadsAsEmpty) {
  ProbeStatement probe;
  // The length 3 is given because the constructor would otherwise stop at the zero byte. The
  // binding must likewise use the string's size.
  for (const std::string& text : {std::string(), std::string("plain"), std::string("a\0b", 3), std::string("ü€")}) {
    probe.Run([&](sqlite3_stmt* s) { return sqlite3_bind_text(s, 1, text); });
    EXPECT_EQ(sqlite3_column_string(probe.get(), 0), text);
    // An empty text still gives a pointer. Only this reader can tell it from NULL, since
    // `sqlite3_column_string` returns "" for both.
    EXPECT_NE(sqlite3_column_chars(probe.get(), 0), nullptr);
  }
  probe.Run([](sqlite3_stmt* s) { return sqlite3_bind_null(s, 1); });
  EXPECT_EQ(sqlite3_column_string(probe.get(), 0), "");
  EXPECT_EQ(sqlite3_column_chars(probe.get(), 0), nullptr);
}

}  // namespace
}  // namespace brevanto
