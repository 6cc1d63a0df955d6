#ifndef SETTINGS_SETTINGS_H_
#define SETTINGS_SETTINGS_H_

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rtc_base/critical_section.h"
#include "rtc_base/sigslot.h"

namespace brevanto {

// The engine's one settings document, mirrored to a settings file that survives crashes,
// power cuts and half-written files. Each file holds a secret envelope around the document's
// compact JSON text and has two backups beside it: ".lastGoodWrite" (the last write that read
// back whole) and ".lastGoodRead" (the last document opened). Files are replaced by writing
// "<file>.tmp", syncing it, renaming it over the file and syncing the folder; every file is
// created with mode 0600.
//
// Used from every engine thread. Readers and writers hold `_lock` for as long as they use a
// reference into the document; disk and key work happens outside it, except while opening.
// Lock order: the engine state lock before `_lock`. A save takes its file's own lock first and
// `_lock` only while it serialises the document; opening holds `_lock` while it writes the
// ".lastGoodRead" file, which nothing else writes.
class settings {
 public:
  using SaveHandler = std::function<bool(bool now)>;

  // The process-wide store, created with the two paths on the first call (which opens the
  // settings files); later calls ignore their arguments. The first call must happen before
  // any other thread uses settings.
  static settings* Instance(std::string primaryPath = std::string(), std::string secondaryPath = std::string());
  // Destroys the store, which first writes the primary file. Nothing when there is none.
  static void Deinit();

  ~settings();
  settings(const settings&) = delete;
  settings& operator=(const settings&) = delete;

  // Member of the document, created as null when missing (a null document becomes an
  // object). The caller holds `_lock` for as long as it uses the reference.
  Json::Value& operator[](const Json::StaticString& key);
  bool isMember(const Json::StaticString& key);
  void removeMember(const Json::StaticString& key);
  // Copy of member `key` of the object `group`; null when either is missing or `group` is
  // not an object. Creates nothing.
  Json::Value groupMember(const Json::StaticString& group, const Json::StaticString& key);
  // Member `key` of the object `group` as a bool; the member's default
  // (brevantosettings::FlagDefault) when it is missing or holds no bool.
  bool groupFlag(const Json::StaticString& group, const Json::StaticString& key);

  // Asks for a save: through the installed handler (the engine defers it), or, with none
  // installed, as a verified write of the default file at once. A save at once takes a file's
  // lock and then `_lock`: never call it holding `_lock`.
  bool save(bool now);
  // Installs the save handler; an empty handler removes it, so that `save` writes at once.
  static void overrideSaveHandler(SaveHandler handler);

  // Writes the document to `path` now; an empty path means the default file (the secondary
  // one when there is one, else the primary one). With `verify` set, unchanged text is not
  // written again, and the write counts only when the file reads back as the document.
  bool saveImmediate(std::string path, bool verify);
  bool savePersistent();
  // Writes the secondary file (when there is one), then the primary one; true when both
  // writes succeed.
  bool saveAllImmediate();

  // Loads the document from `path`, else from its ".lastGoodWrite", else from its
  // ".lastGoodRead" file; false, and the document unchanged, when none of them holds one.
  bool open(std::string path);
  // The document held in one file (an envelope, a plain JSON object or a bare legacy text),
  // or null.
  Json::Value read(std::string path);
  // Deletes the file at `path` and its two backups.
  void deleteAll(std::string path);
  void deleteFile(std::string path);

  // Guards `_document` and `_lastSavedHash`.
  rtc::RecursiveCriticalSection _lock;
  // After each verified write, with the document as read back from that file, on the thread
  // that wrote it.
  sigslot::signal1<Json::Value&, sigslot::multi_threaded_global> SignalSavedSettings;

 private:
  settings(std::string primaryPath, std::string secondaryPath);

  // Writes the document to `path` (false for an empty one); see saveImmediate.
  bool saveImmediateImpl(std::string path, bool verify);

  // Replaces `path` with `content` through "<path>.tmp"; false after logging a failure.
  bool writeFile(const std::string& path, const std::string& content);
  // Serialises the writes of one path, so that two saves never share its temporary file.
  std::mutex& pathMutex(const std::string& path);

  Json::Value _document;               // guarded by _lock
  const std::string _primaryPath;
  const std::string _secondaryPath;    // empty when not used
  std::map<std::string, uint64_t> _lastSavedHash;  // guarded by _lock

  std::mutex _pathMutexesLock;
  std::map<std::string, std::unique_ptr<std::mutex>> _pathMutexes;  // guarded by _pathMutexesLock

  static std::atomic<settings*> _instance;
  static std::mutex _instanceMutex;  // serialises creation and destruction of the instance
  static std::mutex _saveHandlerMutex;
  // Shared so that a handler that is being replaced stays alive until its call returns.
  static std::shared_ptr<const SaveHandler> _saveHandler;  // guarded by _saveHandlerMutex
};

}  // namespace brevanto

#endif  // SETTINGS_SETTINGS_H_
