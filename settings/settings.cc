#include "settings/settings.h"

#include <errno.h>
#include <fcntl.h>
#include <json/writer.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "base/jsonutil.h"
#include "base/secret_encryption.h"
#include "rtc_base/logging.h"
#include "rtc_base/unix_filesystem.h"
#include "settings/brevantosettings.h"

namespace brevanto {
namespace {

constexpr char kTempSuffix[] = ".tmp";
constexpr char kLastGoodWriteSuffix[] = ".lastGoodWrite";
constexpr char kLastGoodReadSuffix[] = ".lastGoodRead";
constexpr char kEnvelopeScheme[] = "scheme";
// A file that is being replaced may be missing for a moment; each file is tried a few times.
constexpr int kReadAttempts = 4;
constexpr auto kReadRetryPause = std::chrono::milliseconds(5);

// One line of compact JSON: no spaces, members in key order, a line feed at the end.
std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  // Text bytes go out as they are: escaping them as \u sequences reads bytes that are not
  // UTF-8 as other characters, so the file would read back as another document.
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value) + "\n";
}

// False for text that is not JSON, including nesting too deep for a settings document.
bool ParseJson(const std::string& text, Json::Value* out) {
  return ParseJsonBounded(text, JsonParseLimits(), out) == JsonParseResult::kOk;
}

bool ReadFileBytes(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[16384];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out->append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

// Makes a rename inside `path`'s folder durable.
bool FsyncParentFolder(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::atomic<settings*> settings::_instance{nullptr};
std::mutex settings::_instanceMutex;
std::mutex settings::_saveHandlerMutex;
std::shared_ptr<const settings::SaveHandler> settings::_saveHandler;

settings* settings::Instance(std::string primaryPath, std::string secondaryPath) {
  settings* store = _instance.load(std::memory_order_acquire);
  if (store) return store;
  std::lock_guard<std::mutex> lock(_instanceMutex);
  store = _instance.load(std::memory_order_relaxed);
  if (!store) {
    store = new settings(std::move(primaryPath), std::move(secondaryPath));
    _instance.store(store, std::memory_order_release);
  }
  return store;
}

void settings::Deinit() {
  std::lock_guard<std::mutex> lock(_instanceMutex);
  delete _instance.load(std::memory_order_acquire);
  _instance.store(nullptr, std::memory_order_release);
}

settings::settings(std::string primaryPath, std::string secondaryPath)
    : _primaryPath(std::move(primaryPath)),
      _secondaryPath(secondaryPath == _primaryPath ? std::string() : std::move(secondaryPath)) {
  if (!_secondaryPath.empty() && open(_secondaryPath)) return;
  // When this fails too the document stays null and the engine builds one from defaults.
  open(_primaryPath);
}

settings::~settings() { saveImmediateImpl(_primaryPath, true); }

Json::Value& settings::operator[](const Json::StaticString& key) {
  rtc::CritScope cs(&_lock);
  if (_document.isNull()) _document = Json::Value(Json::objectValue);
  return _document[key];
}

bool settings::isMember(const Json::StaticString& key) {
  rtc::CritScope cs(&_lock);
  return _document.isObject() && _document.isMember(key.c_str());
}

Json::Value settings::groupMember(const Json::StaticString& group, const Json::StaticString& key) {
  rtc::CritScope cs(&_lock);
  if (!_document.isObject()) return Json::Value();
  const Json::Value* object = _document.find(group.c_str(), group.c_str() + std::strlen(group.c_str()));
  if (!object || !object->isObject()) return Json::Value();
  const Json::Value* member = object->find(key.c_str(), key.c_str() + std::strlen(key.c_str()));
  return member ? *member : Json::Value();
}

bool settings::groupFlag(const Json::StaticString& group, const Json::StaticString& key) {
  const Json::Value member = groupMember(group, key);
  return member.isBool() ? member.asBool() : brevantosettings::FlagDefault(group, key);
}

void settings::removeMember(const Json::StaticString& key) {
  rtc::CritScope cs(&_lock);
  if (_document.isObject()) _document.removeMember(key.c_str());
}

bool settings::save(bool now) {
  std::shared_ptr<const SaveHandler> handler;
  {
    std::lock_guard<std::mutex> lock(_saveHandlerMutex);
    handler = _saveHandler;
  }
  if (handler) return (*handler)(now);
  return saveImmediate(std::string(), true);
}

void settings::overrideSaveHandler(SaveHandler handler) {
  std::shared_ptr<const SaveHandler> replaced;
  std::lock_guard<std::mutex> lock(_saveHandlerMutex);
  replaced = std::move(_saveHandler);
  if (handler) _saveHandler = std::make_shared<const SaveHandler>(std::move(handler));
}

bool settings::saveImmediate(std::string path, bool verify) {
  if (path.empty()) {
    rtc::CritScope cs(&_lock);
    path = _secondaryPath.empty() ? _primaryPath : _secondaryPath;
  }
  return saveImmediateImpl(std::move(path), verify);
}

bool settings::savePersistent() { return saveImmediateImpl(_primaryPath, true); }

bool settings::saveAllImmediate() {
  bool ok = _secondaryPath.empty() || saveImmediateImpl(_secondaryPath, true);
  return saveImmediateImpl(_primaryPath, true) && ok;
}

std::mutex& settings::pathMutex(const std::string& path) {
  std::lock_guard<std::mutex> lock(_pathMutexesLock);
  std::unique_ptr<std::mutex>& mutex = _pathMutexes[path];
  if (!mutex) mutex = std::make_unique<std::mutex>();
  return *mutex;
}

bool settings::saveImmediateImpl(std::string path, bool verify) {
  if (path.empty()) return false;
  Json::Value readBack;
  {
    // Held from serialising to the read-back, so that a later save of this file also
    // serialises a later document and writes after this one.
    std::lock_guard<std::mutex> fileLock(pathMutex(path));
    std::string text;
    uint64_t hash = 0;
    {
      rtc::CritScope cs(&_lock);
      if (!_document.isObject()) {
        // A file must always hold a document that opens; there is none to write yet.
        RTC_LOG(LS_WARNING) << "No settings loaded, not saving " << path;
        return false;
      }
      text = CompactJson(_document);
      hash = std::hash<std::string>{}(text);
      auto known = _lastSavedHash.find(path);
      if (verify && known != _lastSavedHash.end() && known->second == hash) return true;
      // Until this write has proven itself the file's content is unknown.
      _lastSavedHash.erase(path);
    }

    Json::Value envelope = secureEncryptString(text);
    if (!envelope.isObject()) {
      RTC_LOG(LS_ERROR) << "error enciphering settings, not saving " << path;
      return false;
    }
    const std::string content = CompactJson(envelope);
    if (!writeFile(path, content)) return false;
    if (!verify) return true;

    readBack = read(path);
    if (readBack.isNull()) {
      RTC_LOG(LS_ERROR) << "settings file at " << path << " did not read back, keeping its last good copy";
      return false;
    }
    {
      const std::string lastGood = path + kLastGoodWriteSuffix;
      std::lock_guard<std::mutex> backupLock(pathMutex(lastGood));
      // The backup holds exactly what was verified, even when the document changed since.
      writeFile(lastGood, content);
    }
    rtc::CritScope cs(&_lock);
    _lastSavedHash[path] = hash;
  }
  // Outside the file lock: a slot may itself ask for a save.
  SignalSavedSettings(readBack);
  return true;
}

bool settings::writeFile(const std::string& path, const std::string& content) {
  const std::string temp = path + kTempSuffix;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    RTC_LOG(LS_ERROR) << "error saving settings!";
    return false;
  }
  // A temporary file left by an older version may carry a wider mode.
  ::fchmod(fd, 0600);
  if (!rtc::WriteAll(fd, content)) {
    RTC_LOG(LS_ERROR) << "error writing settings to file";
    ::close(fd);
    return false;
  }
  // Renaming a file whose data may not be on the device could replace a good file with a
  // broken one after a power cut: a failed sync fails the write.
  if (::fsync(fd) != 0) {
    RTC_LOG(LS_ERROR) << "error fsyncing settings file";
    ::close(fd);
    return false;
  }
  if (::close(fd) != 0) {
    RTC_LOG(LS_ERROR) << "error writing settings to file";
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    RTC_LOG(LS_ERROR) << "error renaming settings file: " << strerror(errno);
    return false;
  }
  if (!FsyncParentFolder(path)) RTC_LOG(LS_ERROR) << "error fsyncing settings folder";
  return true;
}

bool settings::open(std::string path) {
  if (path.empty()) return false;
  rtc::CritScope cs(&_lock);
  for (const char* suffix : {"", kLastGoodWriteSuffix, kLastGoodReadSuffix}) {
    const std::string candidate = path + suffix;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
      Json::Value document = read(candidate);
      if (!document.isNull()) {
        _document = std::move(document);
        if (suffix != kLastGoodReadSuffix) saveImmediate(path + kLastGoodReadSuffix, false);
        return true;
      }
      std::this_thread::sleep_for(kReadRetryPause);
    }
  }
  return false;
}

Json::Value settings::read(std::string path) {
  std::string raw;
  if (!ReadFileBytes(path, &raw)) return Json::Value();

  Json::Value parsed;
  std::string text;
  if (ParseJson(raw, &parsed) && parsed.isObject()) {
    if (!parsed.isMember(kEnvelopeScheme)) return parsed;  // a plain document
    text = secureDecryptString(parsed);
  } else {
    text = decryptString(raw);  // a bare legacy text
  }
  Json::Value document;
  if (!ParseJson(text, &document) || !document.isObject()) {
    RTC_LOG(LS_ERROR) << "settings file at " << path << " was bad";
    return Json::Value();
  }
  return document;
}

void settings::deleteAll(std::string path) {
  deleteFile(path);
  deleteFile(path + kLastGoodWriteSuffix);
  deleteFile(path + kLastGoodReadSuffix);
  // Otherwise an unchanged document would never be written back.
  rtc::CritScope cs(&_lock);
  _lastSavedHash.erase(path);
}

void settings::deleteFile(std::string path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return;
  RTC_LOG(LS_INFO) << "Deleting file:" << path;
  std::filesystem::remove(path, ec);
}

}  // namespace brevanto
