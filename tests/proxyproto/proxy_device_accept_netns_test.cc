// The proxy device's listener when accepts fail for want of a descriptor: a connection the
// kernel queued waits without the "main" thread spinning on the readable listener; accepts
// are retried on a timer that backs off, with one warning per period, and the connection is
// taken once accepts work again.
//
// Running out of descriptors for real would also stop the sanitizers, which need a pipe to
// check memory; the test answers the thread's accept calls itself instead (a seccomp filter
// that hands them to a supervisor), so it also counts them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxyproto/proxy_device.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"
#include "support/netns_harness.h"

namespace proxyproto {
namespace {

using brevanto_test::Bytes;
using brevanto_test::GetBE32;

constexpr char kAcceptTestDevice[] = "brevantopxa0";
constexpr char kNoAcceptLine[] = "Proxy device brevantopxa0 cannot accept connections: Too many open files";

// Runs the thread's messages and sockets until `done` holds; false after `timeout_ms` of
// real time.
bool PumpAcceptsUntil(rtc::Thread& thread, const std::function<bool()>& done, int timeout_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    thread.ProcessMessages(5);
  }
  return true;
}

struct AcceptRecorder : ProxyDevice::Delegate {
  void OnStackPacket(const uint8_t* data, size_t length) override { packets.emplace_back(data, data + length); }
  bool OnAccepted(std::unique_ptr<rtc::Socket>& socket, const rtc::SocketAddress& target,
                  const rtc::SocketAddress&) override {
    targets.push_back(target);
    socket.reset();
    return true;
  }
  std::vector<Bytes> packets;
  std::vector<rtc::SocketAddress> targets;
};

// Answers every accept4 of the thread that installed it: with EMFILE while refusing, else by
// letting the kernel run it; counts them. The filter stays with the thread until it ends.
class AcceptGate {
 public:
  AcceptGate() = default;
  ~AcceptGate() {
    stop_.store(true);
    if (supervisor_.joinable()) supervisor_.join();
    if (notify_fd_ >= 0) close(notify_fd_);
  }
  AcceptGate(const AcceptGate&) = delete;
  AcceptGate& operator=(const AcceptGate&) = delete;

  // False, with the reason, when the kernel does not offer it.
  bool Install(std::string* error) {
#if defined(__x86_64__)
    constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    *error = "no seccomp architecture for this machine";
    return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept4, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      *error = std::string("no_new_privs: ") + std::strerror(errno);
      return false;
    }
    notify_fd_ = static_cast<int>(syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                                          &program));
    if (notify_fd_ < 0) {
      *error = std::string("seccomp user notification: ") + std::strerror(errno);
      return false;
    }
    supervisor_ = std::thread([this] { Supervise(); });
    return true;
  }

  void SetRefusing(bool refusing) { refusing_.store(refusing); }
  int calls() const { return calls_.load(); }

 private:
  void Supervise() {
    while (!stop_.load()) {
      pollfd ready{notify_fd_, POLLIN, 0};
      if (poll(&ready, 1, 50) != 1 || !(ready.revents & POLLIN)) continue;
      seccomp_notif request;
      std::memset(&request, 0, sizeof(request));
      if (ioctl(notify_fd_, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
      seccomp_notif_resp response;
      std::memset(&response, 0, sizeof(response));
      response.id = request.id;
      if (refusing_.load()) {
        response.error = -EMFILE;
      } else {
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      }
      calls_.fetch_add(1);
      ioctl(notify_fd_, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
  }

  int notify_fd_ = -1;
  std::thread supervisor_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<int> calls_{0};
};

class ProxyDeviceAcceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BREVANTO_SKIP_WITHOUT_NET_ADMIN();
    ns_ = harness_.AddNamespace("pxa");
    ASSERT_FALSE(ns_.empty()) << harness_.error();
    CONFIGURED_TUN_MTU = 1500;
  }

  brevanto_test::NetnsHarness harness_;
  std::string ns_;
};

TEST_F(ProxyDeviceAcceptTest, NoDescriptorPausesTheListenerAndRetriesWithBackOff) {
  ASSERT_TRUE(brevanto_test::RunInNamespace(ns_, [&] {
    rtc::AutoThread thread;
    rtc::ScopedFakeClock clock;
    brevanto_test::LogCapture log;
    AcceptGate gate;
    std::string error;
    ASSERT_TRUE(gate.Install(&error)) << error;
    AcceptRecorder delegate;
    std::unique_ptr<ProxyDevice> device = ProxyDevice::Open(kAcceptTestDevice, false, &delegate, &error);
    ASSERT_NE(device, nullptr) << error;

    // The application's handshake: its SYN-ACK comes from the kernel, its ACK queues the
    // connection on the listener.
    const brevanto_test::IPv4Options o;
    Bytes syn = brevanto_test::IPv4(brevanto_test::kTcp, brevanto_test::Tcp(40500, 443, 1000, 0, 0x02), o);
    ASSERT_EQ(device->DeliverTcp(syn.data(), syn.size()), FlowMapping::In::kMapped);
    ASSERT_TRUE(PumpAcceptsUntil(thread, [&] { return !delegate.packets.empty(); }));
    const uint32_t server_seq = GetBE32(delegate.packets.front().data() + 20 + 4);

    gate.SetRefusing(true);
    Bytes ack = brevanto_test::IPv4(brevanto_test::kTcp, brevanto_test::Tcp(40500, 443, 1001, server_seq + 1, 0x10), o);
    ASSERT_EQ(device->DeliverTcp(ack.data(), ack.size()), FlowMapping::In::kMapped);
    ASSERT_TRUE(PumpAcceptsUntil(thread, [&] { return gate.calls() > 0; }));
    // While the clock stands still the listener is not tried again.
    for (int i = 0; i < 20; ++i) thread.ProcessMessages(0);
    EXPECT_EQ(gate.calls(), 1);
    EXPECT_EQ(log.Count(kNoAcceptLine + std::string("; 1 failed since the last report, retrying in 250 ms")), 1u)
        << log.Text();

    // Each retry tries once, finds the connection still waiting and waits twice as long, up
    // to 4 s; the second warning comes once 10 s have passed since the first, counting the
    // failures.
    int calls = gate.calls();
    for (int delay : {250, 500, 1000, 2000, 4000}) {
      SCOPED_TRACE(delay);
      clock.AdvanceTimeMillis(delay - 1);
      thread.ProcessMessages(0);
      EXPECT_EQ(gate.calls(), calls);
      clock.AdvanceTimeMillis(1);
      thread.ProcessMessages(0);
      EXPECT_EQ(gate.calls(), ++calls);
    }
    EXPECT_EQ(log.Count(kNoAcceptLine), 1u) << log.Text();
    clock.AdvanceTimeMillis(ProxyDevice::kAcceptRetryLongestMs);
    thread.ProcessMessages(0);
    EXPECT_EQ(log.Count(kNoAcceptLine), 2u) << log.Text();
    EXPECT_TRUE(log.Contains("; 6 failed since the last report, retrying in 4000 ms")) << log.Text();
    EXPECT_TRUE(delegate.targets.empty());

    // Once accepts work again the connection is taken at the next retry, not before.
    gate.SetRefusing(false);
    for (int i = 0; i < 5; ++i) thread.ProcessMessages(0);
    EXPECT_TRUE(delegate.targets.empty());
    clock.AdvanceTimeMillis(ProxyDevice::kAcceptRetryLongestMs);
    thread.ProcessMessages(0);
    ASSERT_EQ(delegate.targets.size(), 1u);
    EXPECT_EQ(delegate.targets[0].ToString(), rtc::SocketAddress(o.dst, 443).ToString());
  }));
}

}  // namespace
}  // namespace proxyproto
