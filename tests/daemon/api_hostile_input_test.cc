// The local API of the real tunnel host against clients that mean harm: malformed and
// oversized commands, floods of connections, slow handshakes and half-sent messages. The
// host must stay up and answering, its memory and log files bounded, its API thread idle,
// and the user's own clients served.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PacketTunnel/log_file.h"
#include "app/api/api_test_client.h"
#include "app/api/websocket_event_protocol.h"
#include "daemon/host_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using brevanto::WebsocketEventProtocol;
using brevanto_test::ConnectWhenServing;
using brevanto_test::HostProcess;
using brevanto_test::LongestLogLine;
using brevanto_test::LoopbackConnection;
using brevanto_test::TempDir;
using brevanto_test::TestWsClient;

using brevanto_test::kStartTimeout;
using brevanto_test::kStopTimeout;
// No log line that outside input causes may be longer; the engine's own lines are shorter.
constexpr size_t kMaxLogLine = 512;
// The sanitizer's quarantine keeps freed memory mapped for a while; a small one lets the
// memory checks see what the host really holds. Added to the options the tests run with.
std::string SmallQuarantine() {
  return brevanto_test::InheritedWith(
      "ASAN_OPTIONS", "quarantine_size_mb=1:thread_local_quarantine_size_kb=64:allocator_release_to_os_interval_ms=100");
}

// What hostile input may add to the host's resident memory, at its peak or for good.
constexpr int64_t kSmallGrowthKiB = 16 * 1024;

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// True when `client` gets an answer to a command. The API answers this sign-in at once
// (stored credentials are never sent to a directory named in the same request), so the
// answer shows the command read, parsed, handled and its event written.
bool ApiHostileInputTestAnswers(TestWsClient* client) {
  if (!client->SendText(R"(["login",{"password":"USE_EXISTING","directory":"dir.example"}])")) return false;
  for (int events = 0; events < 64; ++events) {
    std::string message;
    // The host works through every command sent before this one first, which a loaded
    // machine running the sanitizers may take many seconds over.
    if (!client->ReadMessage(&message, 30000)) return false;
    if (message.rfind(R"(["report_login_error")", 0) == 0) return true;
  }
  return false;
}

class ApiHostileInputTest : public ::testing::Test {
 protected:
  // Starts the host and waits until its API answers.
  void Start(uint64_t open_file_limit = 0) {
    HostProcess::Options options;
    options.args = {"--api-port", std::to_string(port_), "--data-dir", data_.path(), "--log-dir", logs_.path(),
                    "--resource-dir", resources_.path(), "--no-startup-connect"};
    options.environment = {SmallQuarantine()};
    options.open_file_limit = open_file_limit;
    host_ = std::make_unique<HostProcess>(options);
    ASSERT_TRUE(host_->WaitForLine("daemonReady", kStartTimeout)) << host_->Stderr();
    ASSERT_TRUE(ConnectWhenServing(&control_, port_)) << host_->Stderr();
    ASSERT_TRUE(Answers(&control_));
  }

  static bool Answers(TestWsClient* client) { return ApiHostileInputTestAnswers(client); }

  // A new client can connect and is answered.
  bool NewClientAnswered() {
    TestWsClient client;
    return ConnectAgainIfClosed(&client) && Answers(&client);
  }

  // Connects, trying again when the server closed the handshake: among a crowd of slow
  // handshakes from the same address, one that a loaded machine kept slow may be the one
  // closed to make room, and a client then connects again.
  bool ConnectAgainIfClosed(TestWsClient* client) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (client->ConnectDefault(port_)) return true;
    }
    return false;
  }

  // Ends the host through the API; its exit status.
  int Exit() {
    if (!control_.SendText(R"(["exit"])")) return -1;
    return host_->WaitExit(kStopTimeout);
  }

  void ExpectShortLogLines() {
    const brevanto_test::LongestLine longest = LongestLogLine(logs_.path(), host_->Stderr());
    EXPECT_LE(longest.length, kMaxLogLine) << longest.start;
  }

  TempDir data_;
  TempDir logs_;
  TempDir resources_;
  const int port_ = brevanto_test::FreeLoopbackPort();
  std::unique_ptr<HostProcess> host_;
  TestWsClient control_;
};

// Commands that are no commands: cut, bit-flipped, deeply nested, unterminated, binary.
std::vector<std::string> MalformedCommands() {
  const std::vector<std::string> valid = {
      R"(["login",{"username":"ann@example.com","password":"pw","directory":"dir.example"}])",
      R"(["set_traffic_rules",{"rules":[{"id":"a","conditions":[{"type":"domains","value":["x.example"]}]}]}])",
      R"(["request_current_state",{}])",
      R"(["set_network_priority",{"network":"en0","priority":2},"cli"])",
  };
  std::vector<std::string> out = {
      Nested(1001), std::string(1001, '['), Nested(65), std::string(5000, '{'),
      "[\"x\"," + std::string(200, '[') + "1" + std::string(200, ']') + "]",
      std::string(100000, '{') + "\"a\":1",
      "[\"" + std::string(900000, 'n'),                          // an unterminated name
      "[\"x\"," + std::string(900000, '7') + "]",                // a huge number
      "[\"x\",[" + [] {                                          // an unterminated long array
        std::string numbers;
        for (int i = 0; i < 300000; ++i) numbers += "1,";
        return numbers;
      }(),
      "/* " + std::string(1000, '[') + " unterminated comment",
      "[\"x\xff\xfe\",{\"\xc3\x28\":1}]",
      std::string("[\"x\0y\"]", 7),
      "{}", "[1]", "\"text\"", "null", "", "[", "]", "[\"", "[\"x\",{", "[\"x\",{\"a\":}]", "[-]", "[1e99999]",
  };
  std::mt19937 random(20240315);
  for (int round = 0; round < 150; ++round) {
    std::string text = valid[random() % valid.size()];
    switch (round % 3) {
      case 0:
        text.resize(random() % text.size());
        break;
      case 1:
        for (int flips = 0; flips < 3; ++flips) text[random() % text.size()] = static_cast<char>(random() % 256);
        break;
      default: {
        std::string bytes(random() % 200, '\0');
        for (char& c : bytes) c = static_cast<char>(random() % 256);
        text = bytes;
      }
    }
    out.push_back(text);
  }
  return out;
}

TEST_F(ApiHostileInputTest, MalformedAndNestedCommandsLeaveTheHostAnsweringWithShortLogLines) {
  ASSERT_NO_FATAL_FAILURE(Start());
  TestWsClient client;
  ASSERT_TRUE(client.ConnectDefault(port_));
  int sent = 0;
  for (const std::string& text : MalformedCommands()) {
    // Some of the fuzzed texts are valid commands after all; their events are read below.
    ASSERT_TRUE(client.SendFrame(2, true, text)) << "command " << sent;
    if (++sent % 40 == 0) {
      ASSERT_TRUE(Answers(&client)) << "after command " << sent;
    }
  }
  EXPECT_TRUE(Answers(&client));
  EXPECT_TRUE(NewClientAnswered());
  EXPECT_TRUE(host_->Running());

  // A refused Origin and an unknown file, both long, are logged short as well.
  TestWsClient refused;
  EXPECT_NE(refused.Connect(port_, "127.0.0.1:" + std::to_string(port_), "http://" + std::string(240, 'o')), 101);
  EXPECT_EQ(brevanto_test::HttpRequest(port_, "/" + std::string(3000, 'p') + ".css",
                                       {"Host: 127.0.0.1:" + std::to_string(port_)})
                .status,
            404);

  EXPECT_EQ(Exit(), 0) << host_->Stderr();
  ExpectShortLogLines();
}

// How long a new client takes from connecting to its first answer.
std::chrono::milliseconds TimeToAnswer(int port, bool* answered) {
  const auto start = std::chrono::steady_clock::now();
  TestWsClient client;
  *answered = client.ConnectDefault(port) && ApiHostileInputTestAnswers(&client);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST_F(ApiHostileInputTest, HugeCommandsAreRefusedWithoutMemoryOrAStalledHandshake) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string numbers = R"(["set_traffic_rules",{"rules":[)";
  numbers.reserve(16u << 20);
  while (numbers.size() < (15u << 20)) numbers += "1,";
  numbers += "1]}]";
  std::string values_past_budget = R"(["set_traffic_rules",{"rules":[)";
  while (values_past_budget.size() < WebsocketEventProtocol::kMaxCommandBytes - 100) values_past_budget += "1,";
  values_past_budget += "1]}]";
  std::string list = R"(["set_traffic_rules",{"rules":[)";
  for (size_t i = 0; i + 4 < WebsocketEventProtocol::kMaxCommandValues; ++i) list += R"("x.example",)";
  list += R"("x.example"]}])";

  ASSERT_TRUE(host_->ResetPeakResident());
  const int64_t before = host_->ResidentKiB();
  struct Case {
    const char* what;
    const std::string* text;
    bool closes;
  };
  for (const Case& c : std::vector<Case>{{"15 MiB of numbers", &numbers, true},
                                         {"more values than a command may hold", &values_past_budget, false},
                                         {"the longest list a command may hold", &list, false}}) {
    TestWsClient sender;
    ASSERT_TRUE(sender.ConnectDefault(port_));
    std::thread send([&] { sender.SendText(*c.text); });
    bool answered = false;
    const std::chrono::milliseconds waited = TimeToAnswer(port_, &answered);
    send.join();
    EXPECT_TRUE(answered) << c.what;
    // A stall here lasted seconds; the figure of a healthy host is in api_bench.
    EXPECT_LT(waited.count(), 1000) << c.what;
    EXPECT_EQ(sender.WaitClosed(c.closes ? brevanto_test::kWaitMs : 300), c.closes) << c.what;
  }
  EXPECT_TRUE(NewClientAnswered());
  EXPECT_LT(host_->PeakResidentKiB() - before, kSmallGrowthKiB) << "KiB above " << before;
  EXPECT_EQ(Exit(), 0) << host_->Stderr();
  ExpectShortLogLines();
}

// Lines of the host's log files and standard error that contain `text`.
int CountLogLines(const std::string& folder, const std::string& stderr_text, const std::string& text) {
  int count = 0;
  auto scan = [&](const std::string& all) {
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
  };
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().filename().string().rfind("brevanto_", 0) == 0) scan(brevanto_test::ReadFileText(entry.path()));
  }
  scan(stderr_text);
  return count;
}

TEST_F(ApiHostileInputTest, MoreClientsThanDescriptorsAreRefusedAtOnceWithoutSpinningOrFlooding) {
  constexpr uint64_t kOpenFileLimit = 128;
  ASSERT_NO_FATAL_FAILURE(Start(kOpenFileLimit));
  // Established clients up to the cap; the first refusal ends the round.
  std::vector<std::unique_ptr<TestWsClient>> clients;
  for (uint64_t i = 0; i < kOpenFileLimit; ++i) {
    auto client = std::make_unique<TestWsClient>();
    if (!client->ConnectDefault(port_)) break;
    clients.push_back(std::move(client));
  }
  EXPECT_GE(clients.size(), 8u);
  EXPECT_LT(clients.size(), kOpenFileLimit / 2);
  // A crowd on top, all at once and held open: each is refused as soon as it is accepted.
  const size_t log_before = host_->Stderr().size();
  std::vector<std::unique_ptr<LoopbackConnection>> crowd;
  for (int i = 0; i < 150; ++i) {
    crowd.push_back(std::make_unique<LoopbackConnection>());
    ASSERT_TRUE(crowd.back()->Connect(port_)) << i;
  }
  const double cpu_before = host_->ThreadCpuSeconds("ws-srv");
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu = host_->ThreadCpuSeconds("ws-srv") - cpu_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  // A server spinning on a failing accept uses all of a core.
  EXPECT_LT(cpu / wall, 0.2) << cpu << " s of processor time in " << wall << " s";
  for (auto& connection : crowd) EXPECT_TRUE(connection->WaitClosed(brevanto_test::kWaitMs));
  EXPECT_TRUE(host_->Running());
  // Only the server thread's lines count: the engine logs on its own meanwhile.
  std::string server_lines;
  std::istringstream added(host_->Stderr().substr(log_before));
  for (std::string line; std::getline(added, line);) {
    if (line.find("] ws-srv ") != std::string::npos) server_lines += line + "\n";
  }
  EXPECT_LT(server_lines.size(), 4096u) << server_lines.substr(0, 2000);

  // Room again once clients leave (the first ones, which hold event queues) and the server
  // has seen them go.
  clients.erase(clients.begin(), clients.begin() + static_cast<std::ptrdiff_t>(clients.size() / 2));
  bool answered = false;
  for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
    answered = NewClientAnswered();
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(Exit(), 0) << host_->Stderr();
  EXPECT_LE(CountLogLines(logs_.path(), host_->Stderr(), "Refusing local API connections"), 2);
  ExpectShortLogLines();
}

// The watchdog's reports of a main thread that kept a probe waiting while it worked on the
// processor, in the host's standard error after its first `from` bytes: their CPU verdict is
// "spinning". A thread the machine kept off the processor ("starved") or that waited in the
// kernel ("blocked", a busy disk) says nothing of what a client made it do.
size_t StuckReports(HostProcess& host, size_t from) {
  std::istringstream added(host.Stderr().substr(from));
  size_t spinning = 0;
  for (std::string line; std::getline(added, line);) {
    if (line.find("(Stuck) main-thread CPU diagnostics: ") != std::string::npos &&
        line.find("-> spinning") != std::string::npos) {
      ++spinning;
    }
  }
  return spinning;
}

// Those reports' lines, for a failure's message.
std::string StuckLines(HostProcess& host, size_t from) {
  std::istringstream added(host.Stderr().substr(from));
  std::string lines;
  for (std::string line; std::getline(added, line);) {
    if (line.find("(Stuck) ") != std::string::npos) lines += line.substr(0, 300) + "\n";
  }
  return lines;
}

// One client writes thousands of small commands in one burst without reading. The host takes
// them only as fast as the engine handles them: a new client's command is answered after a few
// of the flood's, not behind the thousands its socket holds; the watchdog's probe never waits
// behind the flood; and the host ends in order afterwards.
TEST_F(ApiHostileInputTest, ACommandFloodFromOneClientLeavesTheOthersServedAndTheWatchdogAnswered) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const size_t log_before = host_->Stderr().size();
  constexpr int kFlood = 30000;
  TestWsClient flooder;
  ASSERT_TRUE(flooder.ConnectDefault(port_));
  std::atomic<int> sent{0};
  std::thread flood([&] {
    // Sends block once the kernel's buffers are full; the flooder's connection is closed below.
    while (sent.load() < kFlood && flooder.SendText(R"(["request_current_state"])")) ++sent;
  });
  // The engine is working through the flood once the other clients hear its answers.
  int flood_answers = 0;
  std::string event;
  while (flood_answers < 200 && control_.ReadMessage(&event)) {
    if (event.rfind(R"(["report_current_state")", 0) == 0) ++flood_answers;
  }
  ASSERT_EQ(flood_answers, 200);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TestWsClient fresh;
    ASSERT_TRUE(fresh.ConnectDefault(port_));
    ASSERT_TRUE(fresh.SendText(R"(["login",{"password":"USE_EXISTING","directory":"dir.example"}])"));
    // The flood's events reach every client; the answer is among them. Those before it are
    // the flood's commands the engine handled first: the events queued for a new client, and
    // a few more while its command waits its turn.
    bool answered = false;
    int flood_before = 0;
    std::string message;
    while (!answered && fresh.ReadMessage(&message)) {
      answered = message.rfind(R"(["report_login_error")", 0) == 0;
      if (message.rfind(R"(["report_current_state")", 0) == 0) ++flood_before;
    }
    EXPECT_TRUE(answered);
    EXPECT_LT(flood_before, 200) << "the new client waited behind the flood";
  }
  EXPECT_EQ(StuckReports(*host_, log_before), 0u) << "the watchdog's probe waited behind a busy main thread:\n"
                                                  << StuckLines(*host_, log_before);
  EXPECT_TRUE(host_->Running());

  flooder.Shutdown();
  flood.join();
  EXPECT_EQ(Exit(), 0) << host_->Stderr().substr(log_before, 4000);
}

// Bytes of the files in `folder`.
uint64_t FolderBytes(const std::string& folder) {
  uint64_t bytes = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_regular_file(error)) bytes += entry.file_size(error);
  }
  return bytes;
}

// An idle host holds some three to five dozen descriptors. Under an open-file limit not far
// above that, the local API's cap is a share of what the engine leaves, so a crowd of
// connections is refused at once rather than failing to be accepted over and over: the host
// does not spin, its log stays small, and a client is served again once the crowd has gone.
// (At 64 the engine alone comes close to the limit, and a sanitizer's checks need descriptors.)
TEST_F(ApiHostileInputTest, ASmallOpenFileLimitNeitherSpinsNorFillsTheLog) {
  ASSERT_NO_FATAL_FAILURE(Start(80));
  // The share of a core the host uses over three seconds. The first such window takes the rest
  // of its start-up, the second what the idle host uses (a few per cent under the sanitizers).
  auto cpu_share = [&] {
    const double cpu_before = host_->CpuSeconds();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return (host_->CpuSeconds() - cpu_before) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  };
  cpu_share();
  const double idle = cpu_share();
  std::vector<std::unique_ptr<LoopbackConnection>> crowd;
  for (int i = 0; i < 100; ++i) {
    crowd.push_back(std::make_unique<LoopbackConnection>());
    crowd.back()->Connect(port_);
  }
  // A host that spins on a failing accept uses all of a core; refusing and logging the crowd
  // costs a little, more on a machine loaded with other sanitized tests.
  const double crowded = cpu_share();
  EXPECT_LT(crowded - idle, 0.3) << crowded << " of a core with the crowd, " << idle << " idle";
  EXPECT_LT(FolderBytes(logs_.path()), brevanto::kHostLogFileBytes);
  EXPECT_TRUE(host_->Running());

  crowd.clear();
  EXPECT_TRUE(brevanto_test::WaitUntil([&] { return NewClientAnswered(); }, std::chrono::seconds(10)));
  EXPECT_EQ(Exit(), 0) << host_->Stderr();
}

TEST_F(ApiHostileInputTest, SlowHandshakesDoNotKeepOtherClientsOut) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  const std::string request = "GET / HTTP/1.1\r\nHost: " + host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Protocol: event-protocol\r\nOrigin: http://" +
                              host + "\r\n\r\n";
  // Fifty clients that send their upgrade request a byte at a time and start again when
  // the server closes them; never one of them finishes.
  struct Slow {
    LoopbackConnection connection;
    size_t sent = 0;
  };
  constexpr int kSlowClients = 50;
  std::vector<Slow> slow(kSlowClients);
  for (Slow& s : slow) ASSERT_TRUE(s.connection.Connect(port_));

  std::atomic<bool> done{false};
  int normal = 0;
  int answered = 0;
  std::thread user([&] {
    while (!done.load()) {
      TestWsClient client;
      ++normal;
      if (client.ConnectDefault(port_) && ApiHostileInputTestAnswers(&client)) ++answered;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  int restarts = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < end) {
    for (Slow& s : slow) {
      std::string ignored;
      bool closed = false;
      s.connection.ReadSome(&ignored, 0, &closed);
      if (closed || s.sent >= request.size() - 1 || !s.connection.SendAll(request.substr(s.sent, 1))) {
        ++restarts;
        s.sent = 0;
        ASSERT_TRUE(s.connection.Connect(port_));
        continue;
      }
      ++s.sent;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  done = true;
  user.join();
  EXPECT_GT(restarts, kSlowClients) << "the slow clients were closed and came back";
  EXPECT_GE(normal, 10);
  EXPECT_EQ(answered, normal);
  EXPECT_EQ(Exit(), 0) << host_->Stderr();
}

TEST_F(ApiHostileInputTest, HalfSentMessagesAreBoundedByTheBudgetOfAllClients) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(host_->ResetPeakResident());
  const int64_t before = host_->ResidentKiB();
  // Each sends most of the largest command and stops short of its end.
  const std::string part =
      R"(["set_traffic_rules",")" + std::string(WebsocketEventProtocol::kMaxCommandBytes - 1000, 'r');
  constexpr int kClients = 40;
  std::vector<std::unique_ptr<TestWsClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TestWsClient>());
    ASSERT_TRUE(clients.back()->ConnectDefault(port_)) << i;
    clients.back()->SendFrame(1, false, part);
  }
  // Only as many as the budget holds stay connected.
  size_t kept = 0;
  for (auto& client : clients) kept += client->WaitClosed(300) ? 0 : 1;
  EXPECT_GE(kept, 1u);
  EXPECT_LE(kept, WebsocketEventProtocol::kMaxUnfinishedBytes / part.size());
  EXPECT_LT(host_->PeakResidentKiB() - before, kSmallGrowthKiB) << "KiB above " << before;
  EXPECT_TRUE(NewClientAnswered());

  // Those kept may still finish their command.
  for (auto& client : clients) client.reset();
  EXPECT_TRUE(NewClientAnswered());
  EXPECT_EQ(Exit(), 0) << host_->Stderr();
  ExpectShortLogLines();
}

// Everything above, over and over (some two thousand clients a half): the host ends where it
// began. The soak counts rounds, not seconds, so that a slow machine proves as much as a fast one.
TEST_F(ApiHostileInputTest, ASoakOfHostileClientsLeavesMemoryWhereItWasAndExitStillWorks) {
  constexpr int kRoundsPerHalf = 40;
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::vector<std::string> malformed = MalformedCommands();
  const std::string oversized = "[\"x\",\"" + std::string(2 * WebsocketEventProtocol::kMaxCommandBytes, 'o') + "\"]";
  const std::string part = R"(["set_traffic_rules",")" + std::string(WebsocketEventProtocol::kMaxCommandBytes / 2, 'r');
  const std::string slow_start = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";

  size_t next_malformed = 0;
  auto round = [&] {
    TestWsClient client;
    ASSERT_TRUE(ConnectAgainIfClosed(&client));
    for (int i = 0; i < 20; ++i) client.SendFrame(2, true, malformed[next_malformed++ % malformed.size()]);
    client.SendText(oversized);  // closes this client
    std::vector<std::unique_ptr<TestWsClient>> half_sent;
    std::vector<std::unique_ptr<LoopbackConnection>> slow;
    for (int i = 0; i < 10; ++i) {
      half_sent.push_back(std::make_unique<TestWsClient>());
      if (half_sent.back()->ConnectDefault(port_)) half_sent.back()->SendFrame(1, false, part);
      slow.push_back(std::make_unique<LoopbackConnection>());
      if (slow.back()->Connect(port_)) slow.back()->SendAll(slow_start.substr(0, 5 + static_cast<size_t>(i)));
    }
    // Fewer than the handshake places, which fresh connections may all hold for a moment.
    std::vector<std::unique_ptr<LoopbackConnection>> burst;
    for (int i = 0; i < 30; ++i) {
      burst.push_back(std::make_unique<LoopbackConnection>());
      burst.back()->Connect(port_);
    }
    EXPECT_TRUE(NewClientAnswered());
  };
  auto settled_resident = [&] {
    // Closed connections are released on the server's next turns.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(NewClientAnswered());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return host_->ResidentKiB();
  };

  // A few rounds first, so that what the server and the allocator keep once they have
  // served such a round is there before the count.
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(round());
  // Two halves: the host's own start-up work (its service requests retrying against nothing)
  // settles in the first; memory lost to the clients keeps growing in the second as well.
  int rounds = 0;
  auto soak = [&] {
    for (int i = 0; i < kRoundsPerHalf; ++i, ++rounds) ASSERT_NO_FATAL_FAILURE(round()) << "round " << rounds;
  };
  const int64_t start = settled_resident();
  ASSERT_NO_FATAL_FAILURE(soak());
  const int64_t middle = settled_resident();
  const int first_half_rounds = rounds;
  ASSERT_NO_FATAL_FAILURE(soak());
  const int64_t finish = settled_resident();
  // An idle host grows too, by a few MiB at a time: network changes that other programs on
  // the machine make (test namespaces, devices) have it read its networks again and restart
  // its service requests. A few KiB lost per client, of some two thousand a half, shows above it.
  EXPECT_LT(finish - middle, 8 * 1024) << "KiB, from " << start << " KiB at the start and " << middle
                                       << " KiB after " << first_half_rounds << " of " << rounds << " rounds";
  EXPECT_EQ(Exit(), 0) << host_->Stderr();
  ExpectShortLogLines();
}

}  // namespace
