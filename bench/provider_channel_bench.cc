// A 32 MiB reply over the provider channel, from a host-side stand-in on a Unix socket:
//  - bare: one request frame written and the 32 MiB reply frame read back on one connection;
//  - through TunnelHelper::sendMessageToExtension: the message goes out over the provider
//    message channel and the reply (the extension's log bundle, the largest reply there is)
//    is handled until "extensionLogsReceived" has been posted.
// "peak_extra_x" is the peak resident memory above the level before the run, in payloads.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PacketTunnel/provider_channel_protocol.h"
#include "clientsdk/vpn/provider_session.h"
#include "clientsdk/vpn/tunnel_helper.h"
#include "clientsdk/vpn/tunnel_session.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"

namespace {

namespace pc = brevanto::provider_channel;
using brevanto::client::NEVPNStatus;

// 33,554,432 bytes. LogBundleReply pads its text to exactly this size, so it serves both as the
// divisor of "peak_extra_x" and as the check that a reply arrived whole.
constexpr size_t kPayload = 32u << 20;

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // A stream socket may take only part of a large frame, hence the loop. MSG_NOSIGNAL turns a
    // closed peer into a false return instead of a SIGPIPE that would end the process.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = recv(fd, data, size, 0);
    // Zero means the peer closed, so a stream that ends inside a frame fails just as an error
    // does.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The header is the payload length in four big-endian bytes, then the kind; the length does not
// count the kind byte. The 43-byte log request gets 00 00 00 2B, the 32 MiB reply 02 00 00 00.
std::string Frame(uint8_t kind, const std::string& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  // The character list keeps zero bytes, which a C string literal would end at.
  std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n), static_cast<char>(kind)};
  return frame + payload;
}

bool ReadFrame(int fd, std::string* payload, uint8_t* kind) {
  unsigned char header[5];
  if (!ReadAll(fd, reinterpret_cast<char*>(header), sizeof(header))) return false;
  const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | header[3];
  *kind = header[4];
  // The whole payload is allocated before its first byte is read, so the reader needs one buffer
  // of the frame's size.
  payload->resize(n);
  return n == 0 || ReadAll(fd, payload->data(), n);
}

// The field has to include its colon. For a line such as "VmRSS:   5120 kB", stoll skips the
// blanks, stops at the unit and gives 5120; a missing field gives -1.
int64_t StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
  }
  return -1;
}

// Starts the peak resident figure afresh; false where the kernel cannot.
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  // On Linux, writing 5 here sets VmHWM back to the current resident size. The flush forces the
  // write out, so a refusal shows in the stream's state.
  clear << "5";
  return static_cast<bool>(clear.flush());
}

// Answers every request frame on every connection with the same prepared reply frame.
class StandInHost {
 public:
  // The frame is built once and only read afterwards, so the connection threads share it without a
  // lock, and it is already part of the memory level measured before a run.
  explicit StandInHost(std::string reply) : frame_(Frame(pc::kReplyData, reply)) {
    char folder[] = "/tmp/provider-bench.XXXXXX";
    folder_ = mkdtemp(folder);
    path_ = folder_ + "/provider.sock";
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size());
    bind(listen_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    // Once this returns, clients can connect and wait in the backlog, even if the acceptor thread
    // has not started yet.
    listen(listen_, 4);
    acceptor_ = std::thread([this] {
      while (true) {
        const int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(fd);
        // The thread leaves its descriptor open when it ends; the destructor closes it after the
        // join, so the number cannot be reused while it is still listed in connections_.
        servers_.emplace_back([this, fd] {
          std::string request;
          uint8_t kind = 0;
          while (ReadFrame(fd, &request, &kind)) {
            if (!WriteAll(fd, frame_.data(), frame_.size())) break;
          }
        });
      }
    });
  }
  ~StandInHost() {
    // Closing alone would not wake a thread blocked in accept; the shutdown makes accept fail,
    // which ends the acceptor. Only after its join are the two lists sure to stop growing.
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    acceptor_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // Wakes the servers blocked in recv, so that the joins below can finish.
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    for (std::thread& server : servers_) server.join();
    for (int fd : connections_) close(fd);
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  const std::string frame_;
  std::string folder_;
  std::string path_;
  int listen_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> servers_;
};

std::string LogBundleReply() {
  const std::string head = R"({"commandMessage":"systemExtensionLogs","timestamp":1700000000,"logs":")";
  const std::string tail = R"("})";
  // The filler needs no JSON escaping, so the text is exactly kPayload bytes before and after
  // parsing.
  return head + std::string(kPayload - head.size() - tail.size(), 'Q') + tail;
}

void BM_ProviderChannel_BareFrameRoundTrip(benchmark::State& state) {
  StandInHost host(LogBundleReply());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, host.path().c_str(), host.path().size());
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    state.SkipWithError("no stand-in host");
    return;
  }
  const std::string request = Frame(pc::kMessageWithReply, R"({"commandMessage":"getSystemExtensionLogs"})");
  const int64_t before = StatusKiB("VmRSS:");
  // Read after the baseline and before the loop, so the peak covers the round trips and not the
  // building of the reply.
  const bool peak = ResetPeak();
  for (auto _ : state) {
    // Declared inside the loop so that each reply is freed before the next one is allocated.
    std::string reply;
    uint8_t kind = 0;
    if (!WriteAll(fd, request.data(), request.size()) || !ReadFrame(fd, &reply, &kind)) {
      state.SkipWithError("the round trip failed");
      break;
    }
    benchmark::DoNotOptimize(reply.data());
  }
  // The status figures are in KiB: a rise of 65,536 KiB gives 67,108,864 / 33,554,432 = 2.0
  // payloads.
  if (peak) state.counters["peak_extra_x"] = (StatusKiB("VmHWM:") - before) * 1024.0 / kPayload;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
  close(fd);
}
// Real time is used because much of the work happens on other threads while this one blocks.
BENCHMARK(BM_ProviderChannel_BareFrameRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The profile's connection: connected, with its provider messages over the real channel.
class BenchConnection : public brevanto::client::TunnelConnection, public brevanto::client::TunnelProviderSession {
 public:
  BenchConnection(foundation::MainLoop& loop, const std::string& path)
      : channel_(brevanto::client::ProviderMessageChannel::create(loop, path)) {}
  // Always connected, and observers are never called; of the whole interface only
  // sendProviderMessage does real work.
  NEVPNStatus status() override { return NEVPNStatus::connected; }
  uint64_t addObserver(Observer) override { return 1; }
  void removeObserver(uint64_t) override {}
  void startVPNTunnel(const Json::Value&, StartDone) override {}
  void stopVPNTunnel() override {}
  std::optional<brevanto::client::PlatformError> sendProviderMessage(std::string message,
                                                                     ResponseHandler handler) override {
    return channel_->sendProviderMessage(std::move(message), std::move(handler));
  }

 private:
  std::shared_ptr<brevanto::client::ProviderMessageChannel> channel_;
};

void BM_ProviderChannel_MessageThroughTunnelHelper(benchmark::State& state) {
  StandInHost host(LogBundleReply());
  foundation::MainLoop loop;
  std::thread runner([&loop] { loop.run(); });
  foundation::NotificationCenter center;
  std::mutex mutex;
  std::condition_variable posted;
  int64_t count = 0;
  size_t size = 0;
  // The observer shares count and size with the benchmark thread, hence the mutex. It keeps only
  // the length, since a copy of the text would raise the measured peak by a payload.
  center.AddObserver(brevanto::client::TunnelHelper::kExtensionLogsReceivedNotification,
                     [&](const std::string&, const std::string& object) {
                       std::lock_guard<std::mutex> lock(mutex);
                       size = object.size();
                       ++count;
                       posted.notify_all();
                     });
  brevanto::client::TunnelHelper::Environment env;
  env.loop = &loop;
  env.connection = std::make_shared<BenchConnection>(loop, host.path());
  env.center = &center;
  env.log = [](const std::string&) {};
  std::shared_ptr<brevanto::client::TunnelHelper> helper = brevanto::client::TunnelHelper::create(std::move(env));
  {
    std::promise<void> ready;
    // The helper is set up on the loop's thread, and the wait keeps the first message from going
    // out before that is done.
    loop.post([&] {
      helper->setVPNManager(nullptr);
      ready.set_value();
    });
    ready.get_future().wait();
  }
  const int64_t before = StatusKiB("VmRSS:");
  const bool peak = ResetPeak();
  int64_t expected = 0;
  for (auto _ : state) {
    helper->sendMessageToExtension(R"({"commandMessage":"getSystemExtensionLogs"})");
    ++expected;
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers a reply posted before the wait began. Just one message is
    // outstanding at a time, so the count must equal the number sent.
    if (!posted.wait_for(lock, std::chrono::seconds(30), [&] { return count == expected; })) {
      state.SkipWithError("no reply within 30 s");
      break;
    }
  }
  if (peak) state.counters["peak_extra_x"] = (StatusKiB("VmHWM:") - before) * 1024.0 / kPayload;
  if (size != kPayload) state.SkipWithError("the reply lost bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
  {
    std::promise<void> done;
    // The helper's reference is dropped on the loop's thread, and before quit, while the loop
    // still runs posted tasks.
    loop.post([&] {
      helper.reset();
      done.set_value();
    });
    done.get_future().wait();
  }
  loop.quit();
  runner.join();
}
BENCHMARK(BM_ProviderChannel_MessageThroughTunnelHelper)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
