/*
 * Runs the command-line client against a fresh fake engine and collects its exit status, its
 * output and the frames the engine received. RunAgainstEngine goes through RunCli, while
 * RunInProcessAgainstEngine calls runClient directly with standard input, output and error
 * redirected around the call. In both, the answers are registered before the client starts, and
 * the engine lives until the frames have been read. Frames are gathered either by waiting for a
 * known number or, once the client has ended, by sending a probe that must arrive last.
 */
#include "tests/sdkcli/cli_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "sdkcli/entry.h"
#include "tests/sdkcli/output_capture.h"

namespace brevanto_test {

std::vector<std::string> FramesOf(FakeEngine& engine) {
  std::vector<std::string> frames;
  for (std::string frame : engine.Requests()) {
    if (!frame.empty() && frame.back() == '\n') frame.pop_back();
    frames.push_back(frame);
  }
  return frames;
}

// The one added to the count stands for the application name, so a count of 2 waits for three
// requests. That first frame is dropped only if it is really there.
std::vector<std::string> FramesAfterName(FakeEngine& engine, size_t count) {
  // A frame that should not come gets a short while to show up.
  engine.WaitForRequests(count + 1, count > 0 ? 3000 : 100);
  std::vector<std::string> frames = FramesOf(engine);
  if (!frames.empty() && frames.front() == kAppNameFrame) frames.erase(frames.begin());
  return frames;
}

EngineRun RunAgainstEngine(const std::string& words, const Answers& answers, size_t expected_frames,
                           const std::string* input) {
  // The first two entries of the split are dropped, because the other overload puts "-p" and its
  // own engine's port in front.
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
  // Silence cannot be shown by waiting for a number of frames, so a run that expects none is
  // checked with the probe.
  run.frames =
      expected_frames == 0 ? FramesAfterEnd(engine) : FramesAfterName(engine, expected_frames);
  return run;
}

std::vector<std::string> FramesAfterEnd(FakeEngine& engine) {
  static constexpr char kProbeFrame[] = "the client has ended";
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(engine.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool sent = probe >= 0 &&
              ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  if (sent) {
    // Handshake and frame go out in one send, without waiting for the engine's reply to the
    // upgrade.
    const std::string bytes =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
        FakeEngine::EncodeFrame(0x1, kProbeFrame);
    sent = ::send(probe, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  const bool read = sent && engine.WaitForRequestText(kProbeFrame, 30000);
  if (probe >= 0) ::close(probe);
  std::vector<std::string> frames = FramesOf(engine);
  // The probe must be the last frame. Otherwise a marker text joins the list, so a comparison with
  // the expected frames fails instead of passing on an incomplete record.
  if (read && !frames.empty() && frames.back() == kProbeFrame) {
    frames.pop_back();
  } else {
    frames.push_back("(the engine did not read the probe after the client)");
  }
  if (!frames.empty() && frames.front() == kAppNameFrame) frames.erase(frames.begin());
  return frames;
}

EngineRun RunInProcessAgainstEngine(const std::string& words, const Answers& answers) {
  const std::vector<std::string> split = CliArgs(0, words);
  return RunInProcessAgainstEngine(std::vector<std::string>(split.begin() + 2, split.end()),
                                   answers);
}

EngineRun RunInProcessAgainstEngine(const std::vector<std::string>& words,
                                    const Answers& answers) {
  FakeEngine engine;
  for (const auto& [request, events] : answers) engine.Answer(request, events);
  std::vector<std::string> args = {"brevanto_cli", "-p", std::to_string(engine.port())};
  args.insert(args.end(), words.begin(), words.end());
  // The client may write into its words, as into a process's own argument vector.
  std::vector<std::vector<char>> texts;
  std::vector<char*> argv;
  // The one added to the size copies the terminating null too, as runClient takes plain C strings.
  for (const std::string& arg : args) texts.emplace_back(arg.c_str(), arg.c_str() + arg.size() + 1);
  for (std::vector<char>& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  EngineRun run;
  const int saved_input = ::dup(STDIN_FILENO);
  const int null_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_input >= 0) {
    ::dup2(null_input, STDIN_FILENO);
    ::close(null_input);
  }
  {
    // The flushes must come before the capture is read and before it goes out of scope, or text
    // still buffered by stdio would be missing from this run.
    OutputCapture capture;
    run.outcome.status = runClient(static_cast<int>(args.size()), argv.data());
    // What the program's exit would write out.
    std::fflush(stdout);
    std::fflush(stderr);
    run.outcome.out = capture.Stdout();
    run.outcome.err = capture.Stderr();
  }
  if (saved_input >= 0) {
    ::dup2(saved_input, STDIN_FILENO);
    ::close(saved_input);
  }
  // Reading /dev/null can leave the end-of-file mark on stdin, which would otherwise carry over
  // into the next run in this process.
  std::clearerr(stdin);
  run.frames = FramesAfterEnd(engine);
  return run;
}

std::string ErrorLine(int code, const std::string& message, const std::string& type) {
  // Message and type are inserted as they are, so a quote or backslash in them must already be
  // escaped by the caller.
  return R"({"errorCode":)" + std::to_string(code) + R"(,"errorMessage":")" + message +
         R"(","errorType":")" + type + "\"}\n";
}

}  // namespace brevanto_test
