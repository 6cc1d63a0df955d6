// The login helper's run at log-in: from its start until the application it starts has run
// (here a stand-in that writes a marker), and the helper's own run until it exits 0. The
// helper is found at run time in the build folder, one level above the benchmark.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string HelperProgram() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return (self.parent_path().parent_path() / "brevanto_login_helper").string();
}

// A temporary install tree with the helper and a stand-in application.
struct InstallTree {
  InstallTree() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/login-helper-bench.XXXXXX";
    root = mkdtemp(pattern.data()) ? pattern : std::string();
    const std::string prefix = root + "/my prefix.d";
    fs::create_directories(prefix + "/bin");
    fs::create_directories(prefix + "/libexec/brevanto");
    helper = prefix + "/libexec/brevanto/brevanto_login_helper";
    fs::copy_file(HelperProgram(), helper);
    marker = prefix + "/bin/marker";
    const std::string app = prefix + "/bin/brevanto_app";
    std::ofstream(app) << "#!/bin/sh\n: > \"$(dirname \"$0\")/marker\"\n";
    fs::permissions(app, fs::perms::owner_all);
  }
  ~InstallTree() {
    std::error_code error;
    fs::remove_all(root, error);
  }
  std::string root, helper, marker;
};

int RunHelper(const std::string& helper) {
  char* const argv[] = {const_cast<char*>(helper.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Bounded: at most 10 s.
void WaitForMarker(const InstallTree& tree) {
  for (int i = 0; i < 100000 && !fs::exists(tree.marker); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

void BM_LoginHelper_UntilTheApplicationRan(benchmark::State& state) {
  InstallTree tree;
  for (auto _ : state) {
    fs::remove(tree.marker);
    if (RunHelper(tree.helper) != 0) state.SkipWithError("the helper failed");
    WaitForMarker(tree);
    if (!fs::exists(tree.marker)) state.SkipWithError("the application did not run");
  }
}
BENCHMARK(BM_LoginHelper_UntilTheApplicationRan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoginHelper_UntilItExits(benchmark::State& state) {
  InstallTree tree;
  for (auto _ : state) {
    if (RunHelper(tree.helper) != 0) state.SkipWithError("the helper failed");
  }
  // Let the last stand-in finish before the tree goes.
  WaitForMarker(tree);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
BENCHMARK(BM_LoginHelper_UntilItExits)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
