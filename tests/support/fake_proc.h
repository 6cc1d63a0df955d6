#ifndef TESTS_SUPPORT_FAKE_PROC_H_
#define TESTS_SUPPORT_FAKE_PROC_H_

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace brevanto_test {

// A /proc tree in a fresh temporary folder: the files and links of the processes a test
// names (comm, exe, stat, cgroup, fd/N), for the readers that take a /proc root.
class FakeProc {
 public:
  struct Process {
    int pid;
    std::string comm;  // without the newline; "" writes no comm file
    std::string exe;   // link target; "" makes no link
    int parent;
    std::string cgroup;
    std::vector<std::string> fds;  // link targets of fd/0, fd/1, ...
  };

  const std::string& root() const { return dir_.path(); }

  void Add(const Process& p) {
    const std::string folder = dir_.File(std::to_string(p.pid));
    std::filesystem::create_directories(folder + "/fd");
    if (!p.comm.empty()) WriteFileText(folder + "/comm", p.comm + "\n");
    if (!p.exe.empty()) std::filesystem::create_symlink(p.exe, folder + "/exe");
    WriteFileText(folder + "/stat", std::to_string(p.pid) + " (" + p.comm + ") S " + std::to_string(p.parent) +
                                        " 1 1 0 -1 4194560 100 0 0 0\n");
    WriteFileText(folder + "/cgroup", p.cgroup);
    for (size_t i = 0; i < p.fds.size(); ++i) {
      std::filesystem::create_symlink(p.fds[i], folder + "/fd/" + std::to_string(i));
    }
  }
  void AddFd(int pid, int fd, const std::string& target) {
    std::filesystem::create_symlink(target, dir_.File(std::to_string(pid) + "/fd/" + std::to_string(fd)));
  }
  void SetComm(int pid, const std::string& comm) {
    WriteFileText(dir_.File(std::to_string(pid) + "/comm"), comm + "\n");
  }
  void Remove(int pid) { std::filesystem::remove_all(dir_.File(std::to_string(pid))); }

 private:
  TempDir dir_;
};

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_FAKE_PROC_H_
