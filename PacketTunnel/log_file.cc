#include "PacketTunnel/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

#include "foundation/serial_queue.h"
#include "foundation/system_log.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

constexpr char kSuffix[] = ".txt";
constexpr char kQueueName[] = "logger";
constexpr char kGroupLogsFolder[] = "Logs";

void Log(const std::string& line) { foundation::SystemLog::write(line); }

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string LastComponent(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Wall-clock seconds of the loop clock, which tests replace.
double NowSeconds() { return static_cast<double>(rtc::TimeUTCMicros()) / 1e6; }

// Opens <folder>/<file name of now> and puts it in place of standard error. The path, or
// empty after one line saying why.
std::string OpenLogFile(const std::string& name, const std::string& folder) {
  if (folder.empty()) {
    Log("No log folder for the log " + name + "; standard error stays");
    return std::string();
  }
  const std::string path = folder + "/" + LogFileName(name, NowSeconds());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Log("Cannot open log file " + path + ": " + std::strerror(errno));
    return std::string();
  }
  std::fflush(stderr);
  if (dup2(fd, STDERR_FILENO) < 0) {
    Log("Cannot send standard error to " + path + ": " + std::strerror(errno));
    close(fd);
    return std::string();
  }
  close(fd);
  Log("Creating log with filename " + name + " at path " + path);
  return path;
}

// Deletes every entry of `folder` larger than Logger::MAXFILESTORAGESIZE.
void RemoveOversized(FileManagerProtocol& files, const std::string& folder) {
  std::vector<std::string> entries;
  std::string error;
  if (!files.contentsOfDirectory(folder, &entries, &error)) {
    Log("Cleanup oversized logs: failed to read directory " + folder + ": " + error);
    return;
  }
  for (const std::string& entry : entries) {
    error.clear();
    const std::optional<uint64_t> size = files.fileSize(entry, &error);
    if (!error.empty()) {
      Log("Cleanup oversized logs error for " + LastComponent(entry) + ": " + error);
      continue;
    }
    if (!size || *size <= Logger::MAXFILESTORAGESIZE) continue;
    if (!files.removeItem(entry, &error))
      Log("Cleanup oversized logs error for " + LastComponent(entry) + ": " + error);
  }
}

void MakeFolder(const std::string& folder) {
  std::error_code made;
  const bool created = std::filesystem::create_directories(folder, made);
  if (made) {
    Log("Could not create directory at path: " + folder + ". Error: " + made.message());
  } else if (created) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, made);
  }
}

// The shared redirection, without the size check: make the folder, delete oversized files,
// open the new file, trim.
std::string RedirectInto(FileManagerProtocol& files, const std::string& name, const std::string& folder) {
  if (!folder.empty()) {
    MakeFolder(folder);
    RemoveOversized(files, folder);
  }
  const std::string path = OpenLogFile(name, folder);
  if (!path.empty()) TrimLogFiles(name, folder, kHostLogFilesKept);
  return path;
}

// The cap of the log file behind standard error, checked before every line that the log
// writers put there (rtc::LogMessage's guard): a line that would take the file past it goes
// into a new file. Set by each redirection; the process has one standard error.
struct SizeCap {
  std::string name;
  std::string folder;
  uint64_t maxBytes = 0;  // 0: none
  // The file it is for: once standard error is another file, it has no cap.
  dev_t device = 0;
  ino_t inode = 0;
  // Hears the new file's path after a rotation at a write; runs inside the log writer, with
  // g_cap_mutex held, and must not log.
  std::function<void(const std::string&)> rotated;
  uint64_t generation = 0;
};
std::mutex g_cap_mutex;
SizeCap g_cap;  // guarded by g_cap_mutex
// The lines that a rotation writes itself come through the guard again on the same thread.
thread_local bool t_rotating = false;

void GuardLogWrite(size_t line_bytes) {
  if (t_rotating) return;
  struct stat current;
  if (fstat(STDERR_FILENO, &current) != 0 || !S_ISREG(current.st_mode) || current.st_size == 0) return;
  std::string name;
  std::string folder;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(g_cap_mutex);
    if (g_cap.maxBytes == 0 || current.st_dev != g_cap.device || current.st_ino != g_cap.inode ||
        static_cast<uint64_t>(current.st_size) + line_bytes <= g_cap.maxBytes) {
      return;
    }
    name = g_cap.name;
    folder = g_cap.folder;
    generation = g_cap.generation;
  }
  t_rotating = true;
  DefaultFileManager files;
  const std::string path = RedirectInto(files, name, folder);
  t_rotating = false;
  if (path.empty()) return;
  // Told under the lock, so that whoever set the cap is still there (Disarm waits for it).
  std::lock_guard<std::mutex> lock(g_cap_mutex);
  if (g_cap.generation != generation) return;
  if (fstat(STDERR_FILENO, &current) == 0) {
    g_cap.device = current.st_dev;
    g_cap.inode = current.st_ino;
  }
  if (g_cap.rotated) g_cap.rotated(path);
}

// Sets the cap for the file of `name` just put in place of standard error; the number that
// Disarm takes back.
uint64_t ArmSizeCap(const std::string& name, const std::string& folder, uint64_t max_bytes,
                    std::function<void(const std::string&)> rotated) {
  static std::once_flag installed;
  std::call_once(installed, [] { rtc::LogMessage::SetStandardErrorGuard(GuardLogWrite); });
  struct stat current = {};
  fstat(STDERR_FILENO, &current);
  std::lock_guard<std::mutex> lock(g_cap_mutex);
  g_cap.device = current.st_dev;
  g_cap.inode = current.st_ino;
  g_cap.name = name;
  g_cap.folder = folder;
  g_cap.maxBytes = max_bytes;
  g_cap.rotated = std::move(rotated);
  return ++g_cap.generation;
}

// Takes the cap away when it is still the one set as `generation`.
void DisarmSizeCap(uint64_t generation) {
  std::lock_guard<std::mutex> lock(g_cap_mutex);
  if (g_cap.generation != generation) return;
  g_cap.maxBytes = 0;
  g_cap.rotated = nullptr;
}

std::mutex g_shared_mutex;
Logger::Folders g_shared_folders;  // guarded by g_shared_mutex
bool g_shared_made = false;        // guarded by g_shared_mutex

}  // namespace

std::string LogFileName(const std::string& name, double seconds) {
  char number[64];
  const auto result = std::to_chars(number, number + sizeof(number), seconds, std::chars_format::fixed);
  return name + "_" + std::string(number, result.ptr) + kSuffix + "_0";
}

bool ParseLogFileName(const std::string& file, const std::string& name, double* stamp) {
  if (file.size() <= name.size() + 1 || file.compare(0, name.size(), name) != 0 || file[name.size()] != '_') {
    return false;
  }
  const size_t start = name.size() + 1;
  const size_t end = file.find(kSuffix, start);
  if (end == std::string::npos || end == start) return false;
  double value = 0;
  const auto result = std::from_chars(file.data() + start, file.data() + end, value);
  if (result.ec != std::errc() || result.ptr != file.data() + end) return false;
  *stamp = value;
  return true;
}

double LogFileStamp(const std::string& file) {
  const size_t underscore = file.find('_');
  if (underscore == std::string::npos) return 0;
  const size_t start = underscore + 1;
  const size_t end = file.find(kSuffix, start);
  if (end == std::string::npos || end == start) return 0;
  double value = 0;
  const auto result = std::from_chars(file.data() + start, file.data() + end, value);
  if (result.ec != std::errc() || result.ptr != file.data() + end) return 0;
  return value;
}

void TrimLogFiles(const std::string& name, const std::string& folder, size_t keep) {
  Log("Trimming logs to count " + std::to_string(keep) + " in path " + folder + " with filename:" + name);
  std::error_code error;
  std::filesystem::directory_iterator listing(folder, error);
  if (error) {
    Log("Unable to retrieve contents of directory. Error: " + error.message());
    return;
  }
  const std::string wanted = Lower(name) + "_";
  std::vector<std::pair<double, std::filesystem::path>> files;
  std::string listed;
  for (const auto& entry : listing) {
    const std::string file = entry.path().filename().string();
    if (file.empty() || file[0] == '.') continue;
    const std::string lower = Lower(file);
    if (lower.find(wanted) == std::string::npos || lower.find(kSuffix) == std::string::npos) continue;
    if (!entry.exists(error)) continue;
    files.emplace_back(LogFileStamp(file), entry.path());
    listed += (listed.empty() ? "\"" : ", \"") + file + "\"";
  }
  Log("Filtered logs: [" + listed + "]");
  if (files.size() <= keep) return;
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = keep; i < files.size(); ++i) {
    const std::string file = files[i].second.filename().string();
    if (std::filesystem::remove(files[i].second, error)) {
      Log("Successfully removed: " + file);
    } else {
      Log("Error removing file: " + file + ", " + (error ? error.message() : std::string("it is gone")));
    }
  }
}

std::string RedirectLogToFile(const std::string& name, const std::string& folder) {
  DefaultFileManager files;
  const std::string path = RedirectInto(files, name, folder);
  if (!path.empty()) ArmSizeCap(name, folder, kHostLogFileBytes - 1, nullptr);
  return path;
}

bool RotateLogFile(const std::string& name, const std::string& folder, uint64_t max_bytes) {
  struct stat current;
  if (fstat(STDERR_FILENO, &current) != 0 || !S_ISREG(current.st_mode) ||
      static_cast<uint64_t>(current.st_size) < max_bytes) {
    return false;
  }
  return !RedirectLogToFile(name, folder).empty();
}

// ---- The real file system.

std::optional<uint64_t> DefaultFileManager::fileSize(const std::string& path, std::string* error) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *error = std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool DefaultFileManager::removeItem(const std::string& path, std::string* error) {
  std::error_code code;
  if (std::filesystem::remove(path, code)) return true;
  *error = code ? code.message() : std::string("No such file or directory");
  return false;
}

bool DefaultFileManager::contentsOfDirectory(const std::string& folder, std::vector<std::string>* paths,
                                             std::string* error) {
  std::error_code code;
  std::filesystem::directory_iterator listing(folder, code);
  if (code) {
    *error = code.message();
    return false;
  }
  for (const auto& entry : listing) {
    const std::string file = entry.path().filename().string();
    if (!file.empty() && file[0] != '.') paths->push_back(entry.path().string());
  }
  return true;
}

// ---- Logger.

Logger::Logger(std::shared_ptr<FileManagerProtocol> fileManager, Folders folders)
    : file_manager_(std::move(fileManager)),
      folders_(std::move(folders)),
      queue_(std::make_unique<foundation::SerialQueue>(kQueueName)) {}

Logger::~Logger() {
  queue_->sync([this] {
    timer_running_ = false;
    ++timer_generation_;
    DisarmSizeCap(cap_generation_);
  });
  queue_.reset();
}

Logger& Logger::shared() {
  static Logger* const logger = [] {
    std::lock_guard<std::mutex> lock(g_shared_mutex);
    g_shared_made = true;
    return new Logger(std::make_shared<DefaultFileManager>(), g_shared_folders);
  }();
  return *logger;
}

void Logger::setSharedFolders(const Folders& folders) {
  std::lock_guard<std::mutex> lock(g_shared_mutex);
  if (g_shared_made) return;
  g_shared_folders = folders;
}

void Logger::redirectLogToDocuments(const std::string& filename, const std::optional<std::string>& toPath) {
  queue_->sync([&] { Redirect(filename, toPath); });
}

void Logger::reopenCurrentLog() {
  queue_->sync([this] {
    if (!last_log_filename_) return;
    Log("Reopening log " + *last_log_filename_ + " after the log directory was cleared");
    Redirect(*last_log_filename_, std::nullopt);
  });
}

bool Logger::isLoggingActive() const {
  return queue_->sync([this] {
    std::error_code error;
    return current_log_path_ && timer_running_ && std::filesystem::exists(*current_log_path_, error);
  });
}

void Logger::stopSizeCheckTimer() {
  queue_->sync([this] {
    timer_running_ = false;
    ++timer_generation_;
  });
}

std::optional<std::string> Logger::currentLogPath() const {
  return queue_->sync([this] { return current_log_path_; });
}

std::optional<std::string> Logger::lastLogFilename() const {
  return queue_->sync([this] { return last_log_filename_; });
}

void Logger::Redirect(const std::string& filename, const std::optional<std::string>& toPath) {
  if (!folders_.groupContainer.empty()) {
    mkdir((folders_.groupContainer + "/" + kGroupLogsFolder).c_str(), 0700);
  }
  const std::string folder = toPath.value_or(folders_.defaultLogFolder);
  last_log_filename_ = filename;
  const std::string path = RedirectInto(*file_manager_, filename, folder);
  // A file that could not be opened leaves standard error, and the check of its file, as
  // they were.
  if (path.empty()) return;
  current_log_path_ = path;
  // A rotation at a write opens the next file in the default folder, as the size check does;
  // this logger learns its path afterwards.
  cap_generation_ = ArmSizeCap(filename, folders_.defaultLogFolder, MAXFILESIZE, [this](const std::string& rotated) {
    queue_->async([this, rotated] { current_log_path_ = rotated; });
  });
  timer_running_ = true;
  const uint64_t generation = ++timer_generation_;
  ScheduleSizeCheck(generation, rtc::TimeMillis() + SIZECHECKINTERVALSECONDS * 1000);
}

void Logger::ScheduleSizeCheck(uint64_t generation, int64_t due_ms) {
  const int64_t delay = std::max<int64_t>(0, due_ms - rtc::TimeMillis());
  // The queue ends before the logger's fields go, so the job may use them.
  rtc::Thread::Current()->PostDelayedTask(
      [this, generation, due_ms] {
        if (generation != timer_generation_) return;
        // The next check keeps the ten-second grid however late this one runs.
        int64_t next = due_ms + SIZECHECKINTERVALSECONDS * 1000;
        const int64_t now = rtc::TimeMillis();
        while (next <= now) next += SIZECHECKINTERVALSECONDS * 1000;
        ScheduleSizeCheck(generation, next);
        SizeCheck(generation);
      },
      delay);
}

void Logger::SizeCheck(uint64_t generation) {
  if (generation != timer_generation_ || !current_log_path_ || !last_log_filename_) return;
  std::string error;
  const std::optional<uint64_t> size = file_manager_->fileSize(*current_log_path_, &error);
  if (!error.empty()) {
    Log("Error checking log file size: " + error + " (" + *current_log_path_ + ")");
    return;
  }
  if (!size || *size <= MAXFILESIZE) return;
  Redirect(*last_log_filename_, std::nullopt);
}

}  // namespace brevanto
