#include "procinfo/process_info.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace rtc {
namespace {

constexpr char kDeletedSuffix[] = " (deleted)";
// Guards the ancestor walk against a tree that loops; a real one never does.
constexpr int kMaxAncestorSteps = 64;

std::string ReadLink(int directory, const char* name) {
  char target[PATH_MAX];
  const ssize_t length = readlinkat(directory, name, target, sizeof(target) - 1);
  if (length <= 0) return std::string();
  return std::string(target, static_cast<size_t>(length));
}

// The whole of a small file; empty when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A decimal pid folder name; 0 for anything else.
pid_t ParsePid(const char* name) {
  if (*name < '1' || *name > '9') return 0;
  char* end = nullptr;
  const long value = std::strtol(name, &end, 10);
  if (*end != '\0' || value <= 0 || value > INT_MAX) return 0;
  return static_cast<pid_t>(value);
}

// The inode of a "socket:[123]" link target; 0 for any other target.
uint64_t SocketInode(const char* target, size_t length) {
  static constexpr char kPrefix[] = "socket:[";
  constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
  if (length <= kPrefixLength + 1 || std::memcmp(target, kPrefix, kPrefixLength) != 0 || target[length - 1] != ']') {
    return 0;
  }
  uint64_t inode = 0;
  for (size_t i = kPrefixLength; i + 1 < length; ++i) {
    if (target[i] < '0' || target[i] > '9') return 0;
    inode = inode * 10 + static_cast<uint64_t>(target[i] - '0');
  }
  return inode;
}

// The unit of a cgroup path such as "/system.slice/ssh.service" or
// "/system.slice/system-getty.slice/getty@tty1.service/sub": the first ".service" below
// system.slice, with only slices between; empty for any other path.
std::string ServiceOfCgroupPath(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream stream(path);
  for (std::string part; std::getline(stream, part, '/');) {
    if (!part.empty()) parts.push_back(part);
  }
  if (parts.empty() || parts[0] != "system.slice") return std::string();
  for (size_t i = 1; i < parts.size(); ++i) {
    if (EndsWith(parts[i], ".service") && parts[i].size() > sizeof(".service") - 1) return parts[i];
    if (!EndsWith(parts[i], ".slice")) break;
  }
  return std::string();
}

}  // namespace

// ---- ProcessReader

ProcessReader::ProcessReader(std::string procRoot) : root_(std::move(procRoot)) {}

std::string ProcessReader::Path(pid_t pid, const char* entry) const {
  return root_ + "/" + std::to_string(pid) + "/" + entry;
}

bool ProcessReader::ReadIdentity(pid_t pid, ProcessIdentity* identity) const {
  *identity = ProcessIdentity();
  identity->command = Command(pid);
  if (identity->command.empty()) return false;
  identity->executable = Executable(pid);
  identity->service = SystemService(pid);
  pid_t ancestor = ParentPid(pid);
  for (int step = 0; step < kMaxAncestorSteps && ancestor > 1 && identity->ancestors.size() < kMaxAncestors; ++step) {
    std::string executable = Executable(ancestor);
    if (!executable.empty()) identity->ancestors.push_back(std::move(executable));
    ancestor = ParentPid(ancestor);
  }
  return true;
}

std::string ProcessReader::Executable(pid_t pid) const {
  std::string target = ReadLink(AT_FDCWD, Path(pid, "exe").c_str());
  if (EndsWith(target, kDeletedSuffix)) target.resize(target.size() - (sizeof(kDeletedSuffix) - 1));
  return target;
}

std::string ProcessReader::Command(pid_t pid) const {
  std::string command = ReadSmallFile(Path(pid, "comm"));
  while (!command.empty() && command.back() == '\n') command.pop_back();
  return command;
}

std::string ProcessReader::SystemService(pid_t pid) const {
  // Lines are "hierarchy:controllers:path". The unified hierarchy ("0::") is the one to
  // read; on a legacy layout the systemd one ("name=systemd") holds the same path.
  std::stringstream lines(ReadSmallFile(Path(pid, "cgroup")));
  std::string unified, named;
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string hierarchy = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (hierarchy == "0" && controllers.empty()) unified = path;
    if (controllers == "name=systemd") named = path;
  }
  std::string service = ServiceOfCgroupPath(unified);
  return service.empty() ? ServiceOfCgroupPath(named) : service;
}

pid_t ProcessReader::ParentPid(pid_t pid) const {
  // "pid (comm) state ppid ...": the command may hold spaces and parentheses, so the
  // fields are read after the last ')'.
  const std::string stat = ReadSmallFile(Path(pid, "stat"));
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long parent = 0;
  if (!(fields >> state >> parent) || parent < 0 || parent > INT_MAX) return 0;
  return static_cast<pid_t>(parent);
}

// ---- SocketOwnerTable

SocketOwnerTable::SocketOwnerTable(std::string procRoot) : root_(std::move(procRoot)) {}

SocketOwnerTable::ScanStats SocketOwnerTable::Rescan() {
  ScanStats stats;
  owners_.clear();
  orphans_.clear();
  ++scanCount_;
  DIR* proc = opendir(root_.c_str());
  if (!proc) {
    lastScan_ = stats;
    return stats;
  }
  const int procFd = dirfd(proc);
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = ParsePid(entry->d_name);
    if (pid == 0) continue;
    const std::string fdPath = std::string(entry->d_name) + "/fd";
    const int fdFolder = openat(procFd, fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdFolder < 0) {
      // A process that ended meanwhile is no loss; one we may not look into is counted.
      if (errno == EACCES || errno == EPERM) ++stats.denied;
      continue;
    }
    DIR* fds = fdopendir(fdFolder);
    if (!fds) {
      close(fdFolder);
      continue;
    }
    ++stats.processes;
    while (dirent* link = readdir(fds)) {
      if (link->d_name[0] == '.') continue;
      char target[64];
      const ssize_t length = readlinkat(fdFolder, link->d_name, target, sizeof(target));
      if (length <= 0 || static_cast<size_t>(length) >= sizeof(target)) continue;
      const uint64_t inode = SocketInode(target, static_cast<size_t>(length));
      if (inode == 0) continue;
      // A socket shared by several processes (inherited across fork) goes to the first
      // one listed.
      if (owners_.emplace(inode, pid).second) ++stats.sockets;
    }
    closedir(fds);
  }
  closedir(proc);
  lastScan_ = stats;
  return stats;
}

bool SocketOwnerTable::MayFindOwnerOf(uint32_t uid) const { return uid == geteuid() || !lastScanDenied(); }

pid_t SocketOwnerTable::FindOwner(uint64_t inode, bool rescanOnMiss) {
  if (inode == 0) return 0;
  auto it = owners_.find(inode);
  if (it != owners_.end()) return it->second;
  if (!rescanOnMiss || orphans_.count(inode)) return 0;
  Rescan();
  it = owners_.find(inode);
  if (it != owners_.end()) return it->second;
  orphans_.insert(inode);
  return 0;
}

}  // namespace rtc
