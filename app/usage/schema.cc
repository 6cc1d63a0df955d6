/*
 * Builds the SQL text of the usage database: one script for a fresh file and one text per version
 * step for older files. Both draw on the same table definitions, so a fresh file and an upgraded
 * one agree on the tables they share. The `sessions` definition is assembled from a column list,
 * and older steps use a shorter prefix of that list. The strings are put together during static
 * initialization, in the order they stand here, so the column list and the table texts must stay
 * above the scripts that use them.
 */
#include "app/usage/schema.h"

#include <cstddef>
#include <vector>

namespace brevanto {
namespace {

// The columns of `sessions` in the order they were added over the versions; older versions
// created the table with a prefix of them.
const std::vector<std::string> kSessionColumns = {
    "`id` INTEGER PRIMARY KEY  AUTOINCREMENT  NOT NULL  UNIQUE ",
    "`session_start` INTEGER DEFAULT 0 ",
    "`session_end` INTEGER DEFAULT 0 ",
    "`session_length` INTEGER DEFAULT 0",
    "`failovers` INTEGER DEFAULT 0",
    "`bytes_retrans` INTEGER DEFAULT 0",
    "`up_conns` INTEGER DEFAULT 0",
    "`up_combined_mbps` REAL DEFAULT 0.0",
    "`up_fastest_mbps` REAL DEFAULT 0.0",
    "`down_conns` INTEGER DEFAULT 0",
    "`down_combined_mbps` REAL DEFAULT 0.0",
    "`down_fastest_mbps` REAL DEFAULT 0.0",
    "`cp_detect` INTEGER DEFAULT 0",
    "`cp_success` INTEGER DEFAULT 0",
    "`max_upload_mbps` REAL DEFAULT 0.0",
    "`max_download_mbps` REAL DEFAULT 0.0",
    "`bytes_recv` INTEGER DEFAULT 0",
    "`bytes_sent` INTEGER DEFAULT 0",
    "`encrypted_bytes_recv` INTEGER DEFAULT 0",
    "`encrypted_bytes_sent` INTEGER DEFAULT 0",
    "`uuid` TEXT DEFAULT NULL",
    "`disconnect_reason` TEXT DEFAULT NULL",
    "`session_type` TEXT DEFAULT NULL",
    "`server` TEXT DEFAULT NULL",
    "`extended_disconnect_reason` TEXT DEFAULT NULL",
};

// Joins the first `columns` entries into a CREATE TABLE without a closing semicolon, which the
// callers add. The count must not exceed the 25 entries of the list, since the index is not
// checked. 12 ends at `down_fastest_mbps`, 14 at `cp_success` and 20 at `encrypted_bytes_sent`. A
// column inserted in the middle would therefore change what the old upgrade steps create, so new
// ones belong at the end, together with an ALTER step.
std::string CreateSessions(size_t columns) {
  std::string sql = "CREATE TABLE `sessions` (";
  for (size_t i = 0; i < columns; ++i) sql += (i ? ", " : "") + kSessionColumns[i];
  return sql + ")";
}

const char kCreateInterface[] =
    "CREATE TABLE `interface` (`id` INTEGER PRIMARY KEY  AUTOINCREMENT  NOT NULL  UNIQUE , `guid` TEXT NOT NULL  "
    "UNIQUE, `name` TEXT DEFAULT NULL, `type` INTEGER DEFAULT 0, `lastSeen` INTEGER DEFAULT 0 )";
// One row per interface, network and day, as the three-part key demands.
const char kCreateIntfNetwStats[] =
    "CREATE TABLE `intf_netw_stats` (`interface_id` INTEGER NOT NULL ,`network_id` INTEGER NOT NULL ,`day` "
    "INTEGER,`usage` INTEGER DEFAULT 0, `ignore_date` INTEGER DEFAULT 0, PRIMARY KEY "
    "(`interface_id`,`network_id`,`day`) )";
const char kCreateNetwork[] =
    "CREATE TABLE `network` (`id` INTEGER PRIMARY KEY  NOT NULL ,`mac` TEXT NOT NULL UNIQUE,`name` TEXT,`lastSeen` "
    "INTEGER DEFAULT 0)";
// The last two columns stand in the order in which steps 1 and 2 add them to an older file.
const char kCreateLimits[] =
    "CREATE TABLE `limits` (`interface_id` INTEGER NOT NULL ,`network_id` INTEGER NOT NULL , `usage_limit` INTEGER "
    "DEFAULT 0, `reset_day` INTEGER DEFAULT 0 , `ignore_date` INTEGER DEFAULT 0, `usage_daily_limit` INTEGER "
    "DEFAULT 0,PRIMARY KEY (`interface_id`,`network_id`))";
const char kCreateLimitsBoost[] =
    "CREATE TABLE `limits_boost` (`interface_id` INTEGER NOT NULL ,`network_id` INTEGER NOT NULL , `day` INTEGER "
    "DEFAULT 0 , `usage_monthly_extra` INTEGER DEFAULT 0, `usage_daily_extra` INTEGER DEFAULT 0)";
const char kCreateServers[] =
    "CREATE TABLE `servers` (`db_id` INTEGER PRIMARY KEY NOT NULL,`id` TEXT NOT NULL UNIQUE,`longName` TEXT NOT "
    "NULL)";
// The index is not unique, so several sessions may carry the same uuid. It serves the lookups and
// updates that filter `sessions` by uuid.
const char kCreateSessionsIndex[] = "CREATE INDEX `idx_sessions_uuid` ON `sessions` (`uuid`)";
const char kCreateApplicationHosts[] =
    "CREATE TABLE `applicationHosts` (`application_id` INTEGER NOT NULL,`hostname` TEXT DEFAULT NULL, "
    "`webProtocol` TEXT NOT NULL ,`ip` TEXT NOT NULL ,`protocol` TEXT NOT NULL , `port` INTEGER NOT NULL, PRIMARY "
    "KEY (`application_id`, `hostname`,`webProtocol`,`ip`,`protocol`,`port`))";
// Here `flow_id` is itself the row key, so a flow has at most one row. Step 13 made an earlier
// form with a separate `id`, and step 19 replaces that table, dropping its rows.
const char kCreateStreamingStats[] =
    "CREATE TABLE `streaming_stats` (`flow_id` INTEGER PRIMARY KEY NOT NULL UNIQUE, `start_time` INTEGER DEFAULT "
    "0, `session_json` TEXT NOT NULL)";
const char kCreateOverallStreamingStats[] =
    "CREATE TABLE `overall_streaming_stats` (`id` INTEGER PRIMARY KEY  AUTOINCREMENT  NOT NULL  UNIQUE , "
    "`stream_start_time` INTEGER DEFAULT 0, `stream_end_time` INTEGER DEFAULT 0, `total_streams` INTEGER DEFAULT "
    "0, `unique_saves_stream` INTEGER DEFAULT 0, `total_speed_saves_stream` INTEGER DEFAULT 0, "
    "`total_redundant_saves_stream` INTEGER DEFAULT 0, `total_failover_saves` INTEGER DEFAULT 0)";
const char kCreateSpeedtestResults[] =
    "CREATE TABLE `speedtest_results` (`id` INTEGER PRIMARY KEY  AUTOINCREMENT  NOT NULL  UNIQUE , "
    "`test_completion_time` INTEGER DEFAULT 0,`result` TEXT NOT NULL)";
// Holds the sums of sessions that were deleted from `sessions`. There is no AUTOINCREMENT because
// the roll-up code writes a fixed `id` of 1 and replaces that row each time.
const char kCreateSessionsRollup[] =
    "CREATE TABLE `sessions_rollup` (`id` INTEGER PRIMARY KEY NOT NULL, `num_sessions` INTEGER DEFAULT 0, "
    "`rolled_up_through` INTEGER DEFAULT 0, `session_start` INTEGER DEFAULT 0, `session_end` INTEGER DEFAULT 0, "
    "`session_length` INTEGER DEFAULT 0, `failovers` INTEGER DEFAULT 0, `bytes_retrans` INTEGER DEFAULT 0, "
    "`cp_detect` INTEGER DEFAULT 0, `cp_success` INTEGER DEFAULT 0, `max_upload_mbps` REAL DEFAULT 0.0, "
    "`max_download_mbps` REAL DEFAULT 0.0, `bytes_recv` INTEGER DEFAULT 0, `bytes_sent` INTEGER DEFAULT 0, "
    "`encrypted_bytes_recv` INTEGER DEFAULT 0, `encrypted_bytes_sent` INTEGER DEFAULT 0)";
// With a write-ahead log, a second connection can go on reading committed rows while another one
// writes.
const char kJournalModeWal[] = "PRAGMA journal_mode=WAL";

// Yields two statements, such as "DROP TABLE IF EXISTS `servers`;CREATE TABLE `servers` (...);".
// Existing rows are lost, and IF EXISTS lets the text run on an empty file too. `table` must be
// the name used inside `create`, otherwise the CREATE meets the old table and fails.
std::string DropAndCreate(const char* table, const std::string& create) {
  return std::string("DROP TABLE IF EXISTS `") + table + "`;" + create + ";";
}

}  // namespace

// The primary key on `name` is what lets the replace statement below overwrite the version instead
// of adding a second row.
const char kSqlCreateVersionTable[] =
    "create table if not exists dbversion (`name` VARCHAR(255) PRIMARY KEY NOT NULL, `version` INTEGER)";
const char kSqlSelectVersion[] = "select `version` from `dbversion` where `name`='brevanto'";
const char kSqlSetVersionFormat[] = "replace into `dbversion` (`name`,`version`) values ('brevanto', %d)";

// The index has to follow its table. Dropping `sessions` also drops an index left from an earlier
// run, so the plain CREATE INDEX finds the name free. `location_speeds` is dropped and not made
// again, which matches step 5. Because the journal mode change sits in the middle, the script as a
// whole cannot be wrapped in one transaction on a file that is not in that mode yet.
const std::string kSqlFreshDatabase =
    DropAndCreate("interface", kCreateInterface) + DropAndCreate("intf_netw_stats", kCreateIntfNetwStats) +
    DropAndCreate("network", kCreateNetwork) + DropAndCreate("limits", kCreateLimits) +
    DropAndCreate("limits_boost", kCreateLimitsBoost) + DropAndCreate("servers", kCreateServers) +
    "DROP TABLE IF EXISTS `location_speeds`;" +
    DropAndCreate("sessions", CreateSessions(kSessionColumns.size())) + kCreateSessionsIndex + ";" +
    DropAndCreate("applicationHosts", kCreateApplicationHosts) +
    DropAndCreate("streaming_stats", kCreateStreamingStats) +
    DropAndCreate("overall_streaming_stats", kCreateOverallStreamingStats) +
    DropAndCreate("speedtest_results", kCreateSpeedtestResults) + kJournalModeWal + ";" +
    DropAndCreate("sessions_rollup", kCreateSessionsRollup);

// A file of version 22 needs the texts at indexes 21, 22 and 23 to reach 25. Raising kDbVersion
// without adding a text still compiles and leaves an empty last step. Steps 9, 14, 16, 19 and 24
// reuse the current table definitions, so changing one of those constants changes the old step as
// well; an ALTER added later for the same column would then fail as a duplicate. Write the old
// text out in the step first, as step 13 does. Steps 6, 11 and 12 discard the stored sessions.
const std::array<std::string, kDbVersion - 1> upgradeCommands = {
    /* 1 */ "ALTER TABLE `limits` ADD COLUMN `ignore_date` INTEGER DEFAULT 0;",
    /* 2 */ "ALTER TABLE `limits` ADD COLUMN `usage_daily_limit` INTEGER DEFAULT 0;",
    /* 3 */
    "DROP TABLE IF EXISTS `limits_boost`; CREATE TABLE `limits_boost` (`interface_id` INTEGER NOT NULL "
    ",`network_id` INTEGER NOT NULL , `day` INTEGER DEFAULT 0 , `usage_monthly_extra` INTEGER DEFAULT "
    "0,`usage_daily_extra` INTEGER DEFAULT 0);",
    /* 4 */
    "DROP TABLE IF EXISTS `servers`;CREATE TABLE `servers` (`db_id` INTEGER PRIMARY KEY NOT NULL,`id` TEXT NOT "
    "NULL UNIQUE,`longName` TEXT NOT NULL);DROP TABLE IF EXISTS `location_speeds`;CREATE TABLE `location_speeds` "
    "(`server_id` INTEGER NOT NULL,`daytime` TEXT NOT NULL,`latitude` REAL DEFAULT 0,`longitude` REAL DEFAULT "
    "0,`total` INTEGER DEFAULT 0,`upload` INTEGER DEFAULT 0,`download` INTEGER DEFAULT 0,PRIMARY KEY "
    "(`server_id`,`daytime`));",
    /* 5 */ "DROP TABLE IF EXISTS `location_speeds`;",
    /* 6 */ "DROP TABLE IF EXISTS `sessions`;" + CreateSessions(12) + ";",
    /* 7 */
    "DROP TABLE IF EXISTS `applicationStats`; CREATE TABLE `applicationStats` (`application_id` INTEGER NOT "
    "NULL,`day` INTEGER,`bytesDown` INTEGER DEFAULT 0 ,`bytesUp` INTEGER DEFAULT 0 , PRIMARY KEY "
    "(`application_id`,`day`));",
    /* 8 */ "ALTER TABLE `applications` ADD COLUMN `icon_data` TEXT DEFAULT NULL;",
    /* 9 */ DropAndCreate("applicationHosts", kCreateApplicationHosts),
    /* 10 */
    "DROP TABLE IF EXISTS `applications`; CREATE TABLE `applications` (`id` INTEGER PRIMARY KEY AUTOINCREMENT "
    "NOT NULL, `path` TEXT NOT NULL UNIQUE); DROP TABLE IF EXISTS `applicationStats`;",
    /* 11 */ "DROP TABLE IF EXISTS `sessions`;" + CreateSessions(14) + ";",
    /* 12 */ "DROP TABLE IF EXISTS `sessions`;" + CreateSessions(20) + ";",
    /* 13 */
    "DROP TABLE IF EXISTS `streaming_stats`;CREATE TABLE `streaming_stats` (`id` INTEGER PRIMARY KEY  "
    "AUTOINCREMENT  NOT NULL  UNIQUE , `flow_id` INTEGER DEFAULT 0, `start_time` INTEGER DEFAULT 0, "
    "`session_json` TEXT NOT NULL);",
    /* 14 */ DropAndCreate("overall_streaming_stats", kCreateOverallStreamingStats),
    /* 15 */
    "ALTER TABLE `sessions` ADD COLUMN `uuid` TEXT DEFAULT NULL; ALTER TABLE `sessions` ADD COLUMN "
    "`disconnect_reason` TEXT DEFAULT NULL;",
    /* 16 */ std::string(kCreateSpeedtestResults) + ";",
    /* 17 */ "ALTER TABLE `sessions` ADD COLUMN `session_type` TEXT DEFAULT NULL;",
    /* 18 */ std::string(kJournalModeWal) + ";",
    /* 19 */ DropAndCreate("streaming_stats", kCreateStreamingStats),
    /* 20 */ "ALTER TABLE `sessions` ADD COLUMN `server` TEXT DEFAULT NULL;",
    /* 21 */ "ALTER TABLE `sessions` ADD COLUMN `extended_disconnect_reason` TEXT DEFAULT NULL;",
    /* 22 */ "CREATE INDEX IF NOT EXISTS `idx_sessions_uuid` ON `sessions` (`uuid`);",
    /* 23 */ "UPDATE `overall_streaming_stats` SET `total_streams`=0 WHERE `total_streams`>=4026531840;",
    /* 24 */ DropAndCreate("sessions_rollup", kCreateSessionsRollup),
};

}  // namespace brevanto
