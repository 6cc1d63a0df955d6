// Copies of the database file between its persistent place and the working copy.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "rtc_base/logging.h"
#include "rtc_base/unix_filesystem.h"

namespace brevanto {
namespace {

constexpr char kStagingSuffix[] = ".copying";
// The write-ahead log's header; anything beyond it is logged changes.
constexpr size_t kWalHeaderBytes = 32;

rtc::UnixFilesystem* Files() { return rtc::Filesystem::GetFilesystem(); }

rtc::Pathname Part(const rtc::Pathname& db, const std::string& suffix) { return rtc::Pathname(db.pathname() + suffix); }

bool LogHoldsChanges(const rtc::Pathname& db) {
  size_t size = 0;
  return Files()->GetFileSize(Part(db, "-wal"), &size) && size > kWalHeaderBytes;
}

// Writes the changes of `db`'s log into the file itself and empties the log; true when the
// log holds no changes afterwards.
bool FoldLog(const rtc::Pathname& db) {
  sqlite3* connection = nullptr;
  if (sqlite3_open_v2(db.pathname().c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    // A read first opens the log and recovers it; closing checkpoints what is left.
    sqlite3_exec(connection, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  sqlite3_close(connection);
  return !LogHoldsChanges(db);
}

bool Sync(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool BrevantoDb::copyDatabase(const rtc::Pathname& source, const rtc::Pathname& target) {
  // Replacing several files cannot be one step. The main file goes last, so a target is
  // whole at every moment only while neither log holds changes that its main file lacks.
  if (Files()->IsFile(target)) {
    if (LogHoldsChanges(target) && !FoldLog(target)) {
      RTC_LOG(LS_ERROR) << "could not fold the log of " << target.pathname() << " before copying over it";
      return false;
    }
    if (LogHoldsChanges(source)) {
      RTC_LOG(LS_ERROR) << "not copying " << source.pathname() << " while its log holds changes";
      return false;
    }
  }

  // Everything is written and synced beside the target first; a failure leaves it as it was.
  std::vector<std::string> staged;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const rtc::Pathname from = Part(source, suffix);
    if (!Files()->IsFile(from)) continue;
    const rtc::Pathname part = Part(target, std::string(suffix) + kStagingSuffix);
    const bool copied = Files()->CopyFile(from, part) && Sync(part.pathname(), O_RDONLY);
    if (!copied) {
      Files()->DeleteFile(part);
      for (const std::string& done : staged) Files()->DeleteFile(Part(target, done + kStagingSuffix));
      return false;
    }
    staged.push_back(suffix);
  }
  const auto was_staged = [&](const std::string& suffix) {
    for (const std::string& done : staged) {
      if (done == suffix) return true;
    }
    return false;
  };
  for (const char* suffix : {"-shm", "-wal", ""}) {
    const rtc::Pathname to = Part(target, suffix);
    if (was_staged(suffix)) {
      if (!Files()->MoveFile(Part(target, std::string(suffix) + kStagingSuffix), to)) return false;
    } else if (*suffix && Files()->IsFile(to) && !Files()->DeleteFile(to)) {
      // No stale companion may stay beside the copy.
      return false;
    }
  }
  Sync(target.folder().empty() ? "." : target.folder(), O_RDONLY | O_DIRECTORY);
  return true;
}

bool BrevantoDb::copyPersistentToTemp() {
  if (temp_path_.filename().empty()) return false;
  RTC_LOG(LS_INFO) << "copying persistent database to temp location";
  return copyDatabase(persistent_path_, temp_path_);
}

bool BrevantoDb::copyTempToPersistent() {
  if (temp_path_.filename().empty()) return false;
  RTC_LOG(LS_INFO) << "copying temp database to persistent location";
  walCheckpoint(true);
  return copyDatabase(temp_path_, persistent_path_);
}

}  // namespace brevanto
