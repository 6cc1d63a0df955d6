// Opening the usage database: where the file lives, the tables of a fresh file, upgrades of
// older files, and what happens to files that cannot be used.

#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "app/usage/usage_db_test_support.h"
#include "base/process_paths.h"
#include "support/temp_dir.h"
#include "webrtc/usage_limit_database.h"

namespace brevanto {
namespace {

using brevanto_test::FixtureRows;
using brevanto_test::FlushWriter;
using brevanto_test::RawDb;
using brevanto_test::ReadFileText;
using brevanto_test::StoredVersion;
using brevanto_test::TableNames;
using brevanto_test::TempDir;
using brevanto_test::WriteFileText;

// Checks where BrevantoDb puts its file and what it does with what it finds there, judged by its
// connection handles, its log lines and raw connections to the file. Many passes prepare a file on
// disk, open the database on it, close it with Deinit and compare version, tables and rows with
// what was there before. The log tells a fresh set-up, an upgrade and a failed open apart, so
// loops clear it before the open they judge. The data paths outlive a single test, so teardown
// resets them.
const std::set<std::string> kFreshTables = {
    "dbversion",       "interface",         "intf_netw_stats",         "network",
    "limits",          "limits_boost",      "servers",                 "sessions",
    "applicationHosts", "streaming_stats",  "overall_streaming_stats", "speedtest_results",
    "sessions_rollup"};

// WAL mode is recorded in the database file, so a new connection reports what the engine set even
// after it has closed. No row gives an empty string.
std::string JournalMode(const std::string& path) {
  RawDb db(path, SQLITE_OPEN_READONLY);
  const std::vector<std::string> mode = db.Column("PRAGMA journal_mode");
  return mode.empty() ? "" : mode[0];
}

class UsageDbOpenTest : public brevanto_test::UsageDbFixture {
 protected:
  // The base teardown runs while the paths still name this test's folders. Resetting them
  // afterwards keeps one test's folders from reaching the next, which matters to the test that
  // needs no private folder.
  void TearDown() override {
    UsageDbFixture::TearDown();
    setPrivateDataPath("");
    setPersistentDataPath("");
  }

  // Creates the folder with any missing parents and accepts one that exists. The path has no
  // trailing slash, so callers add "/sql.db".
  std::string Folder(const std::string& name) {
    const std::string folder = dir_.File(name);
    std::filesystem::create_directories(folder);
    return folder;
  }
};

TEST_F(UsageDbOpenTest, FirstStartMakesEveryTableInThePrivateFolder) {
  const std::string private_folder = Folder("private");
  // The persistent folder exists but is empty, so there is nothing to move, and the check at the
  // end shows that no file was put there.
  setPersistentDataPath(Folder("public").c_str());
  setPrivateDataPath(private_folder.c_str());

  // With no paths given, the database derives its file from the private data path set above.
  BrevantoDb::Init(rtc::Pathname(), rtc::Pathname());
  BrevantoDb* db = BrevantoDb::_instance.load();
  ASSERT_NE(db, nullptr);
  EXPECT_NE(db->db(), nullptr);
  EXPECT_NE(db->read_db(), nullptr);
  const std::string file = private_folder + "/sql.db";
  EXPECT_EQ(TableNames(file), kFreshTables);
  EXPECT_EQ(StoredVersion(file), 25);
  EXPECT_EQ(JournalMode(file), "wal");
  EXPECT_TRUE(log_.Contains("initializing database"));
  EXPECT_TRUE(log_.Contains("set version to 25"));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("public/sql.db")));
}

TEST_F(UsageDbOpenTest, WithoutAPrivateFolderNoFileIsMadeAndTheObjectStaysUsable) {
  const std::string cwd_file = std::filesystem::current_path() / "sql.db";
  // The working directory may already hold such a file from elsewhere, so the test compares before
  // and after instead of demanding that none exists.
  const bool existed = std::filesystem::exists(cwd_file);
  BrevantoDb::Init(rtc::Pathname(), rtc::Pathname());
  BrevantoDb* db = BrevantoDb::_instance.load();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->db(), nullptr);
  EXPECT_TRUE(log_.Contains("could not open database file"));
  EXPECT_EQ(std::filesystem::exists(cwd_file), existed);
}

TEST_F(UsageDbOpenTest, AFileLeftInThePersistentFolderMovesWithItsUncheckpointedLog) {
  const std::string public_folder = Folder("public");
  const std::string private_folder = Folder("private");
  setPersistentDataPath(public_folder.c_str());
  setPrivateDataPath(private_folder.c_str());
  // An older program that stopped with changes still in its log: the files are copied while
  // a connection keeps them there.
  const std::string scratch = Folder("scratch") + "/sql.db";
  ASSERT_NO_FATAL_FAILURE(brevanto_test::WriteFixtureAtVersion(scratch, 25));
  {
    // This connection must stay open during the copy: when the last connection to a WAL database
    // closes, SQLite normally checkpoints the log and deletes it.
    RawDb writer(scratch);
    // With automatic checkpoints off, the new limit row stays in the "-wal" file and is not yet in
    // the main one.
    ASSERT_TRUE(writer.Exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                            "INSERT INTO limits VALUES (3, 0, 77, 3, 0, 0);"))
        << writer.error();
    for (const char* suffix : {"", "-wal"}) {
      std::filesystem::copy_file(scratch + suffix, public_folder + "/sql.db" + suffix);
    }
  }
  // A WAL file starts with a 32-byte header, so a larger size means it holds frames. Otherwise the
  // test would prove nothing about the log.
  ASSERT_GT(std::filesystem::file_size(public_folder + "/sql.db-wal"), 32u);

  BrevantoDb::Init(rtc::Pathname(), rtc::Pathname());
  EXPECT_TRUE(log_.Contains("moving database from public to private path"));
  EXPECT_FALSE(std::filesystem::exists(public_folder + "/sql.db"));
  EXPECT_FALSE(std::filesystem::exists(public_folder + "/sql.db-wal"));
  const std::string file = private_folder + "/sql.db";
  EXPECT_EQ(StoredVersion(file), 25);
  RawDb moved(file, SQLITE_OPEN_READONLY);
  // The 77 was only in the log, so finding it shows that the log moved along with the file and was
  // applied. The usage rows come from the fixture.
  EXPECT_EQ(moved.Int("SELECT usage_limit FROM limits WHERE interface_id=3"), 77);
  EXPECT_EQ(moved.Int("SELECT count(*) FROM intf_netw_stats"), 3);
}

TEST_F(UsageDbOpenTest, OlderVersionsUpgradeStepByStepKeepingLimitsAndUsage) {
  for (int version : {1, 3, 18, 19, 24}) {
    SCOPED_TRACE("version " + std::to_string(version));
    const std::string file = dir_.File("v" + std::to_string(version) + ".db");
    ASSERT_NO_FATAL_FAILURE(brevanto_test::WriteFixtureAtVersion(file, version));
    const std::vector<std::string> rows = FixtureRows(file);
    // Guards the later comparison, which two empty lists would also pass.
    ASSERT_EQ(rows.size(), 5u);
    log_.Clear();

    ASSERT_NE(Open(file)->db(), nullptr);
    BrevantoDb::Deinit();

    EXPECT_EQ(StoredVersion(file), 25);
    EXPECT_EQ(FixtureRows(file), rows);
    EXPECT_EQ(JournalMode(file), "wal");
    // Asks only that the fresh tables are present; further tables left in an upgraded file are
    // accepted.
    for (const std::string& table : kFreshTables) EXPECT_TRUE(TableNames(file).count(table)) << table;
    EXPECT_FALSE(log_.Contains("initializing database"));
    const std::vector<std::string> lines = log_.Lines();
    int previous = -1;
    for (int from = 1; from < 25; ++from) {
      const std::string step =
          "upgrading brevanto db from version " + std::to_string(from) + " to version " + std::to_string(from + 1);
      // From version 18, the steps 18 to 19 up to 24 to 25 are each logged once, and those from 1
      // to 17 not at all.
      EXPECT_EQ(log_.Count(step), from >= version ? 1u : 0u) << step;
      const int index = brevanto_test::IndexOf(lines, step);
      if (index >= 0) {
        // Skipped steps have no index, so the order is checked among the logged ones, each of
        // which must come after the one before.
        EXPECT_GT(index, previous) << step << " out of order";
        previous = index;
      }
    }
  }
}

TEST_F(UsageDbOpenTest, ANewerOrMeaninglessVersionGetsTheFreshTables) {
  for (int stored : {26, 0, -3}) {
    SCOPED_TRACE("stored version " + std::to_string(stored));
    // The offset of 100 keeps the names free of a minus sign: 26, 0 and -3 become v126, v100 and
    // v97.
    const std::string file = dir_.File("v" + std::to_string(stored + 100) + ".db");
    // Lets the engine make a valid current file first, so that the version number edited below is
    // what sends the next open down the fresh path.
    ASSERT_NE(Open(file)->db(), nullptr);
    BrevantoDb::Deinit();
    {
      RawDb raw(file);
      ASSERT_TRUE(raw.Exec("INSERT INTO speedtest_results (test_completion_time, result) VALUES (1, '{}');"
                           "CREATE TABLE applications (id INTEGER PRIMARY KEY, path TEXT);"
                           "UPDATE dbversion SET version=" + std::to_string(stored)))
          << raw.error();
    }
    // The first open logged "initializing database" too; without clearing, the check below would
    // pass on that old line.
    log_.Clear();
    ASSERT_NE(Open(file)->db(), nullptr);
    BrevantoDb::Deinit();
    EXPECT_TRUE(log_.Contains("initializing database"));
    EXPECT_EQ(StoredVersion(file), 25);
    RawDb raw(file, SQLITE_OPEN_READONLY);
    // The row inserted above is gone, so the set-up replaces the tables it knows and does not
    // merely add missing ones.
    EXPECT_EQ(raw.Int("SELECT count(*) FROM speedtest_results"), 0);
    EXPECT_TRUE(TableNames(file).count("applications")) << "tables the script does not name survive";
  }
}

// A file that SQLite calls no database or damaged is kept aside under another name, with
// its log, and a new database takes its place.
TEST_F(UsageDbOpenTest, ADamagedFileIsKeptAsideAndReplaced) {
  struct Case {
    const char* name;
    bool corrupt_pages;
  };
  for (const Case& c : std::vector<Case>{{"not a database", false}, {"damaged pages", true}}) {
    SCOPED_TRACE(c.name);
    // A folder per case, so the ".damaged" files of one case cannot be taken for those of the
    // next.
    TempDir folder;
    const std::string file = folder.File("sql.db");
    if (c.corrupt_pages) {
      ASSERT_NO_FATAL_FAILURE(brevanto_test::WriteFixtureAtVersion(file, 25));
      std::string bytes = ReadFileText(file);
      // Makes sure the overwrite below stays inside the buffer and that the file goes on past its
      // first 4096 bytes.
      ASSERT_GT(bytes.size(), 4096u);
      // The schema page's cell pointers and cells, past the 100-byte file header.
      for (size_t i = 100; i < 4096; ++i) bytes[i] = static_cast<char>(0xA5);
      ASSERT_TRUE(WriteFileText(file, bytes));
    } else {
      // Without SQLite's header at the start, the file is not recognised as a database at all,
      // whereas the other case keeps its header and breaks behind it.
      ASSERT_TRUE(WriteFileText(file, std::string(8192, 'x')));
    }
    ASSERT_TRUE(WriteFileText(file + "-wal", "old log"));
    const std::string damaged = ReadFileText(file);

    ASSERT_NE(Open(file)->db(), nullptr);
    BrevantoDb::Deinit();

    EXPECT_EQ(ReadFileText(file + ".damaged"), damaged);
    // The suffix order matters: SQLite looks for a log under the database's name plus "-wal", so
    // the kept pair still belongs together.
    EXPECT_EQ(ReadFileText(file + ".damaged-wal"), "old log");
    EXPECT_EQ(StoredVersion(file), 25);
    EXPECT_EQ(TableNames(file), kFreshTables);
  }
}

// A file that cannot be opened for any other reason is left as it is, and the database runs
// without a file: writes log their failure, queries answer empty.
TEST_F(UsageDbOpenTest, AFileThatCannotBeOpenedIsLeftAloneAndTheDatabaseRunsWithoutIt) {
  const std::string locked = dir_.File("locked.db");
  ASSERT_NO_FATAL_FAILURE(brevanto_test::WriteVersionOneFixture(locked));
  RawDb holder(locked);
  // The open transaction holds the lock until holder is destroyed at the end of the test, so it
  // outlasts the whole loop.
  ASSERT_TRUE(holder.Exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;")) << holder.error();
  const std::string locked_bytes = ReadFileText(locked);
  const std::string folder_path = Folder("a-folder");

  struct Case {
    const char* name;
    std::string path;
  };
  for (const Case& c : std::vector<Case>{{"locked by another connection", locked},
                                         {"a folder", folder_path},
                                         {"in a missing folder", dir_.File("missing/sql.db")}}) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    BrevantoDb* db = Open(c.path);
    EXPECT_EQ(db->db(), nullptr);
    EXPECT_EQ(db->read_db(), nullptr);
    EXPECT_TRUE(log_.Contains("could not open database file"));
    // Setting a file aside is for damaged ones; a lock or a wrong path says nothing about the
    // content.
    EXPECT_FALSE(std::filesystem::exists(c.path + ".damaged"));

    Json::Value result(Json::objectValue);
    result["download"] = 100;
    {
      // The inner block ends the transaction before the flush, so begin, insert and commit are all
      // posted by then and each leaves its own failure line.
      BrevantoDb::Transaction transaction = db->transaction();
      db->addSpeedtestResult(result);
    }
    FlushWriter(db);
    EXPECT_TRUE(log_.Contains("could not prepare begin transaction query for MSG_BEGIN_TRANSACTION"));
    EXPECT_TRUE(log_.Contains("could not prepare limit row query for MSG_ADD_SPEEDTEST_RESULT"));
    EXPECT_TRUE(log_.Contains("could not prepare commit transaction query for MSG_COMMIT_TRANSACTION"));
    EXPECT_EQ(db->getSpeedtestResultsSince(5), Json::Value(Json::arrayValue));
    EXPECT_EQ(db->getAppId("/usr/bin/app", true), -1);
    Json::Value server(Json::objectValue);
    server["id"] = "us-east";
    EXPECT_EQ(db->getServerId(server, true), -1);
    BrevantoDb::Deinit();
  }
  EXPECT_EQ(ReadFileText(locked), locked_bytes);
  EXPECT_TRUE(std::filesystem::is_directory(folder_path));
  // The failed open did not create the missing folder either.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("missing")));
}

// A file whose folder is made after the database was built (a first start on an empty data
// folder) is opened by the writer before its first write once the folder is there; what was
// written from then on is in the file at the next start.
TEST_F(UsageDbOpenTest, AFileWhoseFolderAppearsLaterIsOpenedBeforeTheNextWrite) {
  const std::string folder = dir_.File("made-later");
  const std::string file = folder + "/sql.db";
  BrevantoDb* db = Open(file);
  EXPECT_EQ(db->db(), nullptr);
  EXPECT_TRUE(log_.Contains("could not open database file, its folder " + folder + "/ is missing")) << log_.Text();
  // This write is lost, not kept for later: its values 1000 and 3 must not turn up once the file
  // opens.
  db->updateLimitFor("eth-later", 1000, 3);
  FlushWriter(db);
  EXPECT_EQ(db->db(), nullptr) << "no folder yet: the write fails as before";
  EXPECT_FALSE(std::filesystem::exists(folder));

  std::filesystem::create_directories(folder);
  // The folder alone changes nothing; handling this write is what opens the file, in time for the
  // write itself to be stored.
  db->updateLimitFor("eth-later", 5000, 7);
  db->updateUsageFor("eth-later", 1234);
  FlushWriter(db);
  ASSERT_NE(db->db(), nullptr) << log_.Text();
  EXPECT_NE(db->read_db(), nullptr);
  EXPECT_TRUE(log_.Contains("the database's folder " + folder + "/ is there now, opening the database"));
  auto stored = db->getUsageLimitFor("eth-later", UsageLimitDatabase::kStoredResetDay);
  EXPECT_EQ(stored->max, 5000u);
  EXPECT_EQ(stored->resetDay, 7);
  EXPECT_EQ(stored->usage, 1234u);

  BrevantoDb::Deinit();
  // Deinit ended the old object, so the pointer has to be taken anew. Reading through a new object
  // shows that the values came from the file and not from memory.
  db = Open(file);
  stored = db->getUsageLimitFor("eth-later", UsageLimitDatabase::kStoredResetDay);
  EXPECT_EQ(stored->max, 5000u);
  EXPECT_EQ(stored->usage, 1234u);
}

}  // namespace
}  // namespace brevanto
