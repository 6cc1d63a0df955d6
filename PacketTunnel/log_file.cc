#include "PacketTunnel/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "rtc_base/logging.h"

namespace brevanto {
namespace {

constexpr char kSuffix[] = ".txt";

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

void TrimLogFiles(const std::string& name, const std::string& folder, size_t keep) {
  std::vector<std::pair<double, std::filesystem::path>> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    double stamp = 0;
    if (entry.is_regular_file(error) && ParseLogFileName(entry.path().filename().string(), name, &stamp)) {
      files.emplace_back(stamp, entry.path());
    }
  }
  if (files.size() <= keep) return;
  std::sort(files.begin(), files.end());
  for (size_t i = 0; i + keep < files.size(); ++i) {
    if (!std::filesystem::remove(files[i].second, error)) {
      RTC_LOG(LS_WARNING) << "Cannot remove old log file " << files[i].second.string() << ": " << error.message();
    }
  }
}

std::string RedirectLogToFile(const std::string& name, const std::string& folder) {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) RTC_LOG(LS_WARNING) << "Could not create directory at path: " << folder << ". Error: " << made.message();
  const std::string path = folder + "/" + LogFileName(name, now);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    RTC_LOG(LS_ERROR) << "Cannot open log file " << path << ": " << std::strerror(errno);
    return std::string();
  }
  if (dup2(fd, STDERR_FILENO) < 0) {
    RTC_LOG(LS_ERROR) << "Cannot send standard error to " << path << ": " << std::strerror(errno);
    close(fd);
    return std::string();
  }
  close(fd);
  RTC_LOG(LS_INFO) << "Creating log with filename " << name << " at path " << path;
  TrimLogFiles(name, folder, kHostLogFilesKept);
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

}  // namespace brevanto
