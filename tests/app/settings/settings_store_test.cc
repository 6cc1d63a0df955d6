/*
 * Runs the settings store against real files in a temporary folder: opening, verified saves,
 * recovery from backups, the save handler and deletion. A test takes the one store of the process
 * from settings::Instance, changes its document under _lock, saves, and then mostly checks the
 * disk through helpers that decipher the envelope without the store. Instance keeps its first
 * paths until Deinit, so Deinit followed by Instance plays a program restart, and a test that
 * opens several files needs Deinit between them. The key folder and the save handler belong to the
 * process, so TearDown resets them after each test.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/secret_encryption.h"
#include "rtc_base/logging.h"
#include "rtc_base/message_digest.h"
#include "settings/brevantosettings.h"
#include "support/temp_dir.h"

// Records the paths that the code under test syncs, so that a test can see that a settings
// write reaches the device together with its folder entry. Linked into this test program
// only; every call still goes to the kernel.
namespace {
// Off except around the one save whose syncs are examined. Atomic because fsync can be called from
// any thread.
std::atomic<bool> g_record_fsync{false};
std::mutex g_fsync_mutex;
std::vector<std::string> g_fsynced_paths;  // guarded by g_fsync_mutex
}  // namespace

// A definition in the program takes the place of the C library's, so the store's calls land here.
// The link under /proc/self/fd gives the file's path at the time of the call, which is the
// temporary name if the rename has not happened yet.
extern "C" int fsync(int fd) {
  if (g_record_fsync.load()) {
    char target[4096];
    // readlink adds no terminating NUL and returns -1 on failure, so the path is built from the
    // returned length, and a failure is recorded as an empty text.
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
    std::lock_guard<std::mutex> lock(g_fsync_mutex);
    g_fsynced_paths.emplace_back(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  // Goes to the kernel directly, since a call to fsync would come back to this function. The
  // result and errno are those the caller expects from the C library.
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace brevanto {
namespace {

using brevanto_test::ReadFileText;
using brevanto_test::SharedKeyFolder;
using brevanto_test::TempDir;
using brevanto_test::WriteFileText;
namespace keys = brevantosettings;

// Collects log lines from its construction to its destruction, so it has to exist before the call
// whose message a test looks for. Messages can arrive from any thread, hence the mutex around both
// writing and searching.
class LogCapture : public rtc::LogSink {
 public:
  LogCapture() { rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE); }
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(message);
  }
  bool Contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Keeps a copy of the document of each signal, because the reference belongs to the sender.
// has_slots disconnects on destruction, so a listener local to a test is gone before TearDown
// calls Deinit.
class SavedSettingsListener : public sigslot::has_slots<> {
 public:
  void OnSavedSettings(Json::Value& document) { documents.push_back(document); }
  std::vector<Json::Value> documents;
};

// Empty indentation makes jsoncpp write one line without blanks. With the newline this matches the
// store's own text, which the tests compare byte for byte.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value) + "\n";
}

// A text that does not parse and the JSON text null give the same result. A member looked up in
// that null is null again, so a later comparison fails cleanly instead of ending the test program.
Json::Value ParseOrNull(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) return Json::Value();
  return value;
}

// A settings file as the store writes it.
std::string EnvelopeFile(const Json::Value& document) { return Compact(secureEncryptString(Compact(document))); }

// The document inside a settings file, or null.
Json::Value DocumentIn(const std::string& path) {
  // Undoes the two layers of a file: the outer JSON is the envelope, and the text deciphered from
  // it is the document. A plain JSON array or a broken file ends at the object check.
  Json::Value envelope = ParseOrNull(ReadFileText(path));
  if (!envelope.isObject()) return Json::Value();
  return ParseOrNull(secureDecryptString(envelope));
}

// Holds the same two members that Set writes, so it can be compared directly with Current and
// DocumentIn.
Json::Value Document(bool allow_connect, const std::string& language = "en") {
  Json::Value document(Json::objectValue);
  document[keys::ALLOW_CONNECT] = allow_connect;
  document[keys::CONNECTION_SETTINGS][keys::LANGUAGE] = language;
  return document;
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { setCryptoKeyFolder(SharedKeyFolder()); }
  void TearDown() override {
    // The handler is dropped before Deinit because it can hold references to locals of a test body
    // that has already ended.
    settings::overrideSaveHandler(nullptr);
    settings::Deinit();
    // Set again because a test can stop between taking the key folder away and putting it back.
    setCryptoKeyFolder(SharedKeyFolder());
  }

  std::string File(const std::string& name = "settings.txt") const { return dir_.File(name); }
  std::string LastGoodWrite() const { return File() + ".lastGoodWrite"; }
  std::string LastGoodRead() const { return File() + ".lastGoodRead"; }

  // The document under the store's lock, copied.
  static Json::Value Current(settings* store) {
    rtc::CritScope cs(&store->_lock);
    Json::Value document(Json::objectValue);
    // The version is copied too if the store has one. Document has none, so an equal result also
    // shows that the store did not add a version by itself.
    for (const char* key : {"allow_connect", "connection_settings", "settings_version"}) {
      Json::StaticString name(key);
      // Membership is tested first, because indexing a missing name would add it as null and so
      // change the document under test. StaticString keeps just the pointer, which is valid since
      // the names are literals.
      if (store->isMember(name)) document[key] = (*store)[name];
    }
    return document;
  }

  // Changes the document in memory; a test has to save or call Deinit before it looks at the disk.
  static void Set(settings* store, bool allow_connect, const std::string& language = "en") {
    rtc::CritScope cs(&store->_lock);
    (*store)[keys::ALLOW_CONNECT] = allow_connect;
    (*store)[keys::CONNECTION_SETTINGS][keys::LANGUAGE] = language;
  }

  TempDir dir_;
};

// Opening without files must leave no trace: the document is null, a save is refused, and the
// folder stays empty.
TEST_F(SettingsStoreTest, FirstStartWithoutFilesLeavesANullDocument) {
  settings* store = settings::Instance(File(), dir_.File("tmp.txt"));
  EXPECT_FALSE(store->isMember(keys::ALLOW_CONNECT));
  EXPECT_FALSE(store->savePersistent()) << "nothing to write before the first change";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 0);
  {
    rtc::CritScope cs(&store->_lock);
    // Indexing a null value for writing turns it into an object with a null member, so even this
    // read changes the document.
    EXPECT_TRUE((*store)[keys::ALLOW_CONNECT].isNull());
  }
  EXPECT_TRUE(store->isMember(keys::ALLOW_CONNECT)) << "the first access made the document an object";
  EXPECT_EQ(settings::Instance("other", "paths"), store) << "later arguments are ignored";
}

TEST_F(SettingsStoreTest, VerifiedSaveWritesAPrivateEnvelopeAndItsBackup) {
  settings* store = settings::Instance(File());
  SavedSettingsListener listener;
  store->SignalSavedSettings.connect(&listener, &SavedSettingsListener::OnSavedSettings);
  Set(store, true, "de");
  ASSERT_TRUE(store->save(false)) << "without a handler a save writes at once";

  const std::string content = ReadFileText(File());
  Json::Value envelope = ParseOrNull(content);
  ASSERT_TRUE(envelope.isObject());
  // Fixes the exact layout: members in name order, no blanks and one newline at the end.
  EXPECT_EQ(content, "{\"scheme\":2,\"value\":\"" + envelope["value"].asString() + "\"}\n");
  EXPECT_EQ(secureDecryptString(envelope), "{\"allow_connect\":true,\"connection_settings\":{\"language\":\"de\"}}\n");
  EXPECT_EQ(ReadFileText(LastGoodWrite()), content);
  // The content goes to the .tmp file first and is renamed, so a finished save leaves none behind.
  EXPECT_FALSE(std::filesystem::exists(File() + ".tmp"));
  for (const std::string& path : {File(), LastGoodWrite()}) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask removes the file type bits. The remaining 0600 lets just the owner read and write,
    // and the backup needs it as much as the file itself.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  // One save gives one signal, although two files are written.
  ASSERT_EQ(listener.documents.size(), 1u);
  EXPECT_EQ(listener.documents[0], Document(true, "de"));
}

// A switch the user never set reads as its default, so a fresh install starts with the
// defaults and not with everything off.
TEST_F(SettingsStoreTest, FlagsReadTheirDefaultUnlessABoolIsStored) {
  // A stored value counts just when it is a bool: the text "false" and the number 0 both read as
  // the default true, while a stored false reads as false. Group and key together choose the
  // default, so the same key "enabled" gives true for the local proxy and false elsewhere.
  settings* store = settings::Instance(File());
  struct Case {
    const Json::StaticString& group;
    const Json::StaticString& key;
    Json::Value stored;  // null: the member is left out
    bool expected;
  };
  const std::vector<Case> cases = {
      {keys::PRIVACY_SETTINGS, keys::API_PROTECTION, Json::Value(), true},
      {keys::PRIVACY_SETTINGS, keys::API_PROTECTION, "false", true},
      {keys::PRIVACY_SETTINGS, keys::API_PROTECTION, 0, true},
      {keys::PRIVACY_SETTINGS, keys::API_PROTECTION, false, false},
      {keys::DISCONNECT_TRACKING, keys::CT_ENABLED, Json::Value(), true},
      {keys::LOCAL_PROXY_SETTINGS, keys::LOCAL_PROXY_ENABLED, Json::Value(), true},
      {keys::CONNECTION_SETTINGS, keys::CONNECTION_STARTUP_CONNECT, Json::Value(), false},
      {keys::CONNECTION_SETTINGS, keys::CONNECTION_STARTUP_CONNECT, true, true},
      {keys::PRIVACY_SETTINGS, keys::PRIVACY_IPLEAK, Json::Value(), false},
      // "enabled" of another group has no default of its own.
      {keys::KESTORAN_SETTINGS, keys::LOCAL_PROXY_ENABLED, Json::Value(), false},
  };
  for (const Case& c : cases) {
    {
      rtc::CritScope cs(&store->_lock);
      Json::Value& group = (*store)[c.group];
      // The group is emptied for each row, or the value stored by the row before would still be
      // there when a member is meant to be missing.
      group = Json::Value(Json::objectValue);
      if (!c.stored.isNull()) group[c.key] = c.stored;
    }
    EXPECT_EQ(store->groupFlag(c.group, c.key), c.expected) << c.group.c_str() << "." << c.key.c_str() << " = "
                                                             << c.stored.toStyledString();
  }
  // A group that is no object reads as missing.
  {
    rtc::CritScope cs(&store->_lock);
    (*store)[keys::PRIVACY_SETTINGS] = "junk";
  }
  EXPECT_TRUE(store->groupFlag(keys::PRIVACY_SETTINGS, keys::API_PROTECTION));
}

TEST_F(SettingsStoreTest, SavedDocumentOpensAgainAndIsRememberedAsLastRead) {
  Set(settings::Instance(File()), true, "fr");
  ASSERT_TRUE(settings::Instance()->savePersistent());
  settings::Deinit();

  // Opening a good file also writes .lastGoodRead, with the same private mode as a save. The first
  // opening could not do this, as there was no file yet.
  settings* store = settings::Instance(File());
  EXPECT_EQ(Current(store), Document(true, "fr"));
  EXPECT_EQ(DocumentIn(LastGoodRead()), Document(true, "fr"));
  struct stat st;
  ASSERT_EQ(stat(LastGoodRead().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The order of recovery is the file itself, then .lastGoodWrite, then .lastGoodRead. The documents
// carry different languages, so the language found after opening tells which file was used.
TEST_F(SettingsStoreTest, BadFilesAreRecoveredFromTheirBackups) {
  const std::string good = EnvelopeFile(Document(true, "good"));
  const std::string backup = EnvelopeFile(Document(false, "backup"));
  Json::Value scheme3 = secureEncryptString(Compact(Document(true)));
  // The rest of the envelope stays valid, so the scheme number is the one reason to refuse it.
  scheme3["scheme"] = 3;
  struct Case {
    const char* name;
    std::string file, last_good_write, last_good_read;
    const char* language;        // of the document opened, or null for none
    // True where the document came from the file or the last good write, which then replaces the
    // older last good read. Reading .lastGoodRead itself, or finding no good file, leaves it as it
    // was.
    bool last_read_rewritten;
  };
  // The nesting row is 100000 brackets deep. jsoncpp throws when its depth limit is passed, so
  // opening has to treat an exception like any other parse failure.
  const std::vector<Case> cases = {
      {"good file", good, backup, backup, "good", true},
      {"truncated file", good.substr(0, good.size() / 2), good, backup, "good", true},
      {"empty file", "", good, backup, "good", true},
      {"garbage file", "\x01\x02garbage", good, backup, "good", true},
      {"unknown scheme", Compact(scheme3), good, backup, "good", true},
      {"array, not an object", "[1,2]", good, backup, "good", true},
      {"nesting too deep for the parser", "{\"a\":" + std::string(100000, '['), good, backup, "good", true},
      {"only the last read is good", "{bad", "", backup, "backup", false},
      {"everything bad", "{bad", "{bad", "{bad", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("settings.txt");
    ASSERT_TRUE(WriteFileText(path, c.file));
    // An empty text stands for a backup that does not exist, in contrast to the empty settings
    // file, which is created.
    if (!c.last_good_write.empty()) {
      ASSERT_TRUE(WriteFileText(path + ".lastGoodWrite", c.last_good_write));
    }
    ASSERT_TRUE(WriteFileText(path + ".lastGoodRead", c.last_good_read));

    LogCapture logs;
    settings* store = settings::Instance(path);
    if (c.language) {
      rtc::CritScope cs(&store->_lock);
      EXPECT_EQ((*store)[keys::CONNECTION_SETTINGS][keys::LANGUAGE].asString(), c.language);
    } else {
      EXPECT_FALSE(store->isMember(keys::CONNECTION_SETTINGS));
    }
    if (c.last_read_rewritten) {
      EXPECT_EQ(DocumentIn(path + ".lastGoodRead")[keys::CONNECTION_SETTINGS][keys::LANGUAGE].asString(), c.language);
    } else {
      EXPECT_EQ(ReadFileText(path + ".lastGoodRead"), c.last_good_read) << "open writes nothing";
    }
    EXPECT_EQ(ReadFileText(path), c.file) << "open never rewrites the file itself";
    if (c.file != good) {
      EXPECT_TRUE(logs.Contains("settings file at " + path + " was bad"));
    }
    // Ends the row's store; without this the next Instance would return it and ignore the new
    // path. The file checks come first because Deinit can write the settings file.
    settings::Deinit();
  }
}

// Three older forms must open: the bare document, the document as legacy enciphered text, and that
// text inside an envelope with scheme 1.
TEST_F(SettingsStoreTest, OlderFileFormsOpenAndAreEnvelopedOnTheNextSave) {
  const std::string text = Compact(Document(true, "legacy"));
  Json::Value legacy_envelope(Json::objectValue);
  legacy_envelope["scheme"] = 1;
  legacy_envelope["value"] = encryptString(text, false, -1);
  struct Case {
    const char* name;
    std::string file;
  };
  for (const Case& c : std::vector<Case>{{"plain JSON object", text},
                                         {"bare legacy text", encryptString(text, false, -1)},
                                         {"legacy envelope", Compact(legacy_envelope)}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("settings.txt");
    ASSERT_TRUE(WriteFileText(path, c.file));
    settings* store = settings::Instance(path);
    EXPECT_EQ(Current(store), Document(true, "legacy"));
    // The document has not changed since it was opened, yet this save must write, because the file
    // still has its old form. Skipping unchanged documents must therefore not count a legacy file
    // as already written.
    ASSERT_TRUE(store->save(true));
    EXPECT_EQ(ParseOrNull(ReadFileText(path))["scheme"], 2);
    EXPECT_EQ(DocumentIn(path), Document(true, "legacy"));
    settings::Deinit();
  }
}

// Text in a document need not be UTF-8 (a member name or value written by another program):
// the saved file must read back as the very same document, byte for byte.
TEST_F(SettingsStoreTest, TextThatIsNotUtf8SurvivesASave) {
  struct Case {
    const char* name;
    std::string file;
  };
  // A hex escape in C++ runs on as long as hex digits follow, so the character after each such
  // byte must not be one; "\x85ode" works because "o" is no hex digit. The last row checks that a
  // zero byte does not cut the text short.
  for (const Case& c : std::vector<Case>{
           {"stray byte in a member name", "{\"routing_\x85ode\":\"single\"}"},
           {"cut sequence in a value", "{\"language\":\"fr\xC3\"}"},
           {"overlong form and valid UTF-8", "{\"a\":\"\xC0\xAF \xC3\xA9\"}"},
           {"escaped zero byte", "{\"a\":\"x\\u0000y\"}"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("settings.txt");
    ASSERT_TRUE(WriteFileText(path, c.file));
    settings* store = settings::Instance(path);
    // The document read from the input file is the reference. The save goes to another file, so
    // the comparison is between two separate files on disk.
    const Json::Value opened = store->read(path);
    ASSERT_TRUE(opened.isObject());
    ASSERT_TRUE(store->saveImmediate(dir.File("saved.txt"), true));
    EXPECT_EQ(store->read(dir.File("saved.txt")), opened);
    settings::Deinit();
  }
}

TEST_F(SettingsStoreTest, UnchangedDocumentIsWrittenOnce) {
  settings* store = settings::Instance(File());
  Set(store, true);
  ASSERT_TRUE(store->savePersistent());
  // The marker is put there behind the store's back. If it survives a save that reports success,
  // the store compared documents and wrote nothing.
  ASSERT_TRUE(WriteFileText(File(), "marker"));
  EXPECT_TRUE(store->savePersistent());
  EXPECT_EQ(ReadFileText(File()), "marker") << "the unchanged document was written again";
  // A changed document is written again, which replaces the marker.
  Set(store, false);
  ASSERT_TRUE(store->savePersistent());
  EXPECT_EQ(DocumentIn(File()), Document(false));
}

TEST_F(SettingsStoreTest, FailedWriteIsRetriedBySaveOfTheSameDocument) {
  settings* store = settings::Instance(File());
  Set(store, true);
  // The temporary file cannot be created while a folder has its name.
  ASSERT_TRUE(std::filesystem::create_directory(File() + ".tmp"));
  LogCapture logs;
  // The failed document must not be remembered as written, or the next save of the same content
  // would be skipped and report success with no file on disk.
  EXPECT_FALSE(store->savePersistent());
  EXPECT_TRUE(logs.Contains("error saving settings!"));
  std::filesystem::remove(File() + ".tmp");
  EXPECT_TRUE(store->savePersistent());
  EXPECT_EQ(DocumentIn(File()), Document(true));
}

TEST_F(SettingsStoreTest, WriteThatDoesNotReadBackFailsAndKeepsTheLastGoodCopy) {
  settings* store = settings::Instance(File());
  SavedSettingsListener listener;
  store->SignalSavedSettings.connect(&listener, &SavedSettingsListener::OnSavedSettings);
  Set(store, true);
  ASSERT_TRUE(store->savePersistent());
  // Kept to show that the backup is replaced after the new file has read back correctly, and not
  // before.
  const std::string last_good = ReadFileText(LastGoodWrite());

  // Infinity is written as a number too large to read back.
  {
    rtc::CritScope cs(&store->_lock);
    (*store)[keys::CONNECTION_OVERFLOW_THRESHOLD] = std::numeric_limits<double>::infinity();
  }
  EXPECT_FALSE(store->savePersistent());
  EXPECT_EQ(ReadFileText(LastGoodWrite()), last_good);
  EXPECT_EQ(listener.documents.size(), 1u) << "no signal for a write that did not verify";
  EXPECT_FALSE(store->savePersistent()) << "the same document is tried again, not skipped";
  // The document still holds infinity, so a write made by Deinit cannot verify either, and the
  // backup stays as it is.
  settings::Deinit();

  // The next start falls back to the last good copy.
  store = settings::Instance(File());
  EXPECT_EQ(Current(store), Document(true));
}

TEST_F(SettingsStoreTest, ConcurrentSavesOfOneFileAllSucceedInOrder) {
  settings* store = settings::Instance(File());
  Set(store, true);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads make 15 saves each, 60 in total, through the same file and temporary name. t is
    // captured by value because the loop goes on changing it; failures can be taken by reference
    // since the threads are joined before it goes.
    threads.emplace_back([store, t, &failures] {
      const std::string member = "thread" + std::to_string(t);
      for (int i = 0; i < 15; ++i) {
        {
          rtc::CritScope cs(&store->_lock);
          (*store)[keys::DEV_SETTINGS][member] = i;
        }
        // The lock is released before the save, so other threads can change the document in
        // between and the saves really compete.
        if (!store->saveImmediate(std::string(), true)) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  Json::Value expected;
  {
    rtc::CritScope cs(&store->_lock);
    // After the join the members thread0 to thread3 all hold 14. A file with a smaller number
    // would mean that an older document was written after a newer one.
    expected = (*store)[keys::DEV_SETTINGS];
  }
  EXPECT_EQ(DocumentIn(File())[keys::DEV_SETTINGS], expected) << "the last document reached the disk last";
}

// The store does not create the folder of its file: the save reports failure and logs it.
TEST_F(SettingsStoreTest, SaveIntoAMissingFolderFails) {
  settings* store = settings::Instance(dir_.File("missing/settings.txt"));
  Set(store, true);
  LogCapture logs;
  EXPECT_FALSE(store->save(true));
  EXPECT_TRUE(logs.Contains("error saving settings!"));
}

TEST_F(SettingsStoreTest, SaveFailsWithoutADeviceKeyAndLeavesTheFileAlone) {
  settings* store = settings::Instance(File());
  Set(store, true);
  ASSERT_TRUE(store->savePersistent());
  const std::string before = ReadFileText(File());
  // Without a key folder there is no device key, so the document cannot be enciphered.
  setCryptoKeyFolder("");
  // The document has to differ from the saved one, since an unchanged document would be skipped
  // and the save would succeed without needing the key.
  Set(store, false);
  LogCapture logs;
  EXPECT_FALSE(store->savePersistent());
  EXPECT_TRUE(logs.Contains("error enciphering settings"));
  EXPECT_EQ(ReadFileText(File()), before) << "never written under a weaker scheme";
  setCryptoKeyFolder(SharedKeyFolder());
  EXPECT_TRUE(store->savePersistent());
  EXPECT_EQ(DocumentIn(File()), Document(false));
}

TEST_F(SettingsStoreTest, WriteSyncsTheFileAndThenItsFolder) {
  settings* store = settings::Instance(File());
  Set(store, true);
  {
    std::lock_guard<std::mutex> lock(g_fsync_mutex);
    // Drops paths left by earlier recording, so the list holds just the syncs of the save below.
    g_fsynced_paths.clear();
  }
  g_record_fsync = true;
  ASSERT_TRUE(store->savePersistent());
  g_record_fsync = false;
  // The links under /proc name the resolved path, so a temporary folder reached through a symbolic
  // link would not match without canonical.
  const std::string folder = std::filesystem::canonical(dir_.path()).string();
  const std::string file = folder + "/settings.txt";
  std::vector<std::string> synced;  // leaves out the device key's files
  {
    std::lock_guard<std::mutex> lock(g_fsync_mutex);
    // rfind with position 0 tests for a prefix.
    for (const std::string& path : g_fsynced_paths)
      if (path.rfind(folder, 0) == 0) synced.push_back(path);
  }
  // The temporary file is synced before it is renamed, so the new name cannot point to content
  // that is not yet on the device. The folder is synced afterwards to make the rename itself last.
  // The backup goes through the same two steps, after the main file.
  EXPECT_EQ(synced, (std::vector<std::string>{file + ".tmp", folder, file + ".lastGoodWrite.tmp", folder}));
}

TEST_F(SettingsStoreTest, StaleTemporaryFileDoesNotWidenTheMode) {
  ASSERT_TRUE(WriteFileText(File() + ".tmp", "stale"));
  // The mode given to open applies to new files alone. A temporary file left over with 0644 would
  // keep that mode, and the rename would carry it to the settings file.
  ASSERT_EQ(chmod((File() + ".tmp").c_str(), 0644), 0);
  settings* store = settings::Instance(File());
  Set(store, true);
  ASSERT_TRUE(store->savePersistent());
  struct stat st;
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// With a secondary path, a save without a path goes there and leaves the primary file alone, while
// saveAllImmediate writes both.
TEST_F(SettingsStoreTest, DefaultSaveGoesToTheSecondaryFileAndSaveAllToBoth) {
  const std::string secondary = dir_.File("secondary.txt");
  settings* store = settings::Instance(File(), secondary);
  Set(store, true);
  ASSERT_TRUE(store->saveImmediate(std::string(), true));
  EXPECT_TRUE(std::filesystem::exists(secondary));
  EXPECT_FALSE(std::filesystem::exists(File()));
  Set(store, false);
  ASSERT_TRUE(store->saveAllImmediate());
  EXPECT_EQ(DocumentIn(secondary), Document(false));
  EXPECT_EQ(DocumentIn(File()), Document(false));
  settings::Deinit();

  // At the next start the secondary file wins over the primary one.
  ASSERT_TRUE(WriteFileText(secondary, EnvelopeFile(Document(true, "secondary"))));
  EXPECT_EQ(Current(settings::Instance(File(), secondary)), Document(true, "secondary"));
}

// Equal paths count as having one file, so a save without a path falls back to the primary one and
// nothing is written twice under two roles.
TEST_F(SettingsStoreTest, SecondaryPathEqualToThePrimaryOneIsNotUsed) {
  settings* store = settings::Instance(File(), File());
  Set(store, true);
  ASSERT_TRUE(store->saveAllImmediate()) << "no secondary file counts as success";
  ASSERT_TRUE(store->saveImmediate(std::string(), true));
  EXPECT_EQ(DocumentIn(File()), Document(true));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2) << "file and its backup";
}

TEST_F(SettingsStoreTest, SaveGoesThroughTheInstalledHandler) {
  settings* store = settings::Instance(File());
  Set(store, true);
  std::vector<bool> calls;
  // The handler takes the place of the write: it gets the argument of save, and its result becomes
  // the result of save. Returning !now makes the two calls differ, true for save(false) and false
  // for save(true).
  settings::overrideSaveHandler([&calls](bool now) {
    calls.push_back(now);
    return !now;
  });
  EXPECT_TRUE(store->save(false));
  EXPECT_FALSE(store->save(true));
  EXPECT_EQ(calls, (std::vector<bool>{false, true}));
  // The handler did not write, so there must be no file, not even after save(true).
  EXPECT_FALSE(std::filesystem::exists(File()));

  // Teardown installs an empty handler: saves then write at once instead of failing.
  settings::overrideSaveHandler(settings::SaveHandler());
  EXPECT_TRUE(store->save(false));
  EXPECT_EQ(DocumentIn(File()), Document(true));
}

// No save is called here, so the file can come from Deinit alone.
TEST_F(SettingsStoreTest, DeinitWritesThePrimaryFile) {
  Set(settings::Instance(File()), true, "exit");
  settings::Deinit();
  EXPECT_EQ(DocumentIn(File()), Document(true, "exit"));
  settings::Deinit();  // nothing to do
}

TEST_F(SettingsStoreTest, DeleteAllRemovesTheFilesAndForgetsWhatWasWritten) {
  settings* store = settings::Instance(File());
  Set(store, true);
  ASSERT_TRUE(store->savePersistent());
  // .lastGoodRead appears when an existing file is opened, so the store is restarted once to have
  // all three files in place before the deletion.
  settings::Deinit();
  store = settings::Instance(File());
  ASSERT_TRUE(store->savePersistent());
  ASSERT_TRUE(std::filesystem::exists(LastGoodRead()));

  LogCapture logs;
  store->deleteAll(File());
  EXPECT_TRUE(logs.Contains("Deleting file:" + File()));
  for (const std::string& path : {File(), LastGoodWrite(), LastGoodRead()})
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  // The document is the same as before the deletion. If deleteAll kept its note of what was
  // written, this save would be skipped and no file would come back.
  ASSERT_TRUE(store->savePersistent());
  EXPECT_EQ(DocumentIn(File()), Document(true)) << "an unchanged document is written again after deletion";

  // deleteFile leaves folders alone, and a missing file or an empty path has to pass without
  // effect.
  std::filesystem::create_directory(File("folder"));
  store->deleteFile(File("folder"));
  store->deleteFile(File("missing"));
  store->deleteFile("");
  EXPECT_TRUE(std::filesystem::is_directory(File("folder")));
}

TEST_F(SettingsStoreTest, SecureRecordsLiveUnderTheDigestOfTheirName) {
  settings* store = settings::Instance(File());
  // The record's member name is the digest of its name, so the document does not show which secret
  // it holds. The value has an envelope of its own inside the enciphered file.
  const std::string digest = rtc::ComputeDigest(rtc::DIGEST_MD5, keys::Secure::PASSWORD);
  {
    rtc::CritScope cs(&store->_lock);
    (*store)[keys::SECURE_STORAGE][digest] = secureEncryptString("hunter2");
  }
  ASSERT_TRUE(store->savePersistent());
  settings::Deinit();

  EXPECT_EQ(ReadFileText(File()).find("hunter2"), std::string::npos);
  store = settings::Instance(File());
  // Held to the end of the test because records is a reference into the store's document.
  rtc::CritScope cs(&store->_lock);
  const Json::Value& records = (*store)[keys::SECURE_STORAGE];
  EXPECT_FALSE(records.isMember(keys::Secure::PASSWORD));
  EXPECT_EQ(secureDecryptString(records[digest]), "hunter2");
}

TEST_F(SettingsStoreTest, MembersAreAddressedByKeyUnderTheirParent) {
  settings* store = settings::Instance(File());
  rtc::CritScope cs(&store->_lock);
  (*store)[keys::FIREWALL_SETTINGS][keys::FIREWALL_DOMAINS] = Json::Value(Json::arrayValue);
  (*store)[keys::LOCAL_PROXY_SETTINGS][keys::LOCAL_PROXY_DOMAINS].append("example.com");
  (*store)[keys::LOCAL_PROXY_SETTINGS].removeMember(keys::LOCAL_PROXY_DOMAINS.c_str());
  // Removing the domains of the local proxy group must not touch those of the firewall group.
  EXPECT_TRUE((*store)[keys::FIREWALL_SETTINGS].isMember(keys::FIREWALL_DOMAINS.c_str()));
  (*store)[keys::PRIORITY_SETTINGS]["guid"] = 3;
  // The two priority constants address the same member: a value stored through one is read through
  // the other, and removing one removes both.
  EXPECT_EQ((*store)[keys::PRIORITY_FILTER_SETTINGS]["guid"], 3);
  store->removeMember(keys::PRIORITY_SETTINGS);
  EXPECT_FALSE(store->isMember(keys::PRIORITY_FILTER_SETTINGS));
}

}  // namespace
}  // namespace brevanto
