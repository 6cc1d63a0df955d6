#include "tests/sdkcli/cli_test_support.h"

namespace brevanto_test {

std::vector<std::string> FramesOf(FakeEngine& engine) {
  std::vector<std::string> frames;
  for (std::string frame : engine.Requests()) {
    if (!frame.empty() && frame.back() == '\n') frame.pop_back();
    frames.push_back(frame);
  }
  return frames;
}

std::vector<std::string> FramesAfterName(FakeEngine& engine, size_t count) {
  // A frame that should not come gets a short while to show up.
  engine.WaitForRequests(count + 1, count > 0 ? 3000 : 100);
  std::vector<std::string> frames = FramesOf(engine);
  if (!frames.empty() && frames.front() == kAppNameFrame) frames.erase(frames.begin());
  return frames;
}

EngineRun RunAgainstEngine(const std::string& words, const Answers& answers, size_t expected_frames,
                           const std::string* input) {
  const std::vector<std::string> split = CliArgs(0, words);
  return RunAgainstEngine(std::vector<std::string>(split.begin() + 2, split.end()), answers,
                          expected_frames, input);
}

EngineRun RunAgainstEngine(const std::vector<std::string>& words, const Answers& answers,
                           size_t expected_frames, const std::string* input) {
  FakeEngine engine;
  for (const auto& [request, events] : answers) engine.Answer(request, events);
  std::vector<std::string> args = {"-p", std::to_string(engine.port())};
  args.insert(args.end(), words.begin(), words.end());
  EngineRun run;
  run.outcome = RunCli(args, input);
  run.frames = FramesAfterName(engine, expected_frames);
  return run;
}

std::string ErrorLine(int code, const std::string& message, const std::string& type) {
  return R"({"errorCode":)" + std::to_string(code) + R"(,"errorMessage":")" + message +
         R"(","errorType":")" + type + "\"}\n";
}

}  // namespace brevanto_test
