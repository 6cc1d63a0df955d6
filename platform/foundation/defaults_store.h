#ifndef PLATFORM_FOUNDATION_DEFAULTS_STORE_H_
#define PLATFORM_FOUNDATION_DEFAULTS_STORE_H_

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <json/value.h>

namespace foundation {

// User defaults: the values of one named domain, kept as one JSON object in
// "<folder>/<name>.json" and shared by every process that opens the same domain.
//
// Every write is a read-modify-write under the store's mutex and an flock on
// "<name>.json.lock": the file is read afresh, changed, written to a temporary file that is
// synced and renamed over it, and the folder is synced, so that a write that returned
// survives kill -9 and power loss. Reads re-read the file when it changed, so they see other
// processes' writes. A file that does not parse is moved aside to "<name>.json.corrupt"
// with one error line and the domain starts empty; it is never overwritten unseen.
//
// Values: bool, int64, double, text, JSON array and object, and dates as seconds since 1970
// (a double). A typed read gives nullopt for a missing key or a value of another type.
// Writes return false, with one log line, when the change could not be stored. Any thread
// may use a store.
class DefaultsStore {
 public:
  // Files (and a folder made here) are 0600 (0700), or group-owned by `group` with mode
  // 0660 (0770).
  DefaultsStore(const std::string& folder, const std::string& name, std::optional<gid_t> group = std::nullopt);
  ~DefaultsStore();
  DefaultsStore(const DefaultsStore&) = delete;
  DefaultsStore& operator=(const DefaultsStore&) = delete;

  const std::string& path() const { return path_; }
  // False when the name is no plain file name or the folder or lock file cannot be made;
  // then every read is empty and every write fails.
  bool usable() const { return lock_fd_ >= 0; }

  std::optional<bool> getBool(const std::string& key) const;
  // An integer, or a number with an integral value within range.
  std::optional<int64_t> getInt64(const std::string& key) const;
  // Any number.
  std::optional<double> getDouble(const std::string& key) const;
  std::optional<std::string> getString(const std::string& key) const;
  std::optional<Json::Value> getArray(const std::string& key) const;
  std::optional<Json::Value> getObject(const std::string& key) const;
  // Seconds since 1970.
  std::optional<double> getDate(const std::string& key) const;
  // The stored value; null when the key is missing.
  Json::Value get(const std::string& key) const;

  bool setBool(const std::string& key, bool value);
  bool setInt64(const std::string& key, int64_t value);
  // False for a value that is not finite (JSON cannot hold it).
  bool setDouble(const std::string& key, double value);
  bool setString(const std::string& key, const std::string& value);
  bool setDate(const std::string& key, double seconds_since_1970);
  // Any JSON value without non-finite numbers; null removes the key.
  bool set(const std::string& key, const Json::Value& value);
  bool remove(const std::string& key);
  // Changes one value atomically against every other writer, in this process or another:
  // `change` gets the current value (null when missing) and edits it in place; null
  // afterwards removes the key. `change` runs under the store's locks and must not use the
  // store.
  bool update(const std::string& key, const std::function<void(Json::Value& value)>& change);

 private:
  // What identifies one version of the data file. Writers never change a data file in place
  // but rename a new one over it, and the store keeps the version it read open, so that its
  // inode number cannot be reused by a later version.
  struct FileVersion {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const FileVersion& other) const;
  };
  enum class LoadResult { kOk, kMissing, kUnreadable, kCorrupt };

  // Reads the data file. `opened` gets the descriptor of the version read (the caller closes
  // it), or -1 when none could be opened.
  LoadResult Load(Json::Value* document, FileVersion* version, int* opened) const;
  // Brings cache_ up to date with the file. Called with mutex_ held.
  void RefreshLocked() const;
  // Makes `document` the cache, read from `version`, which `held` keeps open.
  void KeepLocked(Json::Value document, const FileVersion& version, int held) const;
  // Moves the data file aside; called with mutex_ and the file lock held.
  void SetAsideLocked() const;
  // Writes `document` as the new version; `written` gets its descriptor on success.
  bool WriteLocked(const Json::Value& document, FileVersion* version, int* written) const;
  bool Modify(const std::string& key, const std::function<bool(Json::Value& document)>& change);

  std::string folder_;
  std::string path_;
  std::optional<gid_t> group_;
  mode_t file_mode_;
  int lock_fd_ = -1;

  mutable std::mutex mutex_;  // guards the cache; taken before the file lock
  mutable Json::Value cache_;
  mutable FileVersion version_;
  mutable int held_fd_ = -1;  // the file of version_, kept open
  // The version whose reading failed, so that one unreadable file is reported once.
  mutable FileVersion unreadable_;
};

}  // namespace foundation

#endif  // PLATFORM_FOUNDATION_DEFAULTS_STORE_H_
