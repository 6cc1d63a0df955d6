#include "clientsdk/facade/static_version.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <iterator>
#include <string_view>
#include <sys/stat.h>

#include "foundation/system_log.h"

namespace brevanto::client {
namespace {

std::mutex g_folder_mutex;
std::string g_folder;  // guarded by g_folder_mutex

void Write(const std::function<void(const std::string&)>& log, const std::string& line) {
  if (log) {
    log(line);
  } else {
    foundation::SystemLog::write(line);
  }
}

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return std::string_view();
  return text.substr(start, text.find_last_not_of(kSpace) - start + 1);
}

// An optional sign and digits only; 0 for anything else or an overflow.
int64_t Field(std::string_view text) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return 0;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return 0;
  return static_cast<int64_t>(magnitude);
}

std::string VersionText(const Version& version) {
  return "maj " + std::to_string(version.maj) + " min " + std::to_string(version.min) + " bug " +
         std::to_string(version.bug) + " build " + std::to_string(version.build);
}

}  // namespace

std::string clientResourceFolder() {
  std::lock_guard<std::mutex> lock(g_folder_mutex);
  return g_folder.empty() ? std::string(kDefaultClientResourceFolder) : g_folder;
}

void setClientResourceFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_folder_mutex);
  g_folder = folder;
}

Version parseStaticVersion(const std::string& text) {
  int64_t fields[4] = {0, 0, 0, 0};
  size_t start = 0;
  for (int index = 0; index < 4; ++index) {
    const size_t dot = text.find('.', start);
    fields[index] = Field(std::string_view(text).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return Version{fields[0], fields[1], fields[2], fields[3]};
}

Version getStaticVersion(const std::string& resourceFolder, const std::function<void(const std::string&)>& log) {
  const std::string path = resourceFolder + "/" + kStaticVersionFile;
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    Write(log, "Version file does not exist");
    return Version{};
  }
  std::ifstream file;
  if (S_ISREG(info.st_mode)) file.open(path, std::ios::binary);
  if (!file.is_open()) {
    const std::string reason = S_ISREG(info.st_mode) ? std::strerror(errno) : "not a regular file";
    Write(log, "Could not read version from file error: " + path + ": " + reason);
    return Version{};
  }
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    Write(log, "Could not read version from file error: " + path + ": read failed");
    return Version{};
  }
  const Version version = parseStaticVersion(text);
  Write(log, "Set BV Version " + VersionText(version));
  return version;
}

}  // namespace brevanto::client
