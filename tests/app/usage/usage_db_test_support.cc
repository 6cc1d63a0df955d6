#include "app/usage/usage_db_test_support.h"

#include <chrono>
#include <mutex>

#include "app/engine/message_data.h"
#include "app/usage/brevanto_db.h"
#include "app/usage/schema.h"

namespace brevanto_test {
namespace {

std::mutex g_posts_mutex;
std::vector<EnginePosts::Post> g_posts;  // guarded by g_posts_mutex

void TakeEnginePost(uint32_t id, std::unique_ptr<rtc::MessageData> data) {
  auto* adapter = dynamic_cast<brevanto::NewAdapterMessageData*>(data.get());
  std::lock_guard<std::mutex> lock(g_posts_mutex);
  g_posts.push_back({id, adapter ? adapter->guid : std::string()});
}

}  // namespace

EnginePosts::EnginePosts() {
  std::lock_guard<std::mutex> lock(g_posts_mutex);
  g_posts.clear();
  brevanto::BrevantoDb::SetEnginePosterForTesting(&TakeEnginePost);
}

EnginePosts::~EnginePosts() { brevanto::BrevantoDb::SetEnginePosterForTesting(nullptr); }

std::vector<EnginePosts::Post> EnginePosts::Taken() const {
  std::lock_guard<std::mutex> lock(g_posts_mutex);
  return g_posts;
}

size_t EnginePosts::Count(uint32_t id) const {
  size_t count = 0;
  for (const Post& post : Taken()) count += post.id == id ? 1 : 0;
  return count;
}

RawDb::RawDb(const std::string& path, int flags) {
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    error_ = db_ ? sqlite3_errmsg(db_) : "no memory";
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

RawDb::~RawDb() { sqlite3_close(db_); }

bool RawDb::Exec(const std::string& sql) {
  if (!db_) return false;
  char* message = nullptr;
  const bool ok = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
  error_ = message ? message : "";
  sqlite3_free(message);
  return ok;
}

std::vector<std::string> RawDb::Column(const std::string& sql) {
  std::vector<std::string> values;
  sqlite3_stmt* stmt = nullptr;
  if (!db_ || sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    error_ = db_ ? sqlite3_errmsg(db_) : "not open";
    return values;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    values.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
  }
  sqlite3_finalize(stmt);
  return values;
}

int64_t RawDb::Int(const std::string& sql) {
  const std::vector<std::string> values = Column(sql);
  return values.empty() || values[0] == "NULL" ? -1 : std::stoll(values[0]);
}

int64_t StoredVersion(const std::string& path) {
  RawDb db(path, SQLITE_OPEN_READONLY);
  return db.Int("select `version` from dbversion where `name`='brevanto'");
}

std::set<std::string> TableNames(const std::string& path) {
  RawDb db(path, SQLITE_OPEN_READONLY);
  const std::vector<std::string> names = db.Column("select name from sqlite_master where type='table'");
  std::set<std::string> tables(names.begin(), names.end());
  tables.erase("sqlite_sequence");
  return tables;
}

std::string IntegrityCheck(const std::string& path) {
  RawDb db(path, SQLITE_OPEN_READONLY);
  if (!db.ok()) return "cannot open: " + db.error();
  std::string findings;
  for (const std::string& line : db.Column("PRAGMA integrity_check")) findings += (findings.empty() ? "" : "; ") + line;
  return findings.empty() ? "no answer: " + db.error() : findings;
}

void WriteVersionOneFixture(const std::string& path) {
  RawDb db(path);
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_TRUE(db.Exec(
      "CREATE TABLE dbversion (`name` VARCHAR(255) PRIMARY KEY NOT NULL, `version` INTEGER);"
      "INSERT INTO dbversion VALUES ('brevanto', 1);"
      "CREATE TABLE `interface` (`id` INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, `guid` TEXT NOT NULL UNIQUE,"
      " `name` TEXT DEFAULT NULL, `type` INTEGER DEFAULT 0, `lastSeen` INTEGER DEFAULT 0);"
      "CREATE TABLE `intf_netw_stats` (`interface_id` INTEGER NOT NULL, `network_id` INTEGER NOT NULL, `day` INTEGER,"
      " `usage` INTEGER DEFAULT 0, `ignore_date` INTEGER DEFAULT 0, PRIMARY KEY (`interface_id`,`network_id`,`day`));"
      "CREATE TABLE `network` (`id` INTEGER PRIMARY KEY NOT NULL, `mac` TEXT NOT NULL UNIQUE, `name` TEXT,"
      " `lastSeen` INTEGER DEFAULT 0);"
      "CREATE TABLE `limits` (`interface_id` INTEGER NOT NULL, `network_id` INTEGER NOT NULL,"
      " `usage_limit` INTEGER DEFAULT 0, `reset_day` INTEGER DEFAULT 0, PRIMARY KEY (`interface_id`,`network_id`));"
      "CREATE TABLE `applications` (`id` INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, `path` TEXT NOT NULL UNIQUE);"
      "INSERT INTO interface (guid, type) VALUES ('en0', 1), ('pdp_ip0', 4);"
      "INSERT INTO limits VALUES (1, 0, 5000000000, 12), (2, 0, 2000000000, 1);"
      "INSERT INTO intf_netw_stats (interface_id, network_id, day, usage) VALUES"
      " (1, 0, 1260110, 123456789), (1, 0, 1260111, 42), (2, 0, 1260110, 9000000000);"))
      << db.error();
}

void WriteFixtureAtVersion(const std::string& path, int version) {
  WriteVersionOneFixture(path);
  RawDb db(path);
  for (int from = 1; from < version; ++from) {
    ASSERT_TRUE(db.Exec(brevanto::upgradeCommands[from - 1])) << "step from " << from << ": " << db.error();
  }
  ASSERT_TRUE(db.Exec("UPDATE dbversion SET version=" + std::to_string(version)));
}

std::vector<std::string> FixtureRows(const std::string& path) {
  RawDb db(path, SQLITE_OPEN_READONLY);
  std::vector<std::string> rows = db.Column(
      "SELECT 'limits ' || interface_id || ' ' || network_id || ' ' || usage_limit || ' ' || reset_day FROM limits"
      " ORDER BY interface_id");
  for (const std::string& row :
       db.Column("SELECT 'usage ' || interface_id || ' ' || day || ' ' || usage FROM intf_netw_stats"
                 " ORDER BY interface_id, day")) {
    rows.push_back(row);
  }
  return rows;
}

void FlushWriter(brevanto::BrevantoDb* db) {
  db->thread()->BlockingCall([] {});
}

void FlushWriterUntilNone(brevanto::BrevantoDb* db, uint32_t id) {
  // Asked on the writer thread, between two of its messages, so that none is half done.
  bool pending = true;
  for (int round = 0; round < 1000 && pending; ++round) {
    db->thread()->BlockingCall([&] { pending = db->thread()->HasPending(db, id); });
  }
  if (!pending) return;
  ADD_FAILURE() << "message " << id << " kept coming back";
}

HeldWriter::HeldWriter(brevanto::BrevantoDb* db) {
  std::shared_future<void> released = release_.get_future().share();
  // Bounded: a test that never releases it fails elsewhere, and the writer goes on.
  db->thread()->PostTask([released] { released.wait_for(std::chrono::seconds(60)); });
}

void HeldWriter::Release() {
  if (released_) return;
  released_ = true;
  release_.set_value();
}

brevanto::BrevantoDb* UsageDbFixture::Open(const std::string& file, const std::string& temp) {
  brevanto::BrevantoDb::Init(rtc::Pathname(file), temp.empty() ? rtc::Pathname() : rtc::Pathname(temp));
  return brevanto::BrevantoDb::_instance.load();
}

}  // namespace brevanto_test
