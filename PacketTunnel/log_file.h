#ifndef PACKETTUNNEL_LOG_FILE_H_
#define PACKETTUNNEL_LOG_FILE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace foundation {
class SerialQueue;
}

namespace brevanto {

// The log files of the tunnel host and of the desktop application: standard error goes into
// <folder>/<name>_<seconds>.txt_0, a new one when the current file has grown beyond
// Logger::MAXFILESIZE; each folder keeps the ten newest files of a name.
inline constexpr char kHostLogName[] = "PacketTunnel";
inline constexpr size_t kHostLogFilesKept = 10;
// A log file of this many bytes or more is full (larger than 3,000,000 bytes).
inline constexpr uint64_t kHostLogFileBytes = 3000001;

// "<name>_<seconds since 1970, shortest decimal form>.txt_0".
std::string LogFileName(const std::string& name, double seconds);
// Whether `file` is a log file of `name` (exactly that name); `stamp` gets its time number.
bool ParseLogFileName(const std::string& file, const std::string& name, double* stamp);

// Opens a new log file of `name` in `folder` (0600) and puts it in place of standard error;
// on failure standard error stays and one line says why. Files of the folder larger than
// Logger::MAXFILESTORAGESIZE go first; afterwards the folder is trimmed to the newest
// kHostLogFilesKept files of that name. From then on a log line that would take the file
// past kHostLogFileBytes - 1 bytes goes into a new file of the same name and folder, opened
// the same way before the line is written. The new file's path, or empty.
std::string RedirectLogToFile(const std::string& name, const std::string& folder);
// When standard error is a file of `max_bytes` or more, puts a new log file of `name` in
// `folder` in its place (RedirectLogToFile). True when it did.
bool RotateLogFile(const std::string& name, const std::string& folder, uint64_t max_bytes);
// Deletes the oldest log files of `name` in `folder` until `keep` remain. A file belongs to
// the name when its file name, in any case, contains "<name>_" and ".txt"; the number between
// the first "_" and the first ".txt" orders them, and a file without one counts as 0.
void TrimLogFiles(const std::string& name, const std::string& folder, size_t keep);
// The ordering number of a log file name by the rule above.
double LogFileStamp(const std::string& file);

// The file operations of the size check and of the oversized-file clean-up, where tests may
// put failures in. Failures come back as the error's text.
class FileManagerProtocol {
 public:
  struct Entry {
    std::string path;
  };
  virtual ~FileManagerProtocol() = default;
  // The size of the item at `path`; nullopt with `error` set when its attributes cannot be
  // read. A readable item without a size (not a regular file) gives nullopt and no error.
  virtual std::optional<uint64_t> fileSize(const std::string& path, std::string* error) = 0;
  virtual bool removeItem(const std::string& path, std::string* error) = 0;
  // The visible entries of `folder` (hidden names left out); false with `error` set when it
  // cannot be listed.
  virtual bool contentsOfDirectory(const std::string& folder, std::vector<std::string>* paths,
                                   std::string* error) = 0;
};

// The real file system.
class DefaultFileManager : public FileManagerProtocol {
 public:
  std::optional<uint64_t> fileSize(const std::string& path, std::string* error) override;
  bool removeItem(const std::string& path, std::string* error) override;
  bool contentsOfDirectory(const std::string& folder, std::vector<std::string>* paths, std::string* error) override;
};

// Sends the process's standard error into its log files: a redirection opens a new file,
// and every SIZECHECKINTERVALSECONDS the current one is measured and, beyond MAXFILESIZE,
// replaced by a new file in the default log folder. The log writers' lines (rtc::LogMessage,
// foundation::SystemLog) never take the file beyond MAXFILESIZE: a line that would goes into
// a new file in the default log folder, opened before it is written. Every redirection first deletes the
// log folder's files beyond MAXFILESTORAGESIZE, whatever their name, and afterwards keeps
// the newest kLogFilesKept files of the log name.
//
// Redirections, size checks and clean-ups all run on the logger's own serial queue
// "logger", on the loop clock (rtc::TimeMillis); the methods may be called from any thread
// and return once the work is done.
class Logger {
 public:
  static constexpr uint64_t MAXFILESIZE = 3000000;
  static constexpr uint64_t MAXFILESTORAGESIZE = 31457280;
  static constexpr int64_t SIZECHECKINTERVALSECONDS = 10;
  static constexpr size_t kLogFilesKept = 10;

  struct Folders {
    // Where a redirection without a folder (and a size rotation) opens its file, made 0700
    // when missing. Empty: no such folder, and those redirections fail with one line.
    std::string defaultLogFolder;
    // The application group's folder, whose "Logs" sub-folder a redirection makes when it is
    // missing (the support bundle stages its files there). Empty: none.
    std::string groupContainer;
  };

  Logger(std::shared_ptr<FileManagerProtocol> fileManager, Folders folders);
  // Stops the size check.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The process's logger, made on first use with the real file system and the folders set
  // before (setSharedFolders); never destroyed.
  static Logger& shared();
  // Call before the first use of shared(); later calls change nothing.
  static void setSharedFolders(const Folders& folders);

  // Opens a new log file of `filename` in `toPath` (or the default log folder) and puts it in
  // place of standard error. The file is opened first, 0600, by the path's own bytes; when
  // that fails standard error stays where it was and one line says why.
  void redirectLogToDocuments(const std::string& filename, const std::optional<std::string>& toPath = std::nullopt);
  // Redirects again with the last log name, into the default folder (after the folder was
  // cleared); nothing before the first redirection.
  void reopenCurrentLog();
  // A log file is in use, its size checked, and it exists.
  bool isLoggingActive() const;
  void stopSizeCheckTimer();

  std::optional<std::string> currentLogPath() const;
  std::optional<std::string> lastLogFilename() const;

 private:
  void Redirect(const std::string& filename, const std::optional<std::string>& toPath);  // on queue_
  void ScheduleSizeCheck(uint64_t generation, int64_t due_ms);                            // on queue_
  void SizeCheck(uint64_t generation);                                                    // on queue_
  void CleanupOversized(const std::string& folder);                                       // on queue_

  const std::shared_ptr<FileManagerProtocol> file_manager_;
  const Folders folders_;
  // Fields below are used on queue_ only.
  std::optional<std::string> current_log_path_;
  std::optional<std::string> last_log_filename_;
  bool timer_running_ = false;
  // Raised when the timer stops or restarts, so that checks posted before do nothing.
  uint64_t timer_generation_ = 0;
  // The size cap this logger set last, taken away when it goes.
  uint64_t cap_generation_ = 0;
  // Last, so that it ends (running what was posted) before the fields go.
  std::unique_ptr<foundation::SerialQueue> queue_;
};

}  // namespace brevanto

#endif  // PACKETTUNNEL_LOG_FILE_H_
