#ifndef APP_USAGE_SCHEMA_H_
#define APP_USAGE_SCHEMA_H_

// The tables of the usage database file "sql.db": the script that makes a fresh database and
// the steps that bring an older file up to the current version.

#include <array>
#include <string>

namespace brevanto {

// The schema version that this program writes.
constexpr int kDbVersion = 25;

// Made on every open; holds the one row ('brevanto', version).
extern const char kSqlCreateVersionTable[];
extern const char kSqlSelectVersion[];
// A printf format taking the version.
extern const char kSqlSetVersionFormat[];

// Drops and recreates every table of the current version and puts the file into
// write-ahead-log mode. Tables that it does not name survive.
extern const std::string kSqlFreshDatabase;

// The text at index v - 1 turns a database of version v into version v + 1.
extern const std::array<std::string, kDbVersion - 1> upgradeCommands;
// The version whose step changes the journal mode, which SQLite refuses inside a transaction.
constexpr int kJournalModeStepVersion = 18;

}  // namespace brevanto

#endif  // APP_USAGE_SCHEMA_H_
