// Speed-test history, and the row ids of applications and servers.

#include <sqlite3.h>

#include <json/writer.h>

#include <cstdlib>

#include "app/usage/brevanto_db.h"
#include "app/usage/db_messages.h"
#include "app/usage/statements.h"
#include "base/jsonutil.h"
#include "base/timefunc.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

const char kSqlSelectSpeedtestResults[] =
    "select `test_completion_time`, `result` from `speedtest_results` ORDER BY `test_completion_time` DESC LIMIT ?1";
const char kSqlSelectApp[] = "select `id` from `applications` where `path`=?1";
const char kSqlInsertApp[] = "insert into `applications` (`path`) values (?1)";
const char kSqlSelectServer[] = "select `db_id` from `servers` where `id`=?1";
const char kSqlInsertServer[] = "insert into `servers` (`id`,'longName') values (?1,?2)";

// How one table's id lookups and inserts report their failures.
struct IdTable {
  const char* select;
  const char* insert;
  const char* no_select;
  const char* no_insert;
  const char* no_reselect;
  const char* wrong_columns;
  const char* insert_failed;
  const char* still_missing;
};

const IdTable kApplications = {kSqlSelectApp,
                               kSqlInsertApp,
                               "failed to make prepared statement for getAppId",
                               "failed to make prepared statement for insert app",
                               "failed to make prepared statement for select app id",
                               "columns returned for app was not 1",
                               "failed to insert new app row",
                               "still no interface row for "};
const IdTable kServers = {kSqlSelectServer,
                          kSqlInsertServer,
                          "failed to make prepared statement for getServerId",
                          "failed to make prepared statement for insert server",
                          "failed to make prepared statement for select server id",
                          "columns returned for server was not 1",
                          "failed to insert new server row",
                          "still no server row for "};

// The member `key` of `object` as text; empty when it is missing or not a plain value.
std::string Text(const Json::Value& object, const char* key) {
  const Json::Value& value = object.isObject() ? object[key] : Json::Value::nullSingleton();
  return value.isConvertibleTo(Json::stringValue) ? value.asString() : std::string();
}

enum class Lookup { kFound, kMissing, kFailed };

Lookup SelectId(BrevantoDb& db, const IdTable& table, const char* no_statement, const std::string& key,
                int32_t* id) {
  CachedStmt stmt = db.getCachedStmt(table.select);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << no_statement;
    return Lookup::kFailed;
  }
  if (sqlite3_bind_text(stmt.get(), 1, key) != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << kBindFailed;
    return Lookup::kFailed;
  }
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return Lookup::kMissing;
  if (sqlite3_column_count(stmt.get()) != 1) {
    RTC_LOG(LS_ERROR) << table.wrong_columns;
    return Lookup::kFailed;
  }
  *id = sqlite3_column_int32(stmt.get(), 0);
  return Lookup::kFound;
}

// Looks `key` up in `table`, and with `create` adds its row (with `second` as the second
// value when the insert takes one); -1 when there is none or a step fails.
int32_t FindOrCreate(BrevantoDb& db, const IdTable& table, const std::string& key, const std::string* second,
                     bool create) {
  int32_t id = -1;
  const Lookup found = SelectId(db, table, table.no_select, key, &id);
  if (found != Lookup::kMissing) return found == Lookup::kFound ? id : -1;
  if (!create) return -1;
  {
    CachedStmt insert = db.getCachedStmt(table.insert);
    if (!insert) {
      RTC_LOG(LS_ERROR) << table.no_insert;
      return -1;
    }
    if (sqlite3_bind_text(insert.get(), 1, key) != SQLITE_OK ||
        (second && sqlite3_bind_text(insert.get(), 2, *second) != SQLITE_OK)) {
      RTC_LOG(LS_ERROR) << kBindFailed;
      return -1;
    }
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
      RTC_LOG(LS_ERROR) << table.insert_failed << " : " << SqliteMessage(db.db());
      return -1;
    }
  }
  const Lookup created = SelectId(db, table, table.no_reselect, key, &id);
  if (created == Lookup::kMissing) {
    RTC_LOG(LS_ERROR) << table.still_missing << key << ", failing" << " : " << SqliteMessage(db.db());
  }
  return created == Lookup::kFound ? id : -1;
}

}  // namespace

std::string StyledJsonText(const Json::Value& value) {
  thread_local Json::StyledWriter writer;
  return writer.write(value);
}

void BrevantoDb::addSpeedtestResult(const Json::Value& result) {
  db_thread_->Post(RTC_FROM_HERE, this, MSG_ADD_SPEEDTEST_RESULT, new msgSpeedtestResultData(result, TimeUTCSeconds()));
}

Json::Value BrevantoDb::getSpeedtestResultsSince(uint16_t count) {
  Json::Value results(Json::arrayValue);
  if (!db_) return results;
  CachedStmt stmt = getCachedStmt(kSqlSelectSpeedtestResults, read_db_);
  if (!stmt) {
    RTC_LOG(LS_ERROR) << "failed to make prepared statement for getSpeedtestResultsSince";
    return results;
  }
  if (sqlite3_bind_uint32(stmt.get(), 1, count) != SQLITE_OK) {
    RTC_LOG(LS_ERROR) << kBindFailed;
    return results;
  }
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    const int columns = sqlite3_column_count(stmt.get());
    if (columns != 2) {
      RTC_LOG(LS_ERROR) << "columns returned for speedtest_results was not 2, got " << columns;
      break;
    }
    Json::Value result;
    const std::string text = sqlite3_column_string(stmt.get(), 1);
    if (ParseJsonBounded(text, JsonParseLimits(), &result) == JsonParseResult::kOk && result.isObject()) {
      results.append(std::move(result));
    }
  }
  return results;
}

int32_t BrevantoDb::getAppId(const std::string& path, bool create) {
  // Paths that read as a number name no application.
  if (std::strtol(path.c_str(), nullptr, 10) != 0 || path == "0") return -1;
  return FindOrCreate(*this, kApplications, path, nullptr, create);
}

int32_t BrevantoDb::getServerId(const Json::Value& server, bool create) {
  const std::string long_name = Text(server, "longName");
  return FindOrCreate(*this, kServers, Text(server, "id"), &long_name, create);
}

}  // namespace brevanto
