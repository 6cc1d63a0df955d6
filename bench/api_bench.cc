#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "app/api/websocket_event_protocol.h"
#include "app/api/websocket_server.h"
#include "app/packetpath/appmonitor.h"
#include "base/jsonutil.h"

namespace {

using Clock = std::chrono::steady_clock;

// A local API server on a loopback port of the kernel's choice, with the watchdog that
// sendEvent needs.
class BenchServer {
 public:
  BenchServer() {
    server_ = std::make_unique<brevanto::WebsocketServer>("127.0.0.1", 0, "", "", false);
    server_->Start();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while ((port_ = server_->BoundPort()) <= 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  int port() const { return port_; }

 private:
  brevanto::AppMonitor monitor_;
  std::unique_ptr<brevanto::WebsocketServer> server_;
  int port_ = -1;
};

// A WebSocket client on a blocking socket that counts the complete messages it reads.
class BenchClient {
 public:
  ~BenchClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Connect(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string request = "GET / HTTP/1.1\r\nHost: " + host +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Protocol: event-protocol\r\nOrigin: http://" +
                                host + "\r\n\r\n";
    if (!SendAll(request)) return false;
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!ReadSome(5000)) return false;
    }
    const bool upgraded = buffer_.compare(0, 12, "HTTP/1.1 101") == 0;
    buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
    upgraded_ = upgraded;
    return upgraded;
  }

  // Sends one masked text frame.
  bool SendText(const std::string& text) {
    std::string frame = {static_cast<char>(0x81)};
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((uint64_t{text.size()} >> shift) & 0xff);
    }
    frame.append(4, '\0');  // a zero mask leaves the payload as it is
    frame += text;
    return SendAll(frame);
  }

  // Reads what has arrived within `timeout_ms` and counts the messages it completes.
  bool ReadSome(int timeout_ms) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    if (upgraded_) CountFrames();
    return true;
  }

  int fd() const { return fd_; }
  int64_t messages() const { return messages_.load(std::memory_order_acquire); }

 private:
  bool SendAll(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  void CountFrames() {
    size_t at = 0;
    while (buffer_.size() - at >= 2) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data() + at);
      size_t header = 2;
      uint64_t length = bytes[1] & 0x7f;
      if (length == 126) {
        header = 4;
        if (buffer_.size() - at < header) break;
        length = (uint64_t{bytes[2]} << 8) | bytes[3];
      } else if (length == 127) {
        header = 10;
        if (buffer_.size() - at < header) break;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | bytes[2 + i];
      }
      if (buffer_.size() - at < header + length) break;
      if (bytes[0] & 0x80) messages_.fetch_add(1, std::memory_order_release);
      at += header + length;
    }
    buffer_.erase(0, at);
  }

  int fd_ = -1;
  bool upgraded_ = false;
  std::string buffer_;
  std::atomic<int64_t> messages_{0};
};

// Reads every client on its own thread until stopped.
class ClientReader {
 public:
  explicit ClientReader(std::vector<std::unique_ptr<BenchClient>>* clients) : clients_(clients) {
    thread_ = std::thread([this] {
      std::vector<pollfd> fds;
      for (auto& client : *clients_) fds.push_back({client->fd(), POLLIN, 0});
      while (!stop_.load()) {
        if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].revents & POLLIN) (*clients_)[i]->ReadSome(0);
        }
      }
    });
  }
  ~ClientReader() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::vector<std::unique_ptr<BenchClient>>* clients_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A report event of typical size (a few hundred bytes of compact JSON).
std::string SampleEvent() {
  std::string payload;
  for (int i = 0; i < 8; ++i) {
    if (!payload.empty()) payload += ',';
    payload += "\"key" + std::to_string(i) + "\":\"value-" + std::string(16, 'a' + i) + "\"";
  }
  return "[\"report_connection_stats\",{" + payload + "}]\n";
}

// Events fanned out to N connected clients, in bursts of 32 (half a client queue) that
// every client reads completely before the next one: the sustained rate at which no
// queue bound drops an event. "dropped" counts events some client never received.
void BM_Api_EventFanOut(benchmark::State& state) {
  const int num_clients = static_cast<int>(state.range(0));
  constexpr int kBurst = 32;
  BenchServer server;
  std::vector<std::unique_ptr<BenchClient>> clients;
  for (int i = 0; i < num_clients; ++i) {
    clients.push_back(std::make_unique<BenchClient>());
    if (!clients.back()->Connect(server.port())) {
      state.SkipWithError("client could not connect");
      return;
    }
  }
  // Every client's queue exists once an event reaches all of them; from then on each
  // client must receive every event sent.
  ClientReader reader(&clients);
  const std::string event = SampleEvent();
  std::vector<int64_t> expected(clients.size(), 1);
  const auto all_received = [&] {
    for (size_t i = 0; i < clients.size(); ++i) {
      if (clients[i]->messages() < expected[i]) return false;
    }
    return true;
  };
  do {
    brevanto::WebsocketEventProtocol::sendEvent(event);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (!all_received());
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (size_t i = 0; i < clients.size(); ++i) expected[i] = clients[i]->messages();

  int64_t dropped = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) brevanto::WebsocketEventProtocol::sendEvent(event);
    for (int64_t& count : expected) count += kBurst;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (!all_received() && Clock::now() < deadline) std::this_thread::yield();
    for (size_t i = 0; i < clients.size(); ++i) {
      if (clients[i]->messages() < expected[i]) {
        dropped += expected[i] - clients[i]->messages();
        expected[i] = clients[i]->messages();
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBurst), benchmark::Counter::kIsRate);
  state.counters["deliveries_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBurst * num_clients), benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_Api_EventFanOut)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One command from one client answered by one event: the client waits for the answer
// before it sends the next command.
void BM_Api_CommandRoundTrip(benchmark::State& state) {
  BenchServer server;
  const std::string answer = "[\"pong\",{}]\n";
  brevanto::WebsocketEventProtocol::registerCallback(
      "ping", [&answer](Json::Value) { brevanto::WebsocketEventProtocol::sendEvent(answer); });
  BenchClient client;
  if (!client.Connect(server.port())) {
    state.SkipWithError("client could not connect");
    return;
  }
  const std::string command = "[\"ping\",{}]";
  for (auto _ : state) {
    const int64_t before = client.messages();
    client.SendText(command);
    while (client.messages() == before) {
      if (!client.ReadSome(2000)) {
        state.SkipWithError("no answer");
        return;
      }
    }
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Api_CommandRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Commands that reach the API's limits: the longest list a command may carry, a list with
// more values than a command may hold, and one far longer than a command may be.
std::string LimitCommand(int kind) {
  std::string command = R"(["set_traffic_rules",{"rules":[)";
  switch (kind) {
    case 0:
      for (size_t i = 0; i + 4 < brevanto::WebsocketEventProtocol::kMaxCommandValues; ++i) command += R"("x.example",)";
      break;
    case 1:
      while (command.size() < brevanto::WebsocketEventProtocol::kMaxCommandBytes - 100) command += "1,";
      break;
    default:
      while (command.size() < (15u << 20)) command += "1,";
      break;
  }
  return command + "1]}]";
}

// Parsing one command within the command limits: a short one and the longest list.
void BM_Api_ParseCommand(benchmark::State& state) {
  const std::string command =
      state.range(0) == 0 ? R"(["login",{"username":"ann@example.com","password":"pw","directory":"dir.example"}])"
                          : LimitCommand(0);
  const brevanto::JsonParseLimits limits = {brevanto::WebsocketEventProtocol::kMaxCommandDepth,
                                            brevanto::WebsocketEventProtocol::kMaxCommandValues};
  for (auto _ : state) {
    Json::Value value;
    benchmark::DoNotOptimize(brevanto::ParseJsonBounded(command, limits, &value));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(command.size()));
}
BENCHMARK(BM_Api_ParseCommand)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A new client's handshake while another client sends a command at the API's limits
// (argument as LimitCommand): how long the server thread keeps others waiting.
void BM_Api_HandshakeDuringLimitCommand(benchmark::State& state) {
  BenchServer server;
  const std::string command = LimitCommand(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    BenchClient sender;
    if (!sender.Connect(server.port())) {
      state.SkipWithError("sender could not connect");
      return;
    }
    std::thread send([&] { sender.SendText(command); });
    // Let the first part of the command reach the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = Clock::now();
    BenchClient client;
    const bool connected = client.Connect(server.port());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    send.join();
    if (!connected) {
      state.SkipWithError("client could not connect");
      return;
    }
  }
}
BENCHMARK(BM_Api_HandshakeDuringLimitCommand)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
