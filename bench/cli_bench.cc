// The command-line client as a user runs it: "brevanto_cli -s -p <port> state", spawned again
// and again against the client library's fake engine, which answers at once.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <string>
#include <vector>

#include "tests/sdklibrary/fake_engine.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double MsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

struct RunTimes {
  double first_frame_ms = -1;  // spawn to the application name on the wire
  double exit_ms = -1;         // spawn to exit
  int status = -1;
};

// One run of "-p <port> -s state"; without an engine, a run with no words at all (the usage
// text, no client handle), which is what starting the program costs.
// The program in the build folder, one level above this benchmark; empty when this program's
// own path cannot be read.
std::string CliPath() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return "";
  std::string path(self, static_cast<size_t>(length));
  for (int level = 0; level < 2; ++level) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    path.erase(slash);
  }
  return path + "/" + BREVANTO_CLI_NAME;
}

RunTimes RunOnce(brevanto_test::FakeEngine* engine) {
  const size_t before = engine != nullptr ? engine->Requests().size() : 0;
  std::string path = CliPath();
  std::string single = "-s";
  std::string port_flag = "-p";
  std::string port = engine != nullptr ? std::to_string(engine->port()) : "";
  std::string action = "state";
  char* argv[] = {path.data(),   port_flag.data(), port.data(),
                  single.data(), action.data(),    nullptr};
  if (engine == nullptr) argv[1] = nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  RunTimes times;
  const Clock::time_point start = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return times;
  if (engine != nullptr && engine->WaitForRequests(before + 1, 5000)) {
    times.first_frame_ms = MsBetween(start, Clock::now());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  times.exit_ms = MsBetween(start, Clock::now());
  times.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return times;
}

// Spawn to the first frame on the wire; the figure is the median of the runs.
void BM_Cli_FirstFrame(benchmark::State& state) {
  brevanto_test::FakeEngine engine;
  engine.Answer("request_current_state", {R"(["report_current_state",{"state":2}])"});
  std::vector<double> samples;
  for (auto _ : state) {
    const RunTimes times = RunOnce(&engine);
    if (times.status != 0 || times.first_frame_ms < 0) {
      state.SkipWithError("the program did not run");
      break;
    }
    samples.push_back(times.first_frame_ms);
    state.SetIterationTime(times.first_frame_ms / 1000);
  }
  state.counters["median_ms"] = Median(samples);
}
BENCHMARK(BM_Cli_FirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// A whole one-shot run, answered at once, from spawn to exit.
void BM_Cli_StateRun(benchmark::State& state) {
  brevanto_test::FakeEngine engine;
  engine.Answer("request_current_state", {R"(["report_current_state",{"state":2}])"});
  std::vector<double> samples;
  for (auto _ : state) {
    const RunTimes times = RunOnce(&engine);
    if (times.status != 0) {
      state.SkipWithError("the program failed");
      break;
    }
    samples.push_back(times.exit_ms);
    state.SetIterationTime(times.exit_ms / 1000);
  }
  state.counters["median_ms"] = Median(samples);
}
BENCHMARK(BM_Cli_StateRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// The same program started with no words: it prints its usage text and makes no client handle.
// The floor under the two figures above on this machine.
void BM_Cli_StartOnly(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    const RunTimes times = RunOnce(nullptr);
    if (times.status != 0) {
      state.SkipWithError("the program failed");
      break;
    }
    samples.push_back(times.exit_ms);
    state.SetIterationTime(times.exit_ms / 1000);
  }
  state.counters["median_ms"] = Median(samples);
}
BENCHMARK(BM_Cli_StartOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
