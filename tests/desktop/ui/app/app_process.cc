/*
 * Runs the application as a child process against private XDG folders and collects its output and
 * exit status. AppHome creates the folders and describes them as environment entries; AppProcess
 * lays these over the test's own environment, forks, enters the requested namespaces and executes
 * the program. The same entries later let AppHome recognise leftover processes through /proc.
 * Declare a home before its runs, so that they are killed and reaped before the home waits for
 * whatever helpers remain.
 */
#include "desktop/ui/app/app_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/build_program.h"

extern char** environ;

namespace brevanto_test {
namespace {

// Shared by all homes of this test process, so no two runs get the same stderr file; a repeated
// number would truncate the earlier run's output.
std::atomic<int> next_run{0};

}  // namespace

AppHome::AppHome() {
  for (const char* folder : {"data", "config", "cache", "state", "var-lib", "runtime"}) {
    std::filesystem::create_directories(dir_.File(folder));
  }
  // The XDG rules want the runtime folder open to its owner alone, whatever the umask gave it.
  std::filesystem::permissions(RuntimeFolder(), std::filesystem::perms::owner_all);
}

// The folders are removed after this body, when dir_ is destroyed, so no process should still be
// writing by then. The wait is up to 30 s, then up to 10 s more after the kill.
AppHome::~AppHome() {
  if (!WaitFor([this] { return Processes().empty(); }, std::chrono::seconds(30))) {
    for (pid_t pid : Processes()) kill(pid, SIGKILL);
    WaitFor([this] { return Processes().empty(); }, std::chrono::seconds(10));
  }
}

std::vector<pid_t> AppHome::Processes() const {
  std::vector<pid_t> found;
  const std::string marker = "XDG_DATA_HOME=" + dir_.File("data");
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Process folders have all-digit names; this skips entries such as "self" and keeps stol from
    // throwing on them.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == getpid()) continue;
    const std::string environment = ReadFileText(it->path().string() + "/environ");
    // Entries are separated by NUL bytes and compared whole, so a home whose path merely begins
    // with this one does not match.
    for (size_t at = 0; at < environment.size();) {
      const size_t end = environment.find('\0', at);
      if (environment.compare(at, (end == std::string::npos ? environment.size() : end) - at, marker) == 0) {
        found.push_back(pid);
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return found;
}

std::vector<std::string> AppHome::Environment() const {
  return {"XDG_DATA_HOME=" + dir_.File("data"), "XDG_CONFIG_HOME=" + dir_.File("config"),
          "XDG_CACHE_HOME=" + dir_.File("cache"), "XDG_STATE_HOME=" + dir_.File("state"),
          "XDG_RUNTIME_DIR=" + RuntimeFolder(),
          // Keeps the client layer off the machine's system bus and its tunnel service.
          "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_.File("no-system-bus")};
}

std::string AppHome::Logs() const {
  std::string text;
  std::error_code error;
  // The order of files is unspecified, so callers can count lines but not rely on their order
  // across files.
  for (auto it = std::filesystem::recursive_directory_iterator(path(), error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file() || (name.rfind("stderr-", 0) != 0 && name.find("Container") == std::string::npos)) {
      continue;
    }
    text += ReadFileText(it->path().string());
  }
  return text;
}

AppProcess::AppProcess(AppHome& home, const std::vector<std::string>& args) : AppProcess(Options{args, "", {}}, home) {}

AppProcess::AppProcess(const Options& options, AppHome& home) {
  std::vector<std::string> argv_text = {BuildProgramPath(BREVANTO_APP_NAME)};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_text;
  std::vector<std::string> extra = home.Environment();
  extra.insert(extra.end(), options.environment.begin(), options.environment.end());
  const std::string netns = options.netns.empty() ? std::string() : "/run/netns/" + options.netns;
  for (char** entry = environ; *entry; ++entry) {
    const std::string item = *entry;
    const std::string name = item.substr(0, item.find('='));
    bool replaced = false;
    // The "=" is part of the comparison, so replacing HOME would not drop HOME_X.
    for (const std::string& add : extra) replaced = replaced || add.rfind(name + "=", 0) == 0;
    if (!replaced) env_text.push_back(item);
  }
  env_text.insert(env_text.end(), extra.begin(), extra.end());
  const std::string err = home.StderrFile(next_run++);
  // As root, the child binds this folder over /var/lib. It makes its mounts private first, since
  // otherwise the bind could spread to the machine's own mount namespace.
  const std::string var_lib = home.path() + "/var-lib";
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // The kernel sends this signal when the thread that forked ends. A parent that died before the
    // call would go unnoticed, hence the getppid check after it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // Redirected before the namespace steps so that their error messages land in the run's log.
    // The duplicates stay open across execve; the original descriptor closes.
    const int out = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    if (!netns.empty()) {
      const int ns = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        dprintf(STDERR_FILENO, "cannot enter the network namespace %s: %s\n", netns.c_str(), strerror(errno));
        _exit(126);
      }
      close(ns);
    }
    // Run as root, the program shares the tunnel host's folders under /var/lib (the group
    // folder): in a mount namespace of its own, that is the home's folder.
    if (geteuid() == 0 && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                           mount(var_lib.c_str(), "/var/lib", nullptr, MS_BIND, nullptr) != 0)) {
      dprintf(STDERR_FILENO, "cannot give the program a /var/lib of its own: %s\n", strerror(errno));
      _exit(126);
    }
    std::vector<char*> argv;
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& item : env_text) envp.push_back(item.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. Status 127 means the program never started, 126 that a
    // namespace could not be set up.
    _exit(127);
  }
}

AppProcess::~AppProcess() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool AppProcess::Running() {
  if (exited_ || pid_ <= 0) return false;
  int status = 0;
  // This call also reaps the child, which works once, so the result is kept. Exit code 3 gives 3;
  // death by SIGKILL gives -1.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

int AppProcess::WaitExit(std::chrono::milliseconds timeout) {
  // Running() records the status as it polls. After a -1, calling it again tells a time-out from a
  // death by signal.
  WaitFor([this] { return !Running(); }, timeout);
  return exited_ ? status_ : -1;
}

void AppProcess::Signal(int signal) {
  if (pid_ > 0 && !exited_) kill(pid_, signal);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so even a zero timeout checks it once.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace brevanto_test
