#ifndef PLATFORM_PROCINFO_PROCESS_INFO_H_
#define PLATFORM_PROCINFO_PROCESS_INFO_H_

// Processes as /proc shows them: who a process is (executable, command name, system
// service, ancestors) and which process holds each socket. Every reader takes the root of
// the /proc tree, so that tests can hand it a tree of their own.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace rtc {

// What /proc tells of one process; empty texts for what cannot be read.
struct ProcessIdentity {
  // The target of "exe", without the " (deleted)" that marks a replaced file.
  std::string executable;
  // "comm", the kernel's short command name.
  std::string command;
  // The systemd unit ("name.service") when the process runs in a system service: its
  // cgroup lies under system.slice.
  std::string service;
  // The executables of the ancestors, nearest first, stopping before pid 1; at most
  // kMaxAncestors.
  std::vector<std::string> ancestors;
};

class ProcessReader {
 public:
  static constexpr size_t kMaxAncestors = 8;

  explicit ProcessReader(std::string procRoot = "/proc");

  // False when the process does not exist (its "comm" cannot be read).
  bool ReadIdentity(pid_t pid, ProcessIdentity* identity) const;

  std::string Executable(pid_t pid) const;
  std::string Command(pid_t pid) const;
  std::string SystemService(pid_t pid) const;
  // 0 when unknown.
  pid_t ParentPid(pid_t pid) const;

  const std::string& root() const { return root_; }

 private:
  std::string Path(pid_t pid, const char* entry) const;

  std::string root_;
};

// Which process holds each socket, from the "socket:[inode]" links in /proc/<pid>/fd. The
// map is kept between scans. A socket missing from it causes one rescan; one still missing
// afterwards is remembered as held by no process until the next scan, so that one rescan
// serves every socket that was waiting for it and an orphan costs no more than one. Not
// thread-safe: one owner at a time.
class SocketOwnerTable {
 public:
  struct ScanStats {
    size_t processes = 0;
    size_t sockets = 0;
    // Processes whose fd folder could not be read for want of privilege.
    size_t denied = 0;
  };

  explicit SocketOwnerTable(std::string procRoot = "/proc");

  // Rebuilds the map from the whole /proc tree.
  ScanStats Rescan();
  // The pid holding the socket `inode`; 0 when no readable process holds it. Without
  // `rescanOnMiss` only the map of the last scan is asked.
  pid_t FindOwner(uint64_t inode, bool rescanOnMiss = true);

  // The last scan met fd folders of other processes that it could not read.
  bool lastScanDenied() const { return lastScan_.denied > 0; }
  // False when a rescan is unlikely to find the owner of a socket created by `uid`: the uid
  // is another user's and the last scan was denied some processes.
  bool MayFindOwnerOf(uint32_t uid) const;
  const ScanStats& lastScan() const { return lastScan_; }
  size_t scanCount() const { return scanCount_; }

 private:
  std::string root_;
  std::unordered_map<uint64_t, pid_t> owners_;
  std::unordered_set<uint64_t> orphans_;  // missing after the last scan
  ScanStats lastScan_;
  size_t scanCount_ = 0;
};

}  // namespace rtc

#endif  // PLATFORM_PROCINFO_PROCESS_INFO_H_
