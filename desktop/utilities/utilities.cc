/*
 * Handles clearing of settings, the log-in entry, the quit marker and the support log bundle, with
 * collaborators taken from an environment whose empty fields get defaults. create() builds the
 * object and then registers it weakly with the facade and the notification center, so late
 * callbacks find a live object or nothing. Clearing deletes local state first and then asks the
 * facade, with a delayed fallback that shares one finished flag with the reply. Bundling stages
 * and zips logs, then either sends them under a response timer or asks for a folder to save in.
 */
#include "desktop/utilities/utilities.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <glib-object.h>
#include <json/json.h>

#include "PacketTunnel/log_file.h"
#include "PacketTunnel/utilities.h"
#include "PacketTunnel/zip_archive.h"
#include "app/account/email_mask.h"
#include "app/hostbridge/paths.h"
#include "clientsdk/tunnel_host.h"
#include "desktop/app_folders.h"
#include "desktop/app_log.h"
#include "desktop/crash/brevanto_sentry.h"
#include "desktop/ui/notification_names.h"
#include "desktop/ui/ui_message_type.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "foundation/system_log.h"
#include "keystore/key_store.h"

namespace brevanto::desktop {
namespace {

namespace fs = std::filesystem;

constexpr char kStateDidUpdate[] = "stateDidUpdate";
constexpr char kKeyFileName[] = "_ltdwqwk_knojzksmgyo_ldo_eqo.pem";
constexpr char kHelperName[] = "brevanto_login_helper";
constexpr char kTempBundleName[] = "ContainerLogs.zip";
// Files with this name or the next are left out of the staged bundle, in whatever folder they lie.
constexpr char kBackupName[] = "BrevantoLogs.backup";
constexpr char kBackupInfoName[] = "BrevantoLogs.json";
constexpr char kLogDataError[] = "Error handling log data: ";
constexpr char kLogDataUnusable[] = "Failed to process log data";
// The group folder's defaults domain, which the tunnel host reads.
constexpr char kGroupDefaultsDomain[] = "defaults";

// Guards the pointer alone; the methods below take no lock for the object's own fields.
std::mutex g_shared_mutex;
std::shared_ptr<Utilities> g_shared;  // guarded by g_shared_mutex

// The main loop's delayed jobs.
class LoopScheduler : public UtilitiesScheduler {
 public:
  // Keeps a reference, so the loop must outlive the scheduler.
  explicit LoopScheduler(foundation::MainLoop& loop) : loop_(loop) {}
  // A negative delay is raised to 0. The returned function holds its own copy of the handle, so
  // the job can be cancelled long after this call.
  std::function<void()> runAfter(int64_t delay_ms, std::function<void()> job) override {
    foundation::Cancelable handle = loop_.postDelayed(std::max<int64_t>(delay_ms, 0), std::move(job));
    return [handle] { handle.cancel(); };
  }

 private:
  foundation::MainLoop& loop_;
};

const char* Flag(bool value) { return value ? "true" : "false"; }

// Only an absolute TMPDIR is used, since a relative one would depend on the working directory; an
// unset, empty or relative value gives /tmp.
std::string TempFolder() {
  const char* tmp = getenv("TMPDIR");
  return tmp && tmp[0] == '/' ? tmp : "/tmp";
}

// Follows the kernel's link to the running executable. On failure the empty result makes
// HelperBeside return an empty path as well.
std::string OwnProgramPath() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.string();
}

// <prefix>/bin/<program> gives <prefix>/libexec/brevanto/brevanto_login_helper.
std::string HelperBeside(const std::string& program) {
  const fs::path bin = fs::path(program).parent_path();
  // The bare name "app" has no folder, and "bin/app" has no prefix above bin. Both give an empty
  // path, with which WriteAutostartEntry refuses to enable the entry.
  if (bin.empty() || !bin.has_parent_path()) return std::string();
  return (bin.parent_path() / "libexec" / "brevanto" / kHelperName).string();
}

// Drops the reason for a failed read; callers see only nullopt.
std::optional<std::string> ReadFile(const std::string& path) {
  std::string error;
  return ReadWholeFile(path, &error);
}

// Writes `bytes` to a new file `path` (0600), never through a link; false with errno set.
bool WriteNewFile(const std::string& path, const std::string& bytes) {
  // O_EXCL turns an existing name into an error, so the bytes go only into a file that this call
  // created.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  // write may take fewer bytes than asked: of 10 bytes with 4 taken, the next round starts at
  // offset 4 and asks for 6. An interrupted call is repeated with the same range.
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may change errno, so the cause is kept first. A write of zero bytes that leaves
      // errno at 0 is reported as EIO.
      const int saved = errno;
      close(fd);
      errno = saved ? saved : EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) return false;
  return true;
}

// The regular files below `folder`, named by their path relative to it (links are left out).
std::vector<ZipSource> FolderContents(const std::string& folder) {
  std::vector<ZipSource> files;
  std::error_code error;
  const fs::path root(folder);
  // The error-code forms keep the walk from throwing on a folder it cannot read; an error ends the
  // walk with the files found so far.
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    std::error_code kind;
    // is_regular_file follows links, so the link test has to come first; without it a link to a
    // file elsewhere would be packed.
    if (it->is_symlink(kind) || !it->is_regular_file(kind)) continue;
    files.push_back({it->path().string(), fs::relative(it->path(), root, kind).string()});
  }
  // Directory order is unspecified; sorting gives the same files the same order in each archive.
  std::sort(files.begin(), files.end(), [](const ZipSource& a, const ZipSource& b) { return a.name < b.name; });
  return files;
}

// An archive of the contents of `folder` (not the folder itself) at `archive`.
bool ZipFolder(const std::string& folder, const std::string& archive, std::string* why) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    *why = folder + " is not a folder";
    return false;
  }
  // The file list is complete before the archive is written, so a new archive inside `folder` does
  // not pack itself. prepareLogBundle relies on this.
  return WriteZipArchive(archive, FolderContents(folder), why);
}

// Absent fields are written as nil: type 3 without a message gives "ErrorType(errorType:
// Optional(3), message: nil)".
std::string Describe(const client::ErrorType& error) {
  std::string text = "ErrorType(errorType: ";
  text += error.errorType ? "Optional(" + std::to_string(static_cast<int64_t>(*error.errorType)) + ")" : "nil";
  text += ", message: ";
  text += error.message ? "Optional(\"" + *error.message + "\")" : "nil";
  return text + ")";
}

// Quotes `arg` for an Exec key of a desktop entry: inside double quotes, the characters
// '"', '`', '$' and '\' take a backslash; then the value's own escape doubles every backslash,
// and '%' is written "%%".
std::string ExecArgument(const std::string& arg) {
  // The path /opt/a$b becomes "/opt/a\$b" in this first pass and "/opt/a\\$b" in the second, with
  // the double quotes as part of the value.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  // Has to run after the quoting, because it also doubles the backslashes added there: one
  // backslash in the path ends as four. A path ending in 50% ends in 50%%.
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '%') {
      value += "%%";
    } else {
      value += c;
    }
  }
  return value;
}

}  // namespace

// Takes the seconds from the first "btime " line: "btime 5000" gives 5000. A file that cannot be
// opened, has no such line, or has a number that is missing, out of range, zero or negative gives
// nullopt.
std::optional<int64_t> readBootTime(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "btime ") != 0) continue;
    char* end = nullptr;
    // strtoll reports an out-of-range number through errno but does not reset it on success, so an
    // old value must be cleared first. If `end` has not moved, there were no digits.
    errno = 0;
    const long long value = std::strtoll(line.c_str() + 6, &end, 10);
    if (errno != 0 || end == line.c_str() + 6 || value <= 0) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  return std::nullopt;
}

// `helper` must not contain a line break: ExecArgument passes it through, and it would split the
// Exec line in two. WriteAutostartEntry checks this before calling.
std::string autostartEntryText(const std::string& helper) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Brevanto\n"
         "Comment=Starts Brevanto at log-in\n"
         "Exec=" + ExecArgument(helper) + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// ---- Construction.

struct Utilities::WindowRef {
  // GObject keeps track of the GWeakRef by its address, so it must not move once initialised.
  // Utilities therefore holds the struct through a unique_ptr, and the destructor clears the
  // reference before the memory goes.
  WindowRef() { g_weak_ref_init(&ref, nullptr); }
  ~WindowRef() { g_weak_ref_clear(&ref); }
  GWeakRef ref;
};

// Remembers the window without keeping it alive. Null is allowed and forgets the previous one.
void Utilities::SetCurrentWindow(GtkWindow* window) { g_weak_ref_set(&current_window_->ref, window); }

std::shared_ptr<GtkWindow> Utilities::CurrentWindow() const {
  auto* window = static_cast<GtkWindow*>(g_weak_ref_get(&current_window_->ref));
  // g_weak_ref_get hands over a new strong reference, or null when the window is gone; the deleter
  // gives it back. The deleter also runs for a null pointer passed in this way, hence the check.
  return std::shared_ptr<GtkWindow>(window, [](GtkWindow* held) {
    if (held) g_object_unref(held);
  });
}

// Fills only what the caller left empty. The order matters: the key folder is derived from the
// data folder, and the default reopenLog copies the log function, so these must be settled first.
Utilities::Utilities(Environment environment)
    : env_(std::move(environment)), current_window_(std::make_unique<WindowRef>()) {
  if (env_.dataFolder.empty()) env_.dataFolder = appDataFolder();
  if (env_.groupFolder.empty()) env_.groupFolder = appGroupFolder();
  if (!env_.standardDefaults) env_.standardDefaults = appStandardDefaults();
  if (env_.autostartFolder.empty()) env_.autostartFolder = xdgBaseFolder("XDG_CONFIG_HOME", "/.config") + "/autostart";
  if (env_.loginHelperPath.empty()) env_.loginHelperPath = HelperBeside(OwnProgramPath());
  if (env_.keyFolder.empty()) env_.keyFolder = env_.dataFolder + "/private";
  if (env_.tempFolder.empty()) env_.tempFolder = TempFolder();
  if (env_.bundleIdentifier.empty()) env_.bundleIdentifier = logSubsystem();
  if (!env_.bootTime) env_.bootTime = [] { return readBootTime(); };
  if (!env_.log) env_.log = [](const std::string& line) { foundation::SystemLog::write(line); };
  if (!env_.breadcrumb) {
    env_.breadcrumb = [](const std::string& line) {
      // The reporter is looked up for each line, so one that is installed later is still used;
      // without one the breadcrumb is dropped.
      if (std::shared_ptr<BrevantoSentry> sentry = BrevantoSentry::shared()) sentry->recordBreadcrumb(line);
    };
  }
  if (!env_.errorLog) {
    env_.errorLog = [](const std::string& line) { appLog(LogCategory::utilities, LogLevel::error, line); };
  }
  if (!env_.reopenLog) {
    // Captures a copy of the log function rather than `this`. Without a last log file name there
    // is nothing to reopen and the hook does nothing.
    env_.reopenLog = [log = env_.log] {
      if (const std::optional<std::string> name = Logger::shared().lastLogFilename()) {
        log("Reopening log " + *name + " after the log directory was cleared");
        Logger::shared().reopenCurrentLog();
      }
    };
  }
  if (!env_.center) env_.center = &foundation::NotificationCenter::Default();
  if (!env_.scheduler) {
    // env_.scheduler is a plain pointer, so own_scheduler_ has to keep the default scheduler
    // alive.
    own_scheduler_ = std::make_unique<LoopScheduler>(env_.mainLoop ? *env_.mainLoop : foundation::MainLoop::shared());
    env_.scheduler = own_scheduler_.get();
  }
}

// Registration is a second step because weak_from_this gives an empty pointer until a shared_ptr
// owns the object; in the constructor the delegates would be registered as already gone.
std::shared_ptr<Utilities> Utilities::create(Environment environment) {
  std::shared_ptr<Utilities> utilities(new Utilities(std::move(environment)));
  utilities->Start();
  return utilities;
}

void Utilities::Start() {
  Log("Utilities singleton initialized");
  std::weak_ptr<Utilities> weak = weak_from_this();
  if (env_.facade) {
    env_.facade->setSettingsDelegate(weak);
    env_.facade->setLoggerDelegate(weak);
    env_.facade->setDisconnectEventDelegate(weak);
    // Asked when a start-up connect is considered. After this object has gone the answer is false,
    // so nothing holds the connect back.
    env_.facade->setSuppressStartupConnectWhile([weak] {
      std::shared_ptr<Utilities> self = weak.lock();
      return self && self->isUserDisconnectedThisBoot();
    });
  }
  // The notification's object is JSON text. Only an integral "state" equal to connected removes
  // the quit marker: a connection ends the user's wish to stay disconnected. Text that does not
  // parse or has another shape is ignored.
  observers_.push_back(env_.center->AddObserver(kStateDidUpdate, [weak](const std::string&, const std::string& object) {
    std::shared_ptr<Utilities> self = weak.lock();
    if (!self) return;
    Json::Value parsed;
    Json::CharReaderBuilder builder;
    std::string error;
    std::istringstream in(object);
    if (!Json::parseFromStream(builder, in, &parsed, &error) || !parsed.isObject()) return;
    const Json::Value& state = parsed["state"];
    if (state.isIntegral() && state.asInt64() == static_cast<int64_t>(client::State::connected)) {
      self->env_.standardDefaults->remove(kQuitBootTimeKey);
    }
  }));
  // When the tunnel host reports its own wipe, the log is reopened just as after clearSettings.
  observers_.push_back(env_.center->AddObserver(TunnelHost::daemonSettingsWiped,
                                                [weak](const std::string&, const std::string&) {
                                                  if (std::shared_ptr<Utilities> self = weak.lock()) {
                                                    self->reopenLogAfterSettingsWipe();
                                                  }
                                                }));
}

// The observers and the response timer are withdrawn explicitly. Delayed jobs that use this object
// lock a weak pointer first and end quietly once it has gone.
Utilities::~Utilities() {
  for (uint64_t token : observers_) env_.center->RemoveObserver(token);
  if (response_work_item_) response_work_item_();
}

// Null until installShared has been called. The returned copy keeps the object alive for the
// caller even if another one is installed meanwhile.
std::shared_ptr<Utilities> Utilities::shared() {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  return g_shared;
}

void Utilities::installShared(std::shared_ptr<Utilities> utilities) {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  g_shared = std::move(utilities);
}

void Utilities::Log(const std::string& line) const { env_.log(line); }

// Writes to the log and the breadcrumbs, whereas Log leaves no breadcrumb. The clearing steps use
// it to record how far they got.
void Utilities::Trail(const std::string& line) const {
  env_.log(line);
  env_.breadcrumb(line);
}

void Utilities::ErrorLog(const std::string& line) const { env_.errorLog(line); }

void Utilities::Post(const std::string& name, const std::string& object) const { env_.center->Post(name, object); }

// The flag travels as JSON text: true is posted as {"keepPopoverOpen":true}.
void Utilities::KeepPopoverOpen(bool keep) const {
  Post(notification::kKeepPopoverOpen, std::string("{\"keepPopoverOpen\":") + Flag(keep) + "}");
}

// The result cancels the job; only startResponseTimer keeps it.
std::function<void()> Utilities::RunAfter(int64_t delay_ms, std::function<void()> job) {
  return env_.scheduler->runAfter(delay_ms, std::move(job));
}

// ---- Quit-time marker.

bool Utilities::isUserDisconnectedThisBoot() {
  // The marker counts only while it equals the current boot time. With 5000 stored and a boot time
  // of 5000 the answer is true; after a restart at 9000 the marker is removed and the answer is
  // false. An unreadable boot time removes it too, so this question can change the defaults.
  const Json::Value stored = env_.standardDefaults->get(kQuitBootTimeKey);
  if (!stored.isIntegral()) return false;
  const std::optional<int64_t> boot = env_.bootTime();
  if (boot && stored.asInt64() == *boot) return true;
  env_.standardDefaults->remove(kQuitBootTimeKey);
  return false;
}

void Utilities::recordQuitWhileDisconnected(const std::optional<client::State>& state) {
  // An unknown state proves nothing either way, so an existing marker stays as it is.
  if (!state) return;
  // Quitting while connected or on the way there means the next launch may connect, so the marker
  // goes.
  if (*state == client::State::autoConnecting || *state == client::State::connecting ||
      *state == client::State::connected) {
    env_.standardDefaults->remove(kQuitBootTimeKey);
    return;
  }
  // The second condition carries a marker over: if the application is started again in the same
  // boot and quit without a new disconnect event, the event flag is unset, but the user's choice
  // still holds.
  if (!last_disconnect_was_user_initiated_ && !isUserDisconnectedThisBoot()) return;
  const std::optional<int64_t> boot = env_.bootTime();
  // Without a boot time there is nothing to compare at the next launch, so no marker is written.
  if (!boot) return;
  env_.standardDefaults->setInt64(kQuitBootTimeKey, *boot);
  Log("Quit while user-disconnected: next launch this boot skips startup connect");
}

// ---- Login item.

std::string Utilities::autostartEntryPath() const { return env_.autostartFolder + "/" + kAutostartFileName; }

// Enabling puts a complete entry in place by rename; disabling deletes it and counts an entry that
// is not there as done.
bool Utilities::WriteAutostartEntry(bool enabled) {
  const std::string path = autostartEntryPath();
  if (!enabled) {
    return unlink(path.c_str()) == 0 || errno == ENOENT;
  }
  if (env_.loginHelperPath.empty() || env_.loginHelperPath.find_first_of("\n\r") != std::string::npos) return false;
  const std::string text = autostartEntryText(env_.loginHelperPath);
  // A matching entry is left alone, so repeated settings reports write nothing. A failed read
  // gives nullopt, which does not equal the text, so a missing entry goes on to be written.
  if (ReadFile(path) == text) return true;
  std::error_code error;
  fs::create_directories(env_.autostartFolder, error);
  if (error) return false;
  std::string temporary = env_.autostartFolder + "/.brevanto-app.desktop.XXXXXX";
  // mkstemp only finds an unused name here. Its file is dropped, and WriteNewFile creates the name
  // afresh, failing if it has been taken meanwhile.
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return false;
  close(fd);
  unlink(temporary.c_str());
  // The entry is finished under the temporary name because rename replaces the target in one step:
  // a reader finds the old text or the new, not half of it. chmod widens the 0600 that
  // WriteNewFile sets.
  if (!WriteNewFile(temporary, text) || chmod(temporary.c_str(), 0644) != 0 ||
      rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// A failure is only logged, so control reaches the resume hook in both cases and hang tracking
// does not stay paused.
void Utilities::setLoginItem(bool enabled) {
  if (env_.pauseAppHangTracking) env_.pauseAppHangTracking();
  Log(std::string("Adding to login: ") + Flag(enabled));
  if (!WriteAutostartEntry(enabled)) ErrorLog("Login item not successful");
  if (env_.resumeAppHangTracking) env_.resumeAppHangTracking();
}

void Utilities::removeLoginItems() {
  if (!WriteAutostartEntry(false)) Trail("Failed to unregister legacy login item");
}

// ---- Facade delegates.

void Utilities::settingsDidUpdate(const client::Settings& settings) {
  Log("Settings updated");
  // Runs for each settings report, not just for a change of startUpConnect, so an entry that was
  // deleted or edited by hand is put right at the next report.
  setLoginItem(settings.startUpConnect);
}

void Utilities::eventDidUpdate(const client::DisconnectEvent& disconnectReason) {
  // Only the latest event counts: a later disconnect with another reason resets the flag that
  // recordQuitWhileDisconnected reads.
  last_disconnect_was_user_initiated_ = disconnectReason.reason == DisconnectReason::USERINITIATED;
}

// ---- Clearing.

void Utilities::ClearKeychain() {
  const rtc::KeyStore store(env_.keyFolder, kKeyFileName);
  std::shared_ptr<const rtc::CryptoKey> key;
  // The load is only a probe and the key itself is not used. Any status other than the two handled
  // below goes on to the deletion, so a key need not be usable to be removed.
  const rtc::KeyStoreStatus status = store.Load(&key, nullptr);
  if (status == rtc::KeyStoreStatus::kNotFound) {
    Trail("Keychain key not found");
    return;
  }
  if (status == rtc::KeyStoreStatus::kUnavailable) {
    Trail(std::string("Keychain query failed with status ") + rtc::KeyStoreStatusName(status));
    return;
  }
  // errno is read only when unlink failed. The trail shows 0 for success, or the error number,
  // such as 13 for a denied permission on Linux.
  const int deleted = unlink(store.path().c_str()) == 0 ? 0 : errno;
  Trail("Delete keychain key status " + std::to_string(deleted));
}

void Utilities::ClearDataFolder() {
  const std::string& folder = env_.dataFolder;
  if (folder.empty()) return;
  // Only the application's own folder is emptied: a real folder (not a link to another) that
  // belongs to the user running the application.
  struct stat st = {};
  // lstat describes the link itself; stat would follow it, and a link to another folder would then
  // pass the folder check below.
  if (lstat(folder.c_str(), &st) != 0) {
    Trail("Error listing settings files: " + folder + ": " + std::strerror(errno));
    return;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    Trail("Clear Settings: refusing to empty " + folder + ", which is not the application's own data folder");
    return;
  }
  std::error_code error;
  std::vector<fs::path> entries;
  // The entries are collected before anything is deleted, since it is unspecified whether a
  // running iterator notices removals. A listing that fails part way deletes nothing.
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    entries.push_back(it->path());
  }
  if (error) {
    Trail("Error listing settings files: " + error.message());
    return;
  }
  for (const fs::path& entry : entries) {
    std::error_code removal;
    // remove_all deletes a link rather than its target. An entry that cannot be removed is logged
    // and the others still go.
    fs::remove_all(entry, removal);
    if (removal) Trail("Error removing settings file " + entry.string() + ": " + removal.message());
  }
}

// The key names come from the file, while the removals go through the store. A missing or
// unparsable file leaves no object and so no keys to remove. `name` is used only in the trail
// line.
void Utilities::EmptyDomain(const std::shared_ptr<foundation::DefaultsStore>& store, const std::string& name) {
  // A domain is one JSON object in its file: every key it holds is removed.
  const std::optional<std::string> text = ReadFile(store->path());
  Json::Value document;
  if (text) {
    Json::CharReaderBuilder builder;
    std::string error;
    std::istringstream in(*text);
    if (!Json::parseFromStream(builder, in, &document, &error)) document = Json::Value();
  }
  if (document.isObject()) {
    for (const std::string& key : document.getMemberNames()) store->remove(key);
  }
  Trail("Removed UserDefaults persistent domain " + name);
}

void Utilities::clearSettings(std::function<void()> cleared,
                              std::function<void(const std::string& title, const std::string& message)> failed) {
  // The key goes before the data folder, because its default folder lies inside it: emptied first,
  // the folder would leave ClearKeychain nothing but a missing key to report.
  ClearKeychain();
  ClearDataFolder();
  // The data folder held the open log file: the rest of the clearing, and what follows it,
  // goes to a new one.
  reopenLogAfterSettingsWipe();
  if (env_.ui) {
    // Captures copies of the two functions instead of `this`, so the answer can be logged even if
    // this object has gone by then.
    env_.ui->clearWebsiteData([log = env_.log, breadcrumb = env_.breadcrumb](int kinds) {
      const std::string line = "Cleared WKWebsiteDataStore (" + std::to_string(kinds) + " data types)";
      log(line);
      breadcrumb(line);
    });
  }
  removeLoginItems();

  EmptyDomain(env_.standardDefaults, env_.bundleIdentifier);
  // Only the group folder this application chose at launch: never another that the process
  // may see (the machine's, when no host of the user's own answers).
  std::shared_ptr<foundation::DefaultsStore> group =
      env_.groupFolder.empty() ? nullptr
                               : std::make_shared<foundation::DefaultsStore>(env_.groupFolder, kGroupDefaultsDomain);
  if (!group || !group->usable()) {
    Log("Clear Settings: no usable app group (" + (env_.groupFolder.empty() ? std::string("nil") : env_.groupFolder) +
        ")");
    group = nullptr;
  } else {
    EmptyDomain(group, env_.groupFolder);
  }
  // Must come after the group domain is emptied, which would remove this flag again.
  if (group && group->setBool(kDaemonSettingsClearPendingKey, true)) {
    Trail("Clear Settings: armed daemon settings wipe for next tunnel start");
  } else {
    Trail("Clear Settings: could not open app-group defaults to arm daemon wipe");
  }
  Post(notification::kClosePopover);

  // Shared by the facade's reply and the fallback: whichever finishes first sets it, and the other
  // then does nothing.
  auto finished = std::make_shared<bool>(false);
  std::weak_ptr<Utilities> weak = weak_from_this();
  if (env_.facade) {
    env_.facade->clearSettings([weak, finished, cleared = std::move(cleared), failed = std::move(failed)](bool ok) {
      std::shared_ptr<Utilities> self = weak.lock();
      if (!self) return;
      self->Trail(std::string("Clear settings! ") + Flag(ok));
      // Runs for either answer, while `failed` runs only for a false one and from a job of its
      // own. After a false answer `finished` stays unset, so the fallback below completes the
      // clearing.
      if (cleared) cleared();
      if (ok) {
        self->FinishClearing(finished);
      } else if (failed) {
        self->RunAfter(0, [failed] { failed(kClearErrorTitle, kClearErrorMessage); });
      }
    });
  }
  // Scheduled with or without a facade and not cancelled by a reply; the check in FinishClearing
  // turns it into a no-op when the clearing has already finished.
  RunAfter(kClearFallbackMs, [weak, finished] {
    std::shared_ptr<Utilities> self = weak.lock();
    if (!self) return;
    if (!*finished) self->Trail("Clear Settings: daemon did not respond in 3s, finalizing via fallback");
    self->FinishClearing(finished);
  });
}

void Utilities::FinishClearing(const std::shared_ptr<bool>& finished) {
  // The flag is tested and set before the facade is called, so a second caller cannot stop the
  // tunnel or reset the profile again.
  if (*finished) return;
  *finished = true;
  if (!env_.facade) return;
  env_.facade->stopTunnel();
  std::weak_ptr<Utilities> weak = weak_from_this();
  // The profile reset answers once; a second answer would announce the end twice.
  auto answered = std::make_shared<bool>(false);
  env_.facade->resetVpnProfile([weak, answered](bool succeeded, const std::optional<std::string>& error) {
    std::shared_ptr<Utilities> self = weak.lock();
    if (!self || *answered) return;
    *answered = true;
    // The outcome of the reset is only logged: success and failure both lead to the two
    // notifications below.
    self->Trail(std::string("resetVpnProfile didSucceed=") + Flag(succeeded) + " error=" + error.value_or("nil"));
    // Announces the end from a separate job, after the facade's callback has been left. Observers
    // hear that the settings are cleared before the web view is told to reload.
    self->RunAfter(0, [weak] {
      std::shared_ptr<Utilities> alive = weak.lock();
      if (!alive) return;
      alive->Trail("settingsCleared!");
      alive->Post(notification::kSettingsCleared);
      alive->Post(notification::kReloadWebview);
    });
  });
}

void Utilities::reopenLogAfterSettingsWipe() {
  if (env_.reopenLog) env_.reopenLog();
}

// ---- Log bundle.

std::optional<std::string> Utilities::securityContainerPath() const {
  // Without a group folder there is no staging folder, so callers have to deal with nullopt.
  if (env_.groupFolder.empty()) return std::nullopt;
  return env_.groupFolder + "/" + kStagingFolderName;
}

void Utilities::removeSecurityContainerLogs() {
  Log("Removing security container logs");
  const std::optional<std::string> staging = securityContainerPath();
  if (!staging) {
    Log("Failed to get the Logs directory URL");
    return;
  }
  std::error_code error;
  // A folder that is not there is no error for remove_all, so success is logged then too.
  fs::remove_all(*staging, error);
  if (error) {
    Log("Failed to remove the Logs directory: " + error.message());
  } else {
    Log("Successfully removed the Logs directory");
  }
}

void Utilities::generateLogsAndPrepareBundle(GtkWindow* window, const std::string& email,
                                             const std::string& message) {
  // Without a facade no fresh logs can be requested, and the bundle is made from what the data
  // folder already holds.
  if (!env_.facade) return prepareLogBundle(window, email, message);
  std::weak_ptr<Utilities> weak = weak_from_this();
  env_.facade->generateLogs([weak, window, email, message](bool generated) {
    std::shared_ptr<Utilities> self = weak.lock();
    if (!self) return;
    // Not fatal: the bundle is still prepared from the logs in the data folder.
    if (!generated) self->ErrorLog("Extension could not generate logs");
    self->prepareLogBundle(window, email, message);
  });
}

void Utilities::prepareLogBundle(GtkWindow* window, const std::string& email, const std::string& message) {
  // The log gets only the masked address, since the log itself becomes part of the bundle.
  Log("Generating logs for email: " + MaskEmail(email));
  KeepPopoverOpen(true);
  SetCurrentWindow(window);

  const fs::path source(env_.dataFolder);
  std::error_code error;
  // Collected in full before staging is touched, so copying cannot change what the walk sees. The
  // walk lists a folder before its contents, which the copy loop relies on.
  std::vector<std::pair<fs::path, bool>> entries;  // relative path, is a folder
  {
    auto it = fs::recursive_directory_iterator(source, error);
    if (error) {
      ErrorLog("Failed to create directory enumerator for settings path");
      return;
    }
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      std::error_code kind;
      if (it->is_symlink(kind)) continue;
      entries.emplace_back(fs::relative(it->path(), source, kind), it->is_directory(kind));
    }
  }

  const std::optional<std::string> staging = securityContainerPath();
  removeSecurityContainerLogs();
  for (const auto& [relative, is_folder] : entries) {
    const std::string name = relative.filename().string();
    if (name == kBackupName || name == kBackupInfoName) continue;
    const std::string text = relative.string();
    // Searched in the whole relative path, not just at its end: "run.log.1" is taken, and so is
    // "b.dat" inside a folder "a.log".
    if (text.find(".txt") == std::string::npos && text.find(".log") == std::string::npos) continue;
    if (!staging) continue;
    const fs::path target = fs::path(*staging) / relative;
    std::error_code copy_error;
    fs::create_directories(target.parent_path(), copy_error);
    if (!copy_error) {
      // A matching folder is copied whole, so its contents come up again as entries of their own.
      // For "a.log/b.dat" the second copy ends in file_exists, which the check below therefore
      // does not report.
      if (is_folder) {
        fs::copy(source / relative, target, fs::copy_options::recursive | fs::copy_options::skip_symlinks, copy_error);
      } else {
        fs::copy_file(source / relative, target, fs::copy_options::none, copy_error);
      }
    }
    if (copy_error && copy_error != std::errc::file_exists) {
      ErrorLog("Error copying log file " + text + ": " + copy_error.message());
    }
  }

  std::error_code exists_error;
  // Staging was removed before the loop, so the folder exists only if the loop created it;
  // otherwise nothing was staged and there is nothing to zip.
  if (!staging || !fs::is_directory(*staging, exists_error)) {
    const std::optional<std::string> fresh = securityContainerPath();
    Log("Generating logs but newDirectory doesn't exist - " +
        (staging ? "Optional(" + *staging + ")" : std::string("nil")) + ", securityContainerURL()?.path " +
        (fresh ? "Optional(\"" + *fresh + "\")" : std::string("nil")));
    stopResponseTimer();
    return;
  }

  const std::string archive = *staging + "/" + kBundleName;
  std::string why;
  if (!ZipFolder(*staging, archive, &why)) {
    Log("Zipping is not a success");
    stopResponseTimer();
    return;
  }
  // Remembered so that resultReported can delete the archive once an answer has come.
  current_file_path_ = archive;
  Log("Zipping is a success " + archive);
  stopResponseTimer();
  Log("Sending log report");
  // With an address the report is sent and the timer waits for resultReported; without one the
  // user chooses where to save. If there is no facade nothing is sent, and the timeout leads to
  // the same prompt.
  if (!email.empty()) {
    if (env_.facade) env_.facade->sendLogReport(archive, message, email);
    startResponseTimer();
  } else {
    openSupportPrompt();
  }
}

void Utilities::startResponseTimer() {
  stopResponseTimer();
  // Must follow stopResponseTimer, which sets this flag to true; in the other order the timeout
  // would take the response as received and never open the prompt.
  response_received_ = false;
  Log("Starting response timer");
  std::weak_ptr<Utilities> weak = weak_from_this();
  response_work_item_ = RunAfter(kResponseTimeoutMs, [weak] {
    std::shared_ptr<Utilities> self = weak.lock();
    if (!self) return;
    self->Log("Checking response and handling timeout");
    if (self->response_received_) {
      self->Log("Response already received, ignoring timeout");
    } else {
      self->Log("No responseReceived, opening support prompt");
      self->openSupportPrompt();
    }
  });
  Log("Response timer scheduled");
}

// Cancels the pending job and also marks the response as received, so a timeout that still runs
// has nothing left to do. With no timer pending only the flag changes.
void Utilities::stopResponseTimer() {
  Log("Stopping log timer");
  if (response_work_item_) {
    response_work_item_();
    response_work_item_ = nullptr;
  }
  response_received_ = true;
  Log("Response timer stopped and nullified");
}

// The error is only written to the log: whatever it says, the wait ends, the archive is deleted
// and the popover is released.
void Utilities::resultReported(const client::ErrorType& error) {
  const std::string description = Describe(error);
  Log("Result reported: error: " + description);
  response_received_ = true;
  stopResponseTimer();
  Log("resultReported " + description + ". Checking file path " + current_file_path_);
  if (!current_file_path_.empty()) {
    std::error_code removal;
    // fs::remove returns false without an error when the file does not exist, so the message for
    // that case is supplied by hand.
    if (fs::remove(current_file_path_, removal)) {
      Log("Successfully removed old logs at " + current_file_path_);
    } else {
      Log("Error removing old logs at " + current_file_path_ + ": " +
          (removal ? removal.message() : std::string("No such file or directory")));
    }
  }
  const std::optional<std::string> staging = securityContainerPath();
  if (!staging) {
    Log("Failed to get security container URL");
  } else {
    std::error_code removal;
    // A path remembered by prepareLogBundle has this same form, so the file is usually gone by now
    // and this logs a missing file. The step matters when no path was remembered.
    if (fs::remove(*staging + "/" + kBundleName, removal)) {
      Log("Successfully removed BrevantoLogs.zip from security container");
    } else {
      Log("Error removing BrevantoLogs.zip from security container: " +
          (removal ? removal.message() : std::string("No such file or directory")));
    }
  }
  sendLogStateToUI();
  // Forgotten after use, so a second report does not go after the same archive again.
  current_file_path_.clear();
  KeepPopoverOpen(false);
}

void Utilities::sendLogStateToUI() {
  Log("Sending state command to UI");
  Json::Value data(Json::objectValue);
  data["newState"] = false;
  // Without a UI the message is dropped, but the popover is still released below.
  if (env_.ui) env_.ui->sendUiMessage(UiMessageType::loggenExternalSetState, data);
  KeepPopoverOpen(false);
}

void Utilities::showLogError(const std::string& message, GtkWindow* window) {
  Log("Logging error: " + message);
  if (env_.ui) env_.ui->showAlert(window, kErrorSavingLogs, message);
}

void Utilities::openSupportPrompt() {
  Log("Opening support prompt");
  if (env_.pauseAppHangTracking) env_.pauseAppHangTracking();
  if (is_support_prompt_open_) {
    Log("Support prompt is already open, ignoring call");
    return;
  }
  stopResponseTimer();
  // Set before the job is scheduled, so a second call arriving before the panel opens is already
  // turned away.
  is_support_prompt_open_ = true;
  std::weak_ptr<Utilities> weak = weak_from_this();
  RunAfter(0, [weak] {
    std::shared_ptr<Utilities> self = weak.lock();
    if (!self) return;
    if (!self->securityContainerPath()) {
      self->Log("Error: Security container URL is not available");
      self->is_support_prompt_open_ = false;
      return;
    }
    self->KeepPopoverOpen(true);
    // Receives the chosen folder, or nullopt for a cancelled panel. Either way staging is removed,
    // in the folder case by saveLogs.
    auto closed = [weak](const std::optional<std::string>& folder) {
      std::shared_ptr<Utilities> alive = weak.lock();
      if (!alive) return;
      if (alive->env_.resumeAppHangTracking) alive->env_.resumeAppHangTracking();
      alive->Log(std::string("Open Panel response ") + (folder ? "OK" : "Cancel"));
      if (folder) {
        alive->saveLogs(*folder);
      } else {
        alive->KeepPopoverOpen(false);
        // A window closed in the meantime gives null, and then neither the state message nor the
        // alert is sent.
        if (std::shared_ptr<GtkWindow> window = alive->CurrentWindow()) {
          alive->sendLogStateToUI();
          alive->showLogError("Please generate logs again and choose a directory", window.get());
        }
        alive->removeSecurityContainerLogs();
      }
      // Reset last, so the next prompt starts only after this one's logs have been saved or
      // dropped.
      alive->is_support_prompt_open_ = false;
    };
    if (self->env_.ui) {
      // The temporary shared_ptr holds the window only until this call returns; the callback asks
      // for it again.
      self->env_.ui->openFolderPanel(self->CurrentWindow().get(), "Select Folder",
                                     "Please select a folder where you would like your log files saved",
                                     std::move(closed));
    } else {
      // Without a UI this counts as a cancelled panel, so the staging folder and the open flag are
      // still cleared.
      closed(std::nullopt);
    }
  });
}

// Packs the data folder itself rather than the staged copies, so the saved archive is not limited
// to .txt and .log names. The popover is released and staging removed whether or not the archive
// could be written.
void Utilities::saveLogs(const std::string& folder) {
  Log("Handling open panel success");
  logBundleSummary(env_.dataFolder, "zip source (settingsPath)");
  std::string why;
  const bool written = ZipFolder(env_.dataFolder, folder + "/" + kBundleName, &why);
  KeepPopoverOpen(false);
  sendLogStateToUI();
  if (!written) {
    stopResponseTimer();
    if (std::shared_ptr<GtkWindow> window = CurrentWindow()) {
      showLogError("Please try generating logs again", window.get());
    }
  }
  removeSecurityContainerLogs();
}

std::string Utilities::logBundleSummary(const std::string& path, const std::string& label) {
  size_t count = 0;
  std::string newest;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    // The 12 is the 8 characters of "summary_" plus the 4 of ".txt"; it keeps the prefix and the
    // suffix from overlapping and the second position from falling below zero.
    if (name.size() >= 12 && name.compare(0, 8, "summary_") == 0 && name.compare(name.size() - 4, 4, ".txt") == 0) {
      ++count;
      // "Newest" means greatest by character order, not by file time: "summary_2.txt" beats
      // "summary_10.txt".
      if (name > newest) newest = name;
    }
  }
  const std::string line = "LogBundle - " + label + ": " + std::to_string(count) + " summary files, newest " +
                           (newest.empty() ? std::string("(none)") : newest) + " under " + path;
  Log(line);
  return line;
}

// Returns the "logs" text as it stands, without decoding it. Text that is not a JSON object with a
// string under "logs" gives nullopt.
std::optional<std::string> Utilities::logsOfExtensionReply(const std::string& object) {
  Json::Value parsed;
  Json::CharReaderBuilder builder;
  std::string error;
  std::istringstream in(object);
  if (!Json::parseFromStream(builder, in, &parsed, &error) || !parsed.isObject() || !parsed["logs"].isString()) {
    return std::nullopt;
  }
  return parsed["logs"].asString();
}

bool Utilities::UnpackExtensionLogs(const std::string& zip) {
  // The archive is unpacked, with the unpacker's checks, into a fresh folder that takes the
  // place of "ExtensionLogs" only when all of it worked; otherwise the old folder stays.
  std::string fresh = env_.dataFolder + "/.ExtensionLogs-XXXXXX";
  // mkdtemp writes the real name into `fresh`. The folder lies in the data folder, like the final
  // target, because rename works only within one file system.
  if (!mkdtemp(fresh.data())) {
    Log(std::string(kLogDataError) + std::strerror(errno));
    return false;
  }
  auto drop = [&fresh] {
    std::error_code ignored;
    fs::remove_all(fresh, ignored);
  };
  const std::string archive = fresh + "/temp_logs.zip";
  if (!WriteNewFile(archive, zip)) {
    // Logged before drop(), whose file calls may change errno.
    Log(std::string(kLogDataError) + std::strerror(errno));
    drop();
    return false;
  }
  const std::string unpacked = fresh + "/" + kExtensionLogsFolder;
  std::string why;
  if (!UnpackZipArchive(archive, unpacked, UnzipLimits(), &why)) {
    Log(kLogDataError + why);
    drop();
    return false;
  }
  std::error_code error;
  if (!fs::remove(archive, error)) {
    Log(kLogDataError + error.message());
    drop();
    return false;
  }
  // Failures of these two removals do not count: the next remove_all sets `error` anew. Folders
  // that are not in the archive are no error either.
  fs::remove_all(unpacked + "/containerLogs", error);
  fs::remove_all(unpacked + "/Brevanto", error);
  const std::string target = env_.dataFolder + "/" + kExtensionLogsFolder;
  // rename cannot replace a folder that still has contents, so the old one has to go first. This
  // is reached only after the new logs have been unpacked.
  fs::remove_all(target, error);
  if (error || rename(unpacked.c_str(), target.c_str()) != 0) {
    Log(kLogDataError + (error ? error.message() : std::string(std::strerror(errno))));
    drop();
    return false;
  }
  // The unpacked logs have moved out, so only the emptied temporary folder is deleted.
  drop();
  return true;
}

// `logs` has two layers: it is Base64 for a JSON object whose "logs" string is again Base64, this
// time for the zip archive. A failure at any layer is logged and ends the call without a prompt.
void Utilities::handleExtensionLogs(GtkWindow* window, const std::string& logs) {
  const std::optional<std::string> document = Base64Decode(logs);
  if (!document) {
    Log(kLogDataUnusable);
    return;
  }
  Json::Value parsed;
  Json::CharReaderBuilder builder;
  std::string error;
  std::istringstream in(*document);
  if (!Json::parseFromStream(builder, in, &parsed, &error)) {
    Log(kLogDataError + error);
    return;
  }
  if (!parsed.isObject() || !parsed["logs"].isString()) {
    Log(kLogDataUnusable);
    return;
  }
  const std::optional<std::string> zip = Base64Decode(parsed["logs"].asString());
  if (!zip) {
    Log(kLogDataUnusable);
    return;
  }
  if (!UnpackExtensionLogs(*zip)) return;
  SetCurrentWindow(window);
  // The logs now lie in the data folder, which saveLogs packs, so they go into the archive the
  // user saves.
  openSupportPrompt();
}

// The archive is built as a file in the temporary folder, read into memory and deleted again; the
// caller gets the bytes, not a path.
std::optional<std::string> Utilities::zipUsersContainer() {
  const std::string archive = env_.tempFolder + "/" + kTempBundleName;
  std::string why;
  if (!ZipFolder(env_.dataFolder, archive, &why)) {
    Log("SysExt Failed to create ZIP at " + archive);
    return std::nullopt;
  }
  const std::optional<std::string> bytes = ReadFile(archive);
  std::error_code error;
  const bool removed = fs::remove(archive, error);
  // Both steps must succeed: bytes that were read are not returned if their file could not be
  // deleted.
  if (!bytes || !removed) {
    Log("SysExt Error in zipUsersContainer: " +
        (!bytes ? archive + ": " + std::strerror(errno) : error.message()));
    return std::nullopt;
  }
  return bytes;
}

}  // namespace brevanto::desktop
