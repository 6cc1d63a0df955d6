// The usage database's stream history: writing ended streams in multi-row statements, deleting
// them by start time, and the in-memory list that the writer keeps current.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "app/usage/usage_db_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::FlushWriter;
using brevanto_test::RawDb;

// Flow ids and start times both count up by one: `StreamRows(8, 2, 200)` gives flow 8 at 200 and
// flow 9 at 201. All rows carry the same text.
std::unique_ptr<msgListStreamingData> StreamRows(uint64_t first_id, size_t count, uint64_t start,
                                                 const std::string& json = "{}") {
  auto list = std::make_unique<msgListStreamingData>();
  for (size_t i = 0; i < count; ++i) list->rows.emplace_back(first_id + i, start + i, json);
  return list;
}

// Each row as "<flow_id> <start_time> <session_json>", in flow id order.
std::vector<std::string> RowTexts(const std::vector<msgStreamingData>& rows) {
  std::vector<std::string> texts;
  for (const msgStreamingData& row : rows) {
    texts.push_back(std::to_string(row.flow_id) + " " + std::to_string(row.start_time) + " " + row.session_json);
  }
  // This is text order, in which "10 ..." comes before "9 ...". That does no harm as long as both
  // sides of a comparison are sorted this way.
  std::sort(texts.begin(), texts.end());
  return texts;
}

class UsageDbStreamingTest : public brevanto_test::UsageDbFixture {
 protected:
  void SetUp() override { db_ = Open(file_); }
  // Counts the rows in the file through a separate connection, independently of the list in
  // memory.
  int64_t StoredRows() { return RawDb(file_, SQLITE_OPEN_READONLY).Int("SELECT count(*) FROM streaming_stats"); }

  BrevantoDb* db_ = nullptr;
};

TEST_F(UsageDbStreamingTest, EveryRowOfALongListIsStoredAndListed) {
  ASSERT_TRUE(db_->getStreamingInfo(false).empty());  // loads the (empty) list
  struct Case {
    size_t rows;
    int64_t stored_after;
  };
  // Statements hold at most 333 rows; longer lists take several within the one message.
  uint64_t next_id = 1;
  int64_t stored = 0;
  // The totals add up because the ids continue from case to case and no row replaces another. 333
  // rows just fill one statement, 334 need a second for the last row, and 1000 need four (3 * 333
  // + 1).
  for (const Case& c : std::vector<Case>{{0, 0}, {1, 1}, {333, 334}, {334, 668}, {1000, 1668}}) {
    db_->addStreamingInfo(StreamRows(next_id, c.rows, 5000));
    next_id += c.rows;
    FlushWriter(db_);
    stored = StoredRows();
    EXPECT_EQ(stored, c.stored_after) << c.rows << " rows";
    EXPECT_EQ(static_cast<int64_t>(db_->getStreamingInfo(false).size()), stored) << c.rows << " rows";
  }
  EXPECT_EQ(RowTexts(db_->getStreamingInfo(false)), RowTexts(db_->getStreamingInfo(true)));
  EXPECT_EQ(log_.Count("failed"), 0u);
  EXPECT_EQ(log_.Count("could not prepare"), 0u);
}

TEST_F(UsageDbStreamingTest, ARowOfAKnownFlowIdReplacesTheStoredOne) {
  db_->addStreamingInfo(StreamRows(7, 2, 100, "{\"a\":1}\n"));
  FlushWriter(db_);
  // Loads the list, so the next write has to replace flow 8 in memory as well as in the file.
  ASSERT_EQ(db_->getStreamingInfo(false).size(), 2u);
  db_->addStreamingInfo(StreamRows(8, 2, 200, "{\"b\":2}\n"));
  FlushWriter(db_);
  const std::vector<std::string> expected = {"7 100 {\"a\":1}\n", "8 200 {\"b\":2}\n", "9 201 {\"b\":2}\n"};
  EXPECT_EQ(RowTexts(db_->getStreamingInfo(false)), expected);
  EXPECT_EQ(RowTexts(db_->getStreamingInfo(true)), expected);
}

TEST_F(UsageDbStreamingTest, DeletingByStartTimeOrAllKeepsTheListInStep) {
  struct Case {
    uint64_t cutoff;
    std::vector<uint64_t> left;  // flow ids
  };
  // A cutoff of 0 deletes everything. Any other value deletes the starts strictly below it: 1
  // removes nothing, 102 removes 100 and 101 but keeps 102, and 103 removes all three.
  for (const Case& c : std::vector<Case>{{0, {}}, {1, {1, 2, 3}}, {102, {3}}, {103, {}}, {UINT64_MAX, {}}}) {
    RawDb(file_).Exec("DELETE FROM streaming_stats");
    // The rows were deleted past the writer, so the list must be refreshed before the same flow
    // ids are used again.
    db_->getStreamingInfo(true);
    db_->addStreamingInfo(StreamRows(1, 3, 100));  // starts 100, 101, 102
    // Queued right after the insert without a flush between them, so the delete has to be handled
    // second to find the rows.
    db_->clearStreamingInfo(c.cutoff);
    FlushWriter(db_);
    std::vector<uint64_t> listed, stored;
    // Read before the refresh in the next loop, which would replace the list under test.
    for (const msgStreamingData& row : db_->getStreamingInfo(false)) listed.push_back(row.flow_id);
    for (const msgStreamingData& row : db_->getStreamingInfo(true)) stored.push_back(row.flow_id);
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(listed, c.left) << "cutoff " << c.cutoff;
    EXPECT_EQ(stored, c.left) << "cutoff " << c.cutoff;
  }
}

TEST_F(UsageDbStreamingTest, StoredNumbersOutOfRangeReadAsTheNearestValue) {
  RawDb raw(file_);
  // Negative numbers read as 0, text without digits as 0, and 9.5 loses its fraction.
  ASSERT_TRUE(raw.Exec("INSERT INTO streaming_stats VALUES (-5, -7, 'a');"
                       "INSERT INTO streaming_stats VALUES (3, 'text', 'b');"
                       "INSERT INTO streaming_stats VALUES (4, 9.5, 'c');"))
      << raw.error();
  const std::vector<std::string> expected = {"0 0 a", "3 0 b", "4 9 c"};
  EXPECT_EQ(RowTexts(db_->getStreamingInfo(true)), expected);
}

TEST_F(UsageDbStreamingTest, WithoutAFileTheHistoryIsEmptyAndWritesAreLogged) {
  BrevantoDb::Deinit();
  ASSERT_TRUE(brevanto_test::WriteFileText(dir_.File("blocker"), "x"));
  // "blocker" is an ordinary file, so nothing can be opened below it and the database object is
  // left without a connection.
  db_ = Open(dir_.File("blocker") + "/sql.db");
  ASSERT_EQ(db_->db(), nullptr);
  // Both requests are still accepted and handled by the writer. Each leaves a log line, and the
  // history stays empty.
  db_->addStreamingInfo(StreamRows(1, 2, 100));
  db_->clearStreamingInfo(0);
  FlushWriter(db_);
  EXPECT_TRUE(db_->getStreamingInfo(true).empty());
  EXPECT_TRUE(log_.Contains("could not prepare streaming_stats row query"));
  EXPECT_TRUE(log_.Contains("could not prepare remove streaming_stats row for MSG_DELETE_STREAMING_INFO"));
}

}  // namespace
}  // namespace brevanto
