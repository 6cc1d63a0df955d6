/*
 * Collects log files into one zip archive, either to return it as JSON text or to hand it to a
 * report sender together with logs unpacked from the application. Jobs queue up for a single
 * worker thread, which runs them one at a time in the order posted. The archive path and the
 * folders below logFolder are shared without a lock, so the collecting methods rely on being run
 * through post or runSerially. mutex_ guards the queue, the stop flag and the last disconnect
 * reason. Settings wipes and log reopening use hooks from the environment instead of the queue.
 */
#include "PacketTunnel/utilities.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

#include <json/json.h>

#include "PacketTunnel/log_file.h"
#include "app/service/log_report_file.h"
#include "clientsdk/tunnel_host.h"
#include "foundation/defaults_store.h"
#include "foundation/notification_center.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

namespace fs = std::filesystem;

constexpr char kVersionFile[] = "VERSION";
constexpr char kLogsFolder[] = "Logs";
constexpr char kExtensionLogsFolder[] = "ExtensionLogs";
constexpr char kZipError[] = "SysExt - Error creating/sending zip: ";
constexpr char kCriticalError[] = "SysExt - Critical error in writeContainerZipToDisk: ";
// The position of a character is its 6-bit value. Base64Encode indexes this table and Base64Decode
// searches it, so the order must not change.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Creates the file with owner-only access and refuses a path that already exists, links included,
// so nothing is overwritten.
bool WriteNewFile(const std::string& path, const std::string& bytes, std::string* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes; the loop goes on from where it stopped and repeats
    // a call that a signal interrupted.
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

}  // namespace

// Fails when the last part of the path is a symbolic link. The result holds the entire file in
// memory, and an empty file gives an empty string, not nullopt.
std::optional<std::string> ReadWholeFile(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": " + std::strerror(errno);
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

std::string Base64Encode(const std::string& bytes) {
  std::string out;
  // Rounds up to whole groups of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Three bytes form one 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E
    // and becomes "TWFu".
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  // One or two bytes may remain. "M" becomes "TQ==" and "Ma" becomes "TWE="; with nothing left
  // over, neither branch runs.
  if (i + 1 == bytes.size()) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Accepts padded text only, without line breaks or spaces. Empty text decodes to an empty string,
// while a bad length or character gives nullopt and no partial result.
std::optional<std::string> Base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    const char* at = std::strchr(kAlphabet, c);
    // strchr also finds the terminating zero of the table, so a zero byte in the text has to be
    // ruled out separately.
    return c != '\0' && at ? static_cast<int>(at - kAlphabet) : -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts only in the last group: "TQ==" gives 2, "TWE=" gives 1. An '=' anywhere else,
    // as in "TQ=A", is looked up as a normal character and refused.
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    int v[4];
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = value(text[i + k]);
      if (v[k] < 0) return std::nullopt;
    }
    for (int k = 4 - pad; k < 4; ++k) v[k] = 0;
    // For "TQ==" the values 19, 16, 0, 0 give 0x4D0000, and with two pads only the top byte, "M",
    // is written. Leftover low bits are not checked, so "TR==" decodes to the same byte.
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// Fills in the system clock when the environment brings none. The worker starts last, after the
// observers are in place; a job posted before that would simply wait in the queue.
Utilities::Utilities(Environment environment) : env_(std::move(environment)) {
  if (!env_.nowSeconds) {
    env_.nowSeconds = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
  }
  RTC_LOG(LS_INFO) << "Utilities singleton initialized";
  foundation::NotificationCenter& center = foundation::NotificationCenter::Default();
  observers_.push_back(center.AddObserver(TunnelHost::daemonSettingsWiped,
                                          [this](const std::string&, const std::string&) {
                                            reopenLogAfterSettingsWipe();
                                          }));
  observers_.push_back(center.AddObserver(kRebootRequiredNotification,
                                          [this](const std::string&, const std::string&) {
                                            handleSystemExtensionRebootRequired();
                                          }));
  worker_ = std::thread([this] { Work(); });
}

// Observers go first because their callbacks capture this. The join then waits for the running job
// and for those still queued, so destruction can take as long as they do.
Utilities::~Utilities() {
  for (uint64_t token : observers_) foundation::NotificationCenter::Default().RemoveObserver(token);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void Utilities::Work() {
  pthread_setname_np(pthread_self(), "log-collector");
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // The wait ends with an empty queue only when stopping, so jobs posted earlier still run and
      // a caller blocked in runSerially is released.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the mutex, so other threads can post meanwhile and the job itself may post more
    // work.
    job();
  }
}

void Utilities::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

// Blocks the caller until its job has had its turn behind those already queued. It must not be
// called from a job: the only worker would wait for itself.
void Utilities::runSerially(const std::function<void()>& job) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // Both references stay valid because this call does not return before the promise is set.
  post([&job, &done] {
    job();
    done.set_value();
  });
  finished.wait();
}

std::string Utilities::archivePath() const {
  return env_.logFolder + "/" + kLogBundleArchive;
}

std::string Utilities::containerLogsPath() const { return env_.logFolder + "/" + kContainerLogsFolder; }

// Pairs each file's path on disk with its name inside the archive. A folder that cannot be read
// adds no entries and is not reported, so the list may be empty.
std::vector<ZipSource> Utilities::CollectedFiles(bool container_logs) const {
  std::vector<ZipSource> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(env_.logFolder, error)) {
    const std::string name = entry.path().filename().string();
    double stamp = 0;
    // Either the environment's own test or the host's log name pattern is enough; the parsed stamp
    // is not used here.
    const bool wanted = (env_.isCollectedLogFile && env_.isCollectedLogFile(name)) ||
                        ParseLogFileName(name, kHostLogName, &stamp);
    // is_regular_file follows links, so the second test is needed to keep out a link that points
    // at a regular file.
    if (wanted && entry.is_regular_file(error) && !entry.is_symlink(error)) {
      files.push_back({entry.path().string(), name});
    }
  }
  const std::string version = env_.dataFolder + "/" + kVersionFile;
  if (!env_.dataFolder.empty() && Exists(version)) files.push_back({version, kVersionFile});
  if (container_logs) {
    const fs::path root = containerLogsPath();
    // An error in the walk ends it but keeps the files found so far.
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      if (it->is_regular_file(error) && !it->is_symlink(error)) {
        // Subfolders are kept: sub/a.log below the root is stored as
        // kContainerLogsFolder/sub/a.log.
        files.push_back({it->path().string(),
                         std::string(kContainerLogsFolder) + "/" + fs::relative(it->path(), root, error).string()});
      }
    }
  }
  return files;
}

// Zips the host's own logs without the application's, then reads the archive back and wraps it in
// JSON. Every failure is logged and gives nullopt. It writes the same archive path as
// writeContainerZipToDisk, so the two must not overlap.
std::optional<std::string> Utilities::collectExtensionLogs() {
  std::error_code error;
  const std::string zips = env_.logFolder + "/" + kZipsFolder;
  fs::create_directories(zips, error);
  if (error) {
    RTC_LOG(LS_ERROR) << kZipError << error.message();
    return std::nullopt;
  }
  std::string why;
  if (!WriteZipArchive(archivePath(), CollectedFiles(false), &why)) {
    RTC_LOG(LS_ERROR) << kZipError << why;
    return std::nullopt;
  }
  const std::optional<std::string> archive = ReadWholeFile(archivePath(), &why);
  if (!archive) {
    RTC_LOG(LS_ERROR) << kZipError << why;
    return std::nullopt;
  }
  Json::Value inner(Json::objectValue);
  inner["commandMessage"] = kSystemExtensionLogs;
  inner["logs"] = Base64Encode(*archive);
  inner["timestamp"] = static_cast<Json::Int64>(std::floor(env_.nowSeconds()));
  Json::StreamWriterBuilder pretty;
  pretty["indentation"] = "  ";
  return Json::writeString(pretty, inner);
}

// Returns true once the new logs are in place. Each failure after the staging folder was made
// removes that folder again.
bool Utilities::UnpackContainerLogs(const std::string& bytes) {
  std::string why;
  // The application's archive is unpacked with the checks of UnpackZipArchive into a fresh
  // folder, which takes the place of the earlier "containerLogs" only when it all worked.
  std::string staging = env_.logFolder + "/.containerLogs-XXXXXX";
  // mkdtemp replaces the X characters in the string itself, so staging holds the real name
  // afterwards. Lying inside logFolder, it can be moved into place by a plain rename.
  if (!mkdtemp(staging.data())) {
    RTC_LOG(LS_ERROR) << kCriticalError << std::strerror(errno);
    return false;
  }
  auto drop_staging = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  // The zip lies beside the unpacked folder, not in it, so it does not move along with the logs.
  const std::string temporary = staging + "/ContainerLogs.zip";
  if (!WriteNewFile(temporary, bytes, &why)) {
    RTC_LOG(LS_ERROR) << kCriticalError << why;
    drop_staging();
    return false;
  }
  RTC_LOG(LS_INFO) << "Successfully wrote zip data to " << temporary;
  const std::string unpacked = staging + "/" + kContainerLogsFolder;
  if (!UnpackZipArchive(temporary, unpacked, UnzipLimits(), &why)) {
    RTC_LOG(LS_ERROR) << kCriticalError << "refused the application's archive: " << why;
    drop_staging();
    return false;
  }
  RTC_LOG(LS_INFO) << "Successfully unzipped contents";
  std::error_code error;
  const std::string target = containerLogsPath();
  // A rename cannot replace a folder that still has files in it, so the earlier one is removed
  // first. If that fails, only a warning is logged here and the rename below decides the outcome.
  if (Exists(target)) {
    fs::remove_all(target, error);
    if (error) RTC_LOG(LS_WARNING) << "SysExt - Warning: Could not clean containerLogs directory: " << error.message();
  }
  if (rename(unpacked.c_str(), target.c_str()) != 0) {
    RTC_LOG(LS_ERROR) << kCriticalError << std::strerror(errno);
    drop_staging();
    return false;
  }
  drop_staging();
  // Dropped before CollectedFiles walks this tree, so this folder does not enter the report. A
  // missing folder is not an error for remove_all.
  fs::remove_all(target + "/" + kExtensionLogsFolder, error);
  if (error) RTC_LOG(LS_WARNING) << "SysExt - Warning: Could not remove ExtensionLogs: " << error.message();
  return true;
}

// Decodes, unpacks, zips and sends in that order. There is no result: the caller learns nothing of
// a failure, which only reaches the log. Bad Base64 stops it before anything on disk is changed.
void Utilities::writeContainerZipToDisk(const std::string& base64String, const std::string& email,
                                        const std::string& message) {
  const std::optional<std::string> bytes = Base64Decode(base64String);
  if (!bytes) {
    RTC_LOG(LS_ERROR) << "SysExt - Failed to decode base64 data";
    return;
  }
  std::error_code error;
  const std::string output = env_.logFolder + "/" + kPacketTunnelOutputFolder;
  if (Exists(output)) {
    fs::remove_all(output, error);
    if (error) {
      RTC_LOG(LS_WARNING) << "SysExt - Warning: Could not remove directory " << output << ": " << error.message();
    } else {
      RTC_LOG(LS_INFO) << "Successfully removed directory: " << output;
    }
  }
  // The previous output folder is already gone at this point, even when the archive is then
  // refused.
  if (!UnpackContainerLogs(*bytes)) return;

  const std::string brevanto_folder = env_.logFolder + "/Brevanto";
  if (Exists(brevanto_folder)) {
    fs::remove_all(brevanto_folder, error);
    if (error) RTC_LOG(LS_WARNING) << "SysExt - Warning: Could not remove Brevanto directory: " << error.message();
  }
  fs::create_directories(env_.logFolder + "/" + kZipsFolder, error);
  if (error) RTC_LOG(LS_ERROR) << "SysExt - Error creating Zips directory: " << error.message();
  std::string why;
  if (!WriteZipArchive(archivePath(), CollectedFiles(true), &why)) {
    RTC_LOG(LS_ERROR) << kCriticalError << why;
    return;
  }
  RTC_LOG(LS_INFO) << "Sending log report via Brevanto.sharedInstance.sendLogReport";
  // The sender gets the path of the archive, not its bytes, and a later collection writes to that
  // same path.
  if (env_.sendLogReport) env_.sendLogReport(archivePath(), message, email);
}

// Acts only when the pending flag is stored as true; an absent flag counts as false. With no
// usable store it returns early and wipes nothing.
void Utilities::runPendingDaemonSettingsWipe() {
  std::shared_ptr<foundation::DefaultsStore> defaults = env_.groupDefaults ? env_.groupDefaults() : nullptr;
  if (!defaults || !defaults->usable()) {
    RTC_LOG(LS_WARNING) << "Clear Settings: no usable app group (" << env_.groupFolder << ")";
    return;
  }
  if (!defaults->getBool(kDaemonSettingsClearPendingKey).value_or(false)) return;
  const std::vector<std::string> left = env_.wipeDaemonState ? env_.wipeDaemonState() : std::vector<std::string>();
  // Cleared after the wipe, so a process that ends midway finds the flag still set next time. It
  // is cleared even when files were left, so those are logged and not tried again.
  defaults->setBool(kDaemonSettingsClearPendingKey, false);
  if (!left.empty()) {
    std::string list = "[";
    // Builds a quoted list: two names a and b give ["a", "b"].
    for (size_t i = 0; i < left.size(); ++i) list += (i ? ", \"" : "\"") + left[i] + "\"";
    list += "]";
    RTC_LOG(LS_WARNING) << "Clear Settings: daemon settings wipe left " << left.size() << " file(s) behind: " << list
                        << "; flag cleared";
  } else {
    RTC_LOG(LS_INFO) << "Clear Settings: daemon settings wipe complete; flag cleared";
  }
}

void Utilities::removeSecurityContainerLogs() {
  RTC_LOG(LS_INFO) << "Removing security container logs";
  // With an empty group folder the path below would become /Logs at the root of the file system,
  // so this check has to come first.
  if (env_.groupFolder.empty()) {
    RTC_LOG(LS_WARNING) << "Failed to get the Logs directory URL";
    return;
  }
  std::error_code error;
  // A folder that does not exist is no error here and is logged as a success.
  fs::remove_all(env_.groupFolder + "/" + kLogsFolder, error);
  if (error) {
    RTC_LOG(LS_WARNING) << "Failed to remove the Logs directory: " << error.message();
  } else {
    RTC_LOG(LS_INFO) << "Successfully removed the Logs directory";
  }
}

void Utilities::settingsDidUpdate(bool startUpConnect) {
  RTC_LOG(LS_INFO) << "Settings updated";
  // A host running as root must not touch a user's autostart entries.
  RTC_LOG(LS_INFO) << "Not changing the login item (start-up connect " << (startUpConnect ? "true" : "false")
                   << "): the tunnel host leaves it to the application";
}

void Utilities::eventDidUpdate(const std::string& disconnectReason) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Needs an exact match, and each event overwrites the last, so a later disconnect for another
  // reason resets it to false.
  lastDisconnectWasUserInitiated_ = disconnectReason == "USERINITIATED";
}

void Utilities::resultReported(const std::string& error) {
  RTC_LOG(LS_INFO) << "Result reported: error: " << error;
}

void Utilities::reopenLogAfterSettingsWipe() {
  // Runs on whichever thread delivers the notification, not through the job queue.
  if (env_.reopenLog) env_.reopenLog();
}

void Utilities::handleSystemExtensionRebootRequired() {
  RTC_LOG(LS_WARNING) << "The system must be restarted before the tunnel works again";
}

bool Utilities::lastDisconnectWasUserInitiated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastDisconnectWasUserInitiated_;
}

}  // namespace brevanto
