#include "clientsdk/packet_tunnel_logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "app/hostbridge/host_bridge.h"
#include "foundation/system_log.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

constexpr char kFolderName[] = "/Brevanto";

std::optional<int64_t> BirthOrModificationTime(const std::string& path) {
  struct statx status = {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &status) != 0) return std::nullopt;
  const struct statx_timestamp& stamp = (status.stx_mask & STATX_BTIME) ? status.stx_btime : status.stx_mtime;
  return static_cast<int64_t>(stamp.tv_sec) * 1000000 + stamp.tv_nsec / 1000;
}

bool InFileSet(const std::string& name) {
  const size_t prefix = std::strlen(PacketTunnelLogging::kFilePrefix);
  const size_t suffix = std::strlen(PacketTunnelLogging::kFileSuffix);
  return name.size() >= prefix + suffix && name.compare(0, prefix, PacketTunnelLogging::kFilePrefix) == 0 &&
         name.compare(name.size() - suffix, suffix, PacketTunnelLogging::kFileSuffix) == 0;
}

// The folder's names in listing order; false (with the error) when it cannot be listed.
bool ListFolder(const std::string& folder, std::vector<std::string>* names, std::error_code* error) {
  names->clear();
  for (std::filesystem::directory_iterator it(folder, *error), end; !*error && it != end; it.increment(*error)) {
    names->push_back(it->path().filename().string());
  }
  return !*error;
}

}  // namespace

PacketTunnelLogging& PacketTunnelLogging::sharedInstance() {
  static PacketTunnelLogging* instance = new PacketTunnelLogging();
  return *instance;
}

PacketTunnelLogging::PacketTunnelLogging(CreationTimeReader creation_time)
    : creation_time_(creation_time ? std::move(creation_time) : BirthOrModificationTime) {}

std::string PacketTunnelLogging::homeDirectory() const {
  char* folder = discoverTemporaryDataPath();
  std::string path = folder ? folder : "";
  std::free(folder);
  return path;
}

std::optional<std::string> PacketTunnelLogging::containerDirectoryURL() const {
  const std::string folder = homeDirectory() + kFolderName;
  struct stat status;
  if (stat(folder.c_str(), &status) != 0 && mkdir(folder.c_str(), 0700) != 0) {
    foundation::SystemLog::write("Error creating directory " + folder + ": " + std::strerror(errno));
    return std::nullopt;
  }
  return folder;
}

void PacketTunnelLogging::redirectLogToDocuments() {
  const std::optional<std::string> folder = containerDirectoryURL();
  if (!folder) {
    foundation::SystemLog::write("Failed to redirect logs due to directory creation error.");
    return;
  }
  redirectExtensionLogs(folder->c_str(), kFilePrefix);
  cleanupLogFiles();
}

void PacketTunnelLogging::cleanupLogFiles() {
  const std::string folder = homeDirectory() + kFolderName;
  std::vector<std::string> names;
  std::error_code error;
  if (!ListFolder(folder, &names, &error)) {
    foundation::SystemLog::write("Error retrieving contents at path " + folder + " :: " + error.message());
    return;
  }
  size_t count = 0;
  for (const std::string& name : names) count += InFileSet(name);
  foundation::SystemLog::write("Cleaning up log files. Current count: " + std::to_string(count));
  // Each step counts as one file gone, whatever it did, so the loop always ends.
  for (; count > kMaxLogFiles; --count) removeOldestFileFromDir(folder);
}

void PacketTunnelLogging::removeOldestFileFromDir(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  if (!ListFolder(folder, &names, &error)) {
    foundation::SystemLog::write("Error retrieving contents at path " + folder + " :: " + error.message());
    return;
  }
  // A file dated later than now is never the oldest.
  int64_t earliest = rtc::TimeUTCMicros();
  std::optional<std::string> candidate;
  for (const std::string& name : names) {
    if (!InFileSet(name)) continue;
    const std::string path = folder + "/" + name;
    errno = 0;
    const std::optional<int64_t> created = creation_time_(path);
    if (!created) {
      foundation::SystemLog::write("Error retrieving created date at path " + path + " :: " +
                                   std::strerror(errno ? errno : EIO));
      return;
    }
    if (*created < earliest) {
      earliest = *created;
      candidate = path;
    }
  }
  if (!candidate) return;
  if (unlink(candidate->c_str()) != 0) {
    foundation::SystemLog::write("Failed to remove log file at path: " + *candidate + ", error: " +
                                 std::strerror(errno));
    return;
  }
  foundation::SystemLog::write("Deleted log file: " + candidate->substr(folder.size() + 1));
}

}  // namespace brevanto
