#ifndef TESTS_APP_USAGE_USAGE_DB_TEST_SUPPORT_H_
#define TESTS_APP_USAGE_USAGE_DB_TEST_SUPPORT_H_

// Looking at a usage database file from outside the object under test, and fixtures of the
// files that older program versions left.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brevanto_test {

// A plain SQLite connection to a database file.
class RawDb {
 public:
  explicit RawDb(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  sqlite3* get() const { return db_; }
  bool ok() const { return db_ != nullptr; }
  // Runs a script; false (and the error in `error()`) when it fails.
  bool Exec(const std::string& sql);
  // The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> Column(const std::string& sql);
  // The first column of the first row as a number; -1 when there is no row or it fails.
  int64_t Int(const std::string& sql);
  const std::string& error() const { return error_; }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

// The stored schema version; -1 when there is none.
int64_t StoredVersion(const std::string& path);
// The names of the file's tables.
std::set<std::string> TableNames(const std::string& path);
// "ok" when the file passes SQLite's own check, else its findings.
std::string IntegrityCheck(const std::string& path);

// Writes a database of version 1, in rollback-journal mode, holding `limits` rows for
// interfaces 1 and 2 and their daily `intf_netw_stats` rows.
void WriteVersionOneFixture(const std::string& path);
// The version 1 fixture brought to `version` with the stored upgrade steps.
void WriteFixtureAtVersion(const std::string& path, int version);
// The fixture's rows of `limits` and `intf_netw_stats`, one text per row.
std::vector<std::string> FixtureRows(const std::string& path);

// Returns once the writer thread ran everything posted to it so far.
void FlushWriter(brevanto::BrevantoDb* db);
// Flushes until the writer has run every message of `db` with `id`: a message that posts
// itself again is followed to its end.
void FlushWriterUntilNone(brevanto::BrevantoDb* db, uint32_t id);

// Keeps the writer thread busy until Release (or its end), so that what is posted meanwhile
// waits in the writer's queue together.
class HeldWriter {
 public:
  explicit HeldWriter(brevanto::BrevantoDb* db);
  ~HeldWriter() { Release(); }
  HeldWriter(const HeldWriter&) = delete;
  HeldWriter& operator=(const HeldWriter&) = delete;
  void Release();

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// Takes the engine messages that the database posts, in place of the engine, while it lives.
class EnginePosts {
 public:
  struct Post {
    uint32_t id;
    // The adapter guid of a new-adapter message; empty for others.
    std::string guid;
  };
  EnginePosts();
  ~EnginePosts();
  EnginePosts(const EnginePosts&) = delete;
  EnginePosts& operator=(const EnginePosts&) = delete;

  std::vector<Post> Taken() const;
  size_t Count(uint32_t id) const;
};

// A database in a fresh folder, closed at the end, and the log lines written meanwhile.
class UsageDbFixture : public ::testing::Test {
 protected:
  void TearDown() override { brevanto::BrevantoDb::Deinit(); }

  // Opens `file` (with the working copy `temp` when given) as the process's database.
  brevanto::BrevantoDb* Open(const std::string& file, const std::string& temp = "");

  TempDir dir_;
  const std::string file_ = dir_.File("sql.db");
  LogCapture log_{rtc::LS_INFO};
};

}  // namespace brevanto_test

#endif  // TESTS_APP_USAGE_USAGE_DB_TEST_SUPPORT_H_
