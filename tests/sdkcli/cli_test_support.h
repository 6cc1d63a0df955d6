#ifndef TESTS_SDKCLI_CLI_TEST_SUPPORT_H_
#define TESTS_SDKCLI_CLI_TEST_SUPPORT_H_

// Running the command-line client against the client library's fake engine.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/sdkcli/child_process.h"
#include "tests/sdklibrary/fake_engine.h"

namespace brevanto_test {

// The first frame of every run: the client announces its name.
inline constexpr char kAppNameFrame[] = R"(["set_app_name",{"name":"Brevanto"},"brevanto_sdk"])";

// A request frame as the client writes it, without its line end.
inline std::string Frame(const std::string& name, const std::string& payload = "null") {
  return "[\"" + name + "\"," + payload + ",\"brevanto_sdk\"]";
}

// An event as the engine sends it.
inline std::string Event(const std::string& name, const std::string& payload = "{}") {
  return "[\"" + name + "\"," + payload + "]";
}

// The engine's answers: the events that follow each request of that name.
using Answers = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The frames the engine received, without their line ends.
std::vector<std::string> FramesOf(FakeEngine& engine);

// The frames after the application name, once `count` of them have arrived (or 3 s passed).
std::vector<std::string> FramesAfterName(FakeEngine& engine, size_t count);

// One run against its own fake engine: the engine answers as `answers` say, the client runs
// with "-p <port>" followed by `words`.
struct EngineRun {
  CliOutcome outcome;
  std::vector<std::string> frames;  // after the application name
};
EngineRun RunAgainstEngine(const std::string& words, const Answers& answers, size_t expected_frames,
                           const std::string* input = nullptr);
// The same with the words one by one (an empty word included).
EngineRun RunAgainstEngine(const std::vector<std::string>& words, const Answers& answers,
                           size_t expected_frames, const std::string* input = nullptr);

// The frames after the application name that a client which has ended sent: once the engine
// has read all it was sent. The engine reads its connections in the order it accepted them,
// each to what is there, so a probe connected after the client's end, whose frame is recorded,
// shows the client's bytes were read before it. The probe's frame is not among those given.
std::vector<std::string> FramesAfterEnd(FakeEngine& engine);

// The same run as RunAgainstEngine made by the client's entry in this process: standard input
// is /dev/null, standard output and error are captured for the call, and the frames are all
// that the client sent (FramesAfterEnd). Runs of this kind go one at a time, on the test's
// thread (InTurn).
EngineRun RunInProcessAgainstEngine(const std::vector<std::string>& words,
                                    const Answers& answers = {});
EngineRun RunInProcessAgainstEngine(const std::string& words, const Answers& answers);

// Runs `run` for every row on a few threads (each run is a process of its own) and gives the
// results in row order; the caller makes its assertions on the test's own thread.
template <typename Row, typename Run>
auto RunEach(const std::vector<Row>& rows, Run run) {
  using Result = decltype(run(rows.front()));
  std::vector<Result> results(rows.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      for (size_t row = next++; row < rows.size(); row = next++) results[row] = run(rows[row]);
    });
  }
  for (std::thread& worker : workers) worker.join();
  return results;
}

// Runs `run` for every row, one after the other, and gives the results in row order.
template <typename Row, typename Run>
auto InTurn(const std::vector<Row>& rows, Run run) {
  std::vector<decltype(run(rows.front()))> results;
  for (const Row& row : rows) results.push_back(run(row));
  return results;
}

// The error document as the client prints it on one line.
std::string ErrorLine(int code, const std::string& message, const std::string& type);

}  // namespace brevanto_test

#endif  // TESTS_SDKCLI_CLI_TEST_SUPPORT_H_
