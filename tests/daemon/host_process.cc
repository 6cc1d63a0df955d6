#include "daemon/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "support/build_program.h"

extern char** environ;

namespace brevanto_test {

HostProcess::HostProcess(std::vector<std::string> args) : HostProcess(Options{.args = std::move(args)}) {}

HostProcess::HostProcess(const Options& options) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  const std::string stderr_path = dir_.File("host.stderr");
  // Everything the child needs is prepared before the fork.
  std::vector<std::string> args = options.args;
  // Each host its own tunnel device, so that hosts running at once never share one.
  if (std::find(args.begin(), args.end(), "--tun-name") == args.end()) {
    static std::atomic<unsigned> made{0};
    char name[16];
    std::snprintf(name, sizeof(name), "brevanto%07x", (static_cast<unsigned>(getpid()) * 64 + made++) & 0xFFFFFFF);
    args.insert(args.end(), {"--tun-name", name});
  }
  // And its own group folder, so that its records and defaults stay out of the machine's.
  if (std::find(args.begin(), args.end(), "--group-dir") == args.end()) {
    const std::string group = dir_.File("group");
    mkdir(group.c_str(), 0700);
    args.insert(args.end(), {"--group-dir", group});
  }
  // Its own provider channel, so that hosts running at once do not refuse each other.
  if (std::find(args.begin(), args.end(), "--provider-socket") == args.end()) {
    args.insert(args.end(), {"--provider-socket", dir_.File("provider.sock")});
  }
  // And its own log folder, where its log file is found.
  const auto log_dir = std::find(args.begin(), args.end(), "--log-dir");
  if (log_dir == args.end()) {
    log_dir_ = dir_.File("logs");
    mkdir(log_dir_.c_str(), 0700);
    args.insert(args.end(), {"--log-dir", log_dir_});
  } else if (log_dir + 1 != args.end()) {
    log_dir_ = *(log_dir + 1);
  }
  // And service requests to loopback only, where nothing answers: a data folder without
  // settings gets a first one naming loopback for every service host, and no remote
  // configuration (an address that is not https is not fetched).
  const auto data_dir = std::find(args.begin(), args.end(), "--data-dir");
  if (data_dir != args.end() && data_dir + 1 != args.end()) {
    const std::string settings = *(data_dir + 1) + "/settings.txt";
    if (access(settings.c_str(), F_OK) != 0) {
      std::ofstream(settings) << R"({"service_client": {"directory_host": "localhost",
          "directory_fallback_ip": "127.0.0.1",
          "doh_resolver": {"host": "localhost", "port": 9, "ipv4": ["127.0.0.1"], "ipv6": "::1"},
          "captive_probe_host": "127.0.0.1:9", "remote_config_url": ""}})";
    }
  }
  std::string program = BuildProgramPath(BREVANTO_TUNNEL_HOST_NAME);
  std::vector<std::string> launcher = options.launcher;
  std::vector<char*> argv;
  for (std::string& arg : launcher) argv.push_back(arg.data());
  argv.push_back(program.data());
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // An entry of the options replaces an inherited one of the same name: a program reads the
  // first of two.
  std::vector<std::string> environment = options.environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view inherited(*entry);
    const std::string_view name = inherited.substr(0, inherited.find('=') + 1);
    const bool replaced = std::any_of(options.environment.begin(), options.environment.end(),
                                      [&](const std::string& own) { return own.starts_with(name); });
    if (!replaced) environment.emplace_back(inherited);
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) dup2(err, STDERR_FILENO);
    if (options.open_file_limit != 0) {
      const rlim_t soft = options.open_file_soft_limit != 0 ? options.open_file_soft_limit : options.open_file_limit;
      const struct rlimit limit = {soft, options.open_file_limit};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  stdout_ = out[0];
}

HostProcess::~HostProcess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdout_ >= 0) close(stdout_);
}

bool HostProcess::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (output_.find(line + "\n") == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {stdout_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[256];
    const ssize_t n = read(stdout_, buffer, sizeof(buffer));
    if (n <= 0) return false;
    output_.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

const std::string& HostProcess::Stdout() {
  char buffer[256];
  struct pollfd p = {stdout_, POLLIN, 0};
  while (stdout_ >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    const ssize_t n = read(stdout_, buffer, sizeof(buffer));
    if (n <= 0) break;
    output_.append(buffer, static_cast<size_t>(n));
  }
  return output_;
}

int HostProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

bool HostProcess::Running() {
  if (exited_ || pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
  return !exited_;
}

namespace {

// A "Name:   123 kB" line of /proc/<pid>/status, in KiB; -1 when it is not there.
int64_t StatusKiB(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name, 0) == 0) return std::strtoll(line.c_str() + name.size(), nullptr, 10);
  }
  return -1;
}

}  // namespace

std::string InheritedWith(const char* name, const std::string& options) {
  const char* inherited = getenv(name);
  return std::string(name) + "=" + (inherited ? std::string(inherited) + ":" : "") + options;
}

std::string HostProcess::ConsoleText() const { return ReadFileText(dir_.File("host.stderr")); }

std::string HostProcess::Stderr() const {
  std::string text = ConsoleText();
  // Once the host runs, its standard error goes to its log files, oldest first.
  std::vector<std::pair<double, std::string>> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir_, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("PacketTunnel_", 0) == 0) files.emplace_back(std::strtod(name.c_str() + 13, nullptr), name);
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) text += ReadFileText(log_dir_ + "/" + file.second);
  return text;
}

int64_t HostProcess::ResidentKiB() const { return StatusKiB(pid_, "VmRSS:"); }

int64_t HostProcess::PeakResidentKiB() const { return StatusKiB(pid_, "VmHWM:"); }

bool HostProcess::ResetPeakResident() const {
  std::ofstream clear_refs("/proc/" + std::to_string(pid_) + "/clear_refs");
  clear_refs << "5";
  clear_refs.flush();
  return clear_refs.good();
}

std::string HostProcess::Limit(const std::string& name) const {
  std::ifstream limits("/proc/" + std::to_string(pid_) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind(name, 0) == 0) return line;
  }
  return std::string();
}

namespace {

// The user and system time of a "stat" file of /proc, in seconds.
double StatCpuSeconds(const std::string& path) {
  const std::string stat = ReadFileText(path);
  // The fields after the name in parentheses; utime and stime are the 14th and 15th.
  const size_t after_name = stat.rfind(')');
  if (after_name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(after_name + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

double HostProcess::ThreadCpuSeconds(const std::string& name) const {
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  double seconds = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::string comm = ReadFileText(task.path().string() + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) seconds += StatCpuSeconds(task.path().string() + "/stat");
  }
  return seconds;
}

double HostProcess::CpuSeconds() const { return StatCpuSeconds("/proc/" + std::to_string(pid_) + "/stat"); }

bool ConnectWhenServing(TestWsClient* client, int port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (client->ConnectDefault(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

LongestLine LongestLogLine(const std::string& folder, const std::string& stderr_text) {
  LongestLine longest;
  auto scan = [&](const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.size() > longest.length) {
        longest.length = line.size();
        longest.start = line.substr(0, 200);
      }
    }
  };
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().filename().string().rfind("brevanto_", 0) == 0) scan(ReadFileText(entry.path().string()));
  }
  scan(stderr_text);
  return longest;
}

}  // namespace brevanto_test
