/*
 * Keeps a JSON object in memory in step with its file on disk. The setters, remove and update all
 * end in Modify, which takes mutex_ and then the file lock, loads the file, lets a callback edit
 * the document and hands it to WriteLocked. The getters go through get, where RefreshLocked
 * compares the file's identity with version_ and loads the file again when they differ. A
 * successful load or write finishes in KeepLocked, which replaces cache_, version_ and held_fd_
 * together, so that the three describe the same file.
 */
#include "foundation/defaults_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "rtc_base/logging.h"
#include "rtc_base/unix_filesystem.h"

namespace foundation {
namespace {

// Suffixes add up: domain "app" in "/x" has "/x/app.json", "/x/app.json.lock" and so on. All lie
// in one folder, so the renames stay within one file system.
constexpr char kDataSuffix[] = ".json";
constexpr char kLockSuffix[] = ".lock";
constexpr char kTempSuffix[] = ".tmp";
constexpr char kCorruptSuffix[] = ".corrupt";

// The name becomes part of path_: a slash would lead out of the folder, and a NUL would cut the
// path short at c_str().
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Whether `value` holds only what a JSON file can carry back.
bool IsStorable(const Json::Value& value) {
  if (value.isDouble()) return std::isfinite(value.asDouble());
  if (value.isArray() || value.isObject()) {
    for (const Json::Value& member : value) {
      if (!IsStorable(member)) return false;
    }
  }
  return true;
}

// A rename is a change to the folder, so syncing the file alone does not make its new name last
// through a power cut.
bool SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Makes `folder` and its missing parents; the ones made here get `mode` and `group`.
bool MakeFolders(const std::string& folder, mode_t mode, std::optional<gid_t> group) {
  // Cuts the path at each slash and at its end: "/a/b" gives "/a" at end 2 and "/a/b" at end 4.
  // Starting at 1 skips the empty part before a leading slash.
  for (size_t end = 1; end <= folder.size(); ++end) {
    if (end != folder.size() && folder[end] != '/') continue;
    const std::string part = folder.substr(0, end);
    if (mkdir(part.c_str(), mode) == 0) {
      if (group && chown(part.c_str(), static_cast<uid_t>(-1), *group) != 0) return false;
      // mkdir applies the umask, so with umask 077 a folder asked for as 0770 starts as 0700;
      // chmod sets the full mode.
      if (chmod(part.c_str(), mode) != 0) return false;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  struct stat st;
  // EEXIST says just that something has the name, perhaps a plain file, so the end result is
  // checked here.
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives a file made here its mode and group, whatever the umask.
bool SetOwnership(int fd, mode_t mode, std::optional<gid_t> group) {
  if (group && fchown(fd, static_cast<uid_t>(-1), *group) != 0) return false;
  return fchmod(fd, mode) == 0;
}

// Holds the exclusive file lock for one write.
class FileLock {
 public:
  // Blocks until the lock is free. An flock belongs to the open file description, and the store's
  // threads share lock_fd_, so it holds off other processes but not a second thread of this store:
  // mutex_ must be held already.
  explicit FileLock(int fd) : fd_(fd) {
    int rc;
    do {
      rc = flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    locked_ = rc == 0;
  }
  ~FileLock() {
    if (locked_) flock(fd_, LOCK_UN);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

}  // namespace

bool DefaultsStore::FileVersion::operator==(const FileVersion& other) const {
  if (exists != other.exists) return false;
  if (!exists) return true;
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

// path_ is built from folder_, which is declared and so initialised before it; an empty folder and
// the name "app" give "./app.json". An early return leaves lock_fd_ at -1, which makes the store
// unusable.
DefaultsStore::DefaultsStore(const std::string& folder, const std::string& name, std::optional<gid_t> group)
    : folder_(folder.empty() ? "." : folder),
      path_(folder_ + "/" + name + kDataSuffix),
      group_(group),
      file_mode_(group ? 0660 : 0600),
      cache_(Json::objectValue) {
  if (!IsPlainFileName(name)) {
    RTC_LOG(LS_ERROR) << "Defaults domain name \"" << name << "\" is not a plain file name";
    return;
  }
  if (!MakeFolders(folder_, group ? 0770 : 0700, group)) {
    RTC_LOG(LS_ERROR) << "Cannot make the defaults folder " << folder_ << ": " << strerror(errno);
    return;
  }
  const std::string lock_path = path_ + kLockSuffix;
  // The lock has a file of its own because each write puts a new inode at path_, and a lock on the
  // old one would not stop a process that opens the new one. O_EXCL tells the maker, who sets
  // group and mode, from a later opener, who may not own the file and just opens it.
  lock_fd_ = open(lock_path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode_);
  if (lock_fd_ >= 0) {
    if (!SetOwnership(lock_fd_, file_mode_, group_))
      RTC_LOG(LS_ERROR) << "Cannot set the mode of " << lock_path << ": " << strerror(errno);
  } else if (errno == EEXIST) {
    lock_fd_ = open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (lock_fd_ < 0) RTC_LOG(LS_ERROR) << "Cannot open " << lock_path << ": " << strerror(errno);
}

DefaultsStore::~DefaultsStore() {
  if (held_fd_ >= 0) close(held_fd_);
  if (lock_fd_ >= 0) close(lock_fd_);
}

// Version and bytes come from the same descriptor, so they belong together even when a writer
// renames another file over the path during the read.
DefaultsStore::LoadResult DefaultsStore::Load(Json::Value* document, FileVersion* version, int* opened) const {
  *document = Json::Value(Json::objectValue);
  *version = FileVersion();
  *opened = -1;
  // A folder shared with a group may hold a link planted by another member: never follow it.
  // A link or a special file there holds no values of ours: it is set aside like a file that
  // does not parse.
  const int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) return LoadResult::kCorrupt;
  if (fd < 0) return errno == ENOENT ? LoadResult::kMissing : LoadResult::kUnreadable;
  *opened = fd;
  struct stat st;
  if (fstat(fd, &st) != 0) return LoadResult::kUnreadable;
  // A folder gets here, and so does a fifo, since O_NONBLOCK keeps open from waiting for its
  // writer.
  if (!S_ISREG(st.st_mode)) return LoadResult::kCorrupt;
  version->exists = true;
  version->device = st.st_dev;
  version->inode = st.st_ino;
  version->size = st.st_size;
  version->modified = st.st_mtim;
  std::string text;
  char chunk[8192];
  bool read_ok = true;
  while (true) {
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_ok = false;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  if (!read_ok) return LoadResult::kUnreadable;

  // Strict mode refuses comments, duplicate keys and text after the value. An empty file does not
  // parse either, and an array at the top parses but fails isObject.
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  if (!reader->parse(text.data(), text.data() + text.size(), &parsed, nullptr) || !parsed.isObject())
    return LoadResult::kCorrupt;
  *document = std::move(parsed);
  return LoadResult::kOk;
}

// Needs the file lock, or a good file that a writer has just renamed in could be moved instead.
// rename moves a link itself, not its target, and replaces a file set aside earlier.
void DefaultsStore::SetAsideLocked() const {
  const std::string aside = path_ + kCorruptSuffix;
  if (rename(path_.c_str(), aside.c_str()) != 0) {
    RTC_LOG(LS_ERROR) << "Defaults file " << path_ << " does not parse and cannot be moved aside: "
                      << strerror(errno);
    return;
  }
  SyncFolder(folder_);
  RTC_LOG(LS_ERROR) << "Defaults file " << path_ << " does not parse; moved aside to " << aside;
}

// Takes over `held`, which is -1 for a missing file, and closes the descriptor of the version it
// replaces; the caller must not close `held` afterwards.
void DefaultsStore::KeepLocked(Json::Value document, const FileVersion& version, int held) const {
  if (held_fd_ >= 0) close(held_fd_);
  held_fd_ = held;
  cache_ = std::move(document);
  version_ = version;
}

void DefaultsStore::RefreshLocked() const {
  if (!usable()) return;
  FileVersion current;
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0) {
    current.exists = true;
    current.device = st.st_dev;
    current.inode = st.st_ino;
    current.size = st.st_size;
    current.modified = st.st_mtim;
  }
  if (current == version_) return;

  Json::Value document;
  FileVersion loaded;
  int opened = -1;
  // The version kept is `loaded`, not `current`, because a writer may rename a new file in between
  // the lstat and the open.
  LoadResult result = Load(&document, &loaded, &opened);
  if (result == LoadResult::kCorrupt) {
    // Checked again under the file lock: a writer may have replaced the file meanwhile.
    if (opened >= 0) close(opened);
    // Reads take the file lock just in this case, so ordinary ones do not wait for writers.
    // Without it the cache stays as it was.
    FileLock lock(lock_fd_);
    if (!lock.locked()) return;
    result = Load(&document, &loaded, &opened);
    if (result == LoadResult::kCorrupt) {
      if (opened >= 0) close(opened);
      SetAsideLocked();
      result = Load(&document, &loaded, &opened);
    }
  }
  switch (result) {
    case LoadResult::kOk:
    case LoadResult::kMissing:
    case LoadResult::kCorrupt:
      // A corrupt file here could not be moved aside (logged): nothing of it is used.
      KeepLocked(result == LoadResult::kCorrupt ? Json::Value(Json::objectValue) : std::move(document), loaded,
                 opened);
      return;
    case LoadResult::kUnreadable:
      if (opened >= 0) close(opened);
      // The values read before stay; the failure is told once per version of the file.
      if (!(unreadable_ == current)) RTC_LOG(LS_ERROR) << "Cannot read " << path_ << ": " << strerror(errno);
      unreadable_ = current;
      return;
  }
}

bool DefaultsStore::WriteLocked(const Json::Value& document, FileVersion* version, int* written) const {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  const std::string text = Json::writeString(builder, document) + "\n";

  // Writers hold the file lock, so a temporary file found here is a crashed writer's, or
  // something planted in a shared folder: it goes, and ours is made afresh, never reused.
  const std::string temp = path_ + kTempSuffix;
  unlink(temp.c_str());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode_);
  if (fd < 0) {
    RTC_LOG(LS_ERROR) << "Cannot write " << temp << ": " << strerror(errno);
    return false;
  }
  // Renaming a file whose bytes may not be on the device yet could put an empty file in
  // place of a good one after a power cut, so a failed sync fails the write.
  struct stat st;
  // Stops at the first failure. fstat comes after the last write, so it sees the final size and
  // time; the rename keeps inode, size and modification time, so RefreshLocked finds the store's
  // own write equal to version_ and does not load it again.
  const bool ok = SetOwnership(fd, file_mode_, group_) && rtc::WriteAll(fd, text) && fsync(fd) == 0 &&
                  fstat(fd, &st) == 0;
  if (!ok) {
    RTC_LOG(LS_ERROR) << "Cannot write " << temp << ": " << strerror(errno);
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  if (rename(temp.c_str(), path_.c_str()) != 0) {
    RTC_LOG(LS_ERROR) << "Cannot rename " << temp << " to " << path_ << ": " << strerror(errno);
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  *written = fd;
  if (!SyncFolder(folder_)) RTC_LOG(LS_ERROR) << "Cannot sync the folder " << folder_ << ": " << strerror(errno);
  version->exists = true;
  version->device = st.st_dev;
  version->inode = st.st_ino;
  version->size = st.st_size;
  version->modified = st.st_mtim;
  return true;
}

// Loading under the file lock keeps other processes' changes: if one stores "a" while another
// stores "b", the second to get the lock loads a file that already has the first key and writes
// both.
bool DefaultsStore::Modify(const std::string& key, const std::function<bool(Json::Value& document)>& change) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!usable()) return false;
  FileLock lock(lock_fd_);
  if (!lock.locked()) {
    RTC_LOG(LS_ERROR) << "Cannot lock " << path_ << " to store " << key << ": " << strerror(errno);
    return false;
  }
  Json::Value document;
  FileVersion loaded;
  int opened = -1;
  LoadResult result = Load(&document, &loaded, &opened);
  if (result == LoadResult::kCorrupt) {
    if (opened >= 0) close(opened);
    SetAsideLocked();
    result = Load(&document, &loaded, &opened);
  }
  if (result == LoadResult::kUnreadable || result == LoadResult::kCorrupt) {
    if (opened >= 0) close(opened);
    // Writing now would replace values that could not be read.
    RTC_LOG(LS_ERROR) << "Cannot read " << path_ << " to store " << key;
    return false;
  }
  // Caches what was read before `change` runs, so a refused change or a failed write leaves the
  // cache matching the file. `document` is copied because `change` still edits it.
  KeepLocked(document, loaded, opened);
  if (!change(document)) return false;
  FileVersion version;
  int written = -1;
  if (!WriteLocked(document, &version, &written)) return false;
  KeepLocked(std::move(document), version, written);
  return true;
}

Json::Value DefaultsStore::get(const std::string& key) const {
  std::lock_guard<std::mutex> guard(mutex_);
  RefreshLocked();
  const Json::Value* value = cache_.find(key.data(), key.data() + key.size());
  return value ? *value : Json::Value();
}

// get gives null for a missing key, which fails the type test here and in the other typed reads. A
// stored 1 is not read as true.
std::optional<bool> DefaultsStore::getBool(const std::string& key) const {
  const Json::Value value = get(key);
  if (!value.isBool()) return std::nullopt;
  return value.asBool();
}

std::optional<int64_t> DefaultsStore::getInt64(const std::string& key) const {
  const Json::Value value = get(key);
  // A stored 3.0 passes and gives 3; 3.5 gives nullopt.
  if (!value.isInt64()) return std::nullopt;
  return value.asInt64();
}

std::optional<double> DefaultsStore::getDouble(const std::string& key) const {
  const Json::Value value = get(key);
  if (!value.isNumeric()) return std::nullopt;
  return value.asDouble();
}

std::optional<std::string> DefaultsStore::getString(const std::string& key) const {
  const Json::Value value = get(key);
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

std::optional<Json::Value> DefaultsStore::getArray(const std::string& key) const {
  Json::Value value = get(key);
  if (!value.isArray()) return std::nullopt;
  return value;
}

std::optional<Json::Value> DefaultsStore::getObject(const std::string& key) const {
  Json::Value value = get(key);
  if (!value.isObject()) return std::nullopt;
  return value;
}

// Dates carry no mark in the file, so getDouble reads a date and getDate reads any number.
std::optional<double> DefaultsStore::getDate(const std::string& key) const { return getDouble(key); }

bool DefaultsStore::set(const std::string& key, const Json::Value& value) {
  if (!IsStorable(value)) {
    RTC_LOG(LS_ERROR) << "Defaults value of " << key << " holds a number that is not finite; not stored";
    return false;
  }
  return Modify(key, [&key, &value](Json::Value& document) {
    // Removing a missing key leaves the document as it was, yet the file is written again and the
    // result is true.
    if (value.isNull()) {
      document.removeMember(key);
    } else {
      document[key] = value;
    }
    return true;
  });
}

bool DefaultsStore::setBool(const std::string& key, bool value) { return set(key, Json::Value(value)); }

bool DefaultsStore::setInt64(const std::string& key, int64_t value) {
  return set(key, Json::Value(static_cast<Json::Int64>(value)));
}

bool DefaultsStore::setDouble(const std::string& key, double value) { return set(key, Json::Value(value)); }

bool DefaultsStore::setString(const std::string& key, const std::string& value) {
  return set(key, Json::Value(value));
}

bool DefaultsStore::setDate(const std::string& key, double seconds_since_1970) {
  return setDouble(key, seconds_since_1970);
}

bool DefaultsStore::remove(const std::string& key) { return set(key, Json::Value()); }

bool DefaultsStore::update(const std::string& key, const std::function<void(Json::Value& value)>& change) {
  return Modify(key, [&key, &change](Json::Value& document) {
    // If `change` adds 1 to a stored 5 in two processes at once, the second loads 6 and the key
    // ends at 7.
    Json::Value value = document.get(key, Json::Value());
    change(value);
    // Tested after `change`, which decides the value; false makes Modify return before it writes.
    if (!IsStorable(value)) {
      RTC_LOG(LS_ERROR) << "Defaults value of " << key << " holds a number that is not finite; not stored";
      return false;
    }
    if (value.isNull()) {
      document.removeMember(key);
    } else {
      document[key] = std::move(value);
    }
    return true;
  });
}

}  // namespace foundation
