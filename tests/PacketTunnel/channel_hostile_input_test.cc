// The provider channel of the real tunnel host against peers that mean harm: deeply nested
// JSON, lengths announced and never sent, crowds of idle connections, a host out of
// descriptors or of threads. The host must stay up and answer a fresh status request. The
// memory and thread figures are printed for the record, not asserted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PacketTunnel/channel_test_client.h"
#include "PacketTunnel/provider_channel.h"
#include "PacketTunnel/provider_channel_protocol.h"
#include "daemon/host_process.h"
#include "support/json_text.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

namespace pc = brevanto::provider_channel;
using brevanto::ChannelFrame;
using brevanto_test::HostProcess;
using brevanto_test::kStartTimeout;
using brevanto_test::kStopTimeout;

std::string HostileNesting(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A line of /proc/<pid>/status as a number ("Threads:", "VmRSS:").
int64_t ProcStatusNumber(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  }
  return -1;
}

size_t HostDescriptors(pid_t pid) {
  size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// Descriptors of the host that are sockets at `path`: the listening socket and the
// connections it accepted (the engine opens and closes others of its own meanwhile).
size_t HostSocketsAt(pid_t pid, const std::string& path) {
  std::set<std::string> inodes;
  std::ifstream unix_sockets("/proc/net/unix");
  for (std::string line; std::getline(unix_sockets, line);) {
    std::istringstream fields(line);
    std::string field;
    std::vector<std::string> all;
    while (fields >> field) all.push_back(field);
    if (all.size() == 8 && all[7] == path) inodes.insert("socket:[" + all[6] + "]");
  }
  size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code unreadable;
    count += inodes.count(std::filesystem::read_symlink(it->path(), unreadable).string());
  }
  return count;
}

// Connects without waiting for the host to accept; -1 when the listening queue is full.
int ConnectWithoutWaiting(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

class ChannelHostileInputTest : public ::testing::Test {
 protected:
  void Start() {
    HostProcess::Options options;
    options.args = {"--api-port",     std::to_string(port_), "--data-dir", data_.path(), "--log-dir", logs_.path(),
                    "--resource-dir", resources_.path(),     "--no-startup-connect"};
    // The sanitizer's quarantine keeps freed memory mapped for a while; a small one shows
    // what the host really holds.
    const char* inherited = getenv("ASAN_OPTIONS");
    options.environment = {std::string("ASAN_OPTIONS=") + (inherited ? std::string(inherited) + ":" : "") +
                           "quarantine_size_mb=1:thread_local_quarantine_size_kb=64:"
                           "allocator_release_to_os_interval_ms=100"};
    host_ = std::make_unique<HostProcess>(options);
    ASSERT_TRUE(host_->WaitForLine("daemonReady", kStartTimeout)) << host_->Stderr();
    ASSERT_TRUE(FreshStatusAnswered());
    rss_before_ = host_->ResidentKiB();
    threads_before_ = ProcStatusNumber(host_->pid(), "Threads:");
  }

  // A new connection gets the host's status.
  bool FreshStatusAnswered() {
    const int fd = brevanto_test::ConnectToChannel(host_->SocketPath());
    if (fd < 0) return false;
    const ChannelFrame reply = brevanto_test::AskChannel(fd, pc::kStatus, "");
    close(fd);
    return reply.kind == pc::kReplyData && brevanto_test::ParseJson(reply.payload)["status"].isInt();
  }

  // Prints the host's resident memory and threads against the start, for the record.
  void PrintFigures(const char* what) {
    std::printf("[ figures  ] %s: resident %lld KiB (start %lld, peak %lld), threads %lld (start %lld)\n", what,
                static_cast<long long>(host_->ResidentKiB()), static_cast<long long>(rss_before_),
                static_cast<long long>(host_->PeakResidentKiB()),
                static_cast<long long>(ProcStatusNumber(host_->pid(), "Threads:")),
                static_cast<long long>(threads_before_));
  }

  // The end of the host's log, for a failure message.
  std::string LogTail() const {
    const std::string log = host_->Stderr();
    return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }

  void StopHost() {
    const int fd = brevanto_test::ConnectToChannel(host_->SocketPath());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(brevanto_test::AskChannel(fd, pc::kStop, "1").kind, pc::kReplyDone);
    close(fd);
    const int status = host_->WaitExit(kStopTimeout);
    EXPECT_EQ(status, 0) << LogTail();
  }

  brevanto_test::TempDir data_;
  brevanto_test::TempDir logs_;
  brevanto_test::TempDir resources_;
  const int port_ = brevanto_test::FreeLoopbackPort();
  std::unique_ptr<HostProcess> host_;
  int64_t rss_before_ = 0;
  int64_t threads_before_ = 0;
};

TEST_F(ChannelHostileInputTest, DeeplyNestedMessagesAreRefusedAndTheHostAnswers) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string values = "[";
  while (values.size() < (60u << 20)) values += "1,";
  values += "1]";
  ASSERT_TRUE(host_->ResetPeakResident());
  for (const std::string& message : {HostileNesting(1001), HostileNesting(100000), values}) {
    SCOPED_TRACE(message.size());
    const int fd = brevanto_test::ConnectToChannel(host_->SocketPath());
    ASSERT_GE(fd, 0);
    const ChannelFrame reply = brevanto_test::AskChannel(fd, pc::kMessageWithReply, message);
    EXPECT_EQ(reply.kind, pc::kReplyData);
    EXPECT_EQ(reply.payload, "");
    // Without a reply it goes the same way, quietly.
    ASSERT_TRUE(brevanto::WriteChannelFrame(fd, pc::kMessageWithoutReply, message));
    close(fd);
    EXPECT_TRUE(FreshStatusAnswered()) << host_->Stderr().substr(0, 4000);
  }
  EXPECT_TRUE(host_->Running());
  PrintFigures("nested and 60 MiB messages");
  // Those without a reply may still be on their way.
  EXPECT_TRUE(brevanto_test::WaitUntil([&] {
    const std::string log = host_->Stderr();
    return Occurrences(log, "Provider channel: refused a message of 2002 bytes: nesting deeper than 64") == 2 &&
           Occurrences(log, "bytes: longer than 1048576 bytes and no log bundle") == 2;
  })) << host_->Stderr().substr(0, 4000);

  // Start options as deep: the host ends as after any start it refuses, not by an abort.
  const int fd = brevanto_test::ConnectToChannel(host_->SocketPath());
  ASSERT_GE(fd, 0);
  const ChannelFrame reply = brevanto_test::AskChannel(fd, pc::kStart, HostileNesting(1001));
  EXPECT_EQ(reply.kind, pc::kReplyError);
  EXPECT_EQ(brevanto_test::ParseJson(reply.payload)["code"].asInt(), 3);
  close(fd);
  EXPECT_EQ(host_->WaitExit(kStopTimeout), 0) << host_->Stderr().substr(0, 4000);
}

TEST_F(ChannelHostileInputTest, LengthsAnnouncedAndNeverSentTakeNoMemory) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(host_->ResetPeakResident());
  std::vector<int> senders;
  // Four messages that announce the largest length a message may have, and stop.
  for (int i = 0; i < 4; ++i) {
    senders.push_back(brevanto_test::ConnectToChannel(host_->SocketPath()));
    ASSERT_GE(senders.back(), 0);
    ASSERT_TRUE(brevanto_test::SendAllBytes(senders.back(), std::string("\x04\0\0\0\x01", 5)));
  }
  // Start options and a status that announce more than their kind takes are closed at once.
  for (const std::string& header : {std::string("\x04\0\0\0\x03", 5), std::string("\x04\0\0\0\x07", 5)}) {
    const int fd = brevanto_test::ConnectToChannel(host_->SocketPath());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(brevanto_test::SendAllBytes(fd, header));
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    close(fd);
  }
  EXPECT_TRUE(FreshStatusAnswered());
  EXPECT_TRUE(host_->Running());
  PrintFigures("four 64 MiB lengths announced");
  for (int fd : senders) close(fd);
  ASSERT_NO_FATAL_FAILURE(StopHost());
}

TEST_F(ChannelHostileInputTest, ThousandsOfIdleConnectionsHoldNeitherThreadsNorDescriptors) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const size_t descriptors_before = HostDescriptors(host_->pid());
  const std::string path = host_->SocketPath();
  ASSERT_EQ(HostSocketsAt(host_->pid(), path), 1u);  // the listening socket
  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    const int fd = brevanto_test::ConnectToChannel(host_->SocketPath());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  EXPECT_TRUE(FreshStatusAnswered());
  EXPECT_TRUE(host_->Running());
  PrintFigures("2,000 idle connections");
  std::printf("[ figures  ] descriptors: %zu with 2,000 idle connections, %zu before\n", HostDescriptors(host_->pid()),
              descriptors_before);
  EXPECT_LE(HostSocketsAt(host_->pid(), path), 1 + brevanto::ProviderChannel::kMaxConnections);
  for (int fd : idle) close(fd);
  // The host closes its ends as the peers go, without waiting for another connection.
  EXPECT_TRUE(brevanto_test::WaitUntil([&] { return HostSocketsAt(host_->pid(), path) == 1; }))
      << HostSocketsAt(host_->pid(), path) << " sockets of the channel";
  EXPECT_TRUE(FreshStatusAnswered());
  ASSERT_NO_FATAL_FAILURE(StopHost());
}

TEST_F(ChannelHostileInputTest, AHostOutOfDescriptorsBacksOffAndServesAgainOnceSomeAreFree) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The engine's own start-up also needs descriptors; the channel is what is tried here.
  ASSERT_TRUE(brevanto_test::WaitUntil(
      [&] { return host_->Stderr().find("\"requestType\":\"featureflags\"") != std::string::npos; }, kStartTimeout,
      std::chrono::milliseconds(50)))
      << LogTail();
  rlimit original;
  ASSERT_EQ(prlimit(host_->pid(), RLIMIT_NOFILE, nullptr, &original), 0);
  // Room for two more descriptors, then a crowd.
  const rlimit tight = {HostDescriptors(host_->pid()) + 2, original.rlim_max};
  ASSERT_EQ(prlimit(host_->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<int> crowd;
  for (int i = 0; i < 10; ++i) {
    const int fd = ConnectWithoutWaiting(host_->SocketPath());
    if (fd >= 0) crowd.push_back(fd);
  }
  const std::string line = "Provider channel cannot accept connections: Too many open files; retrying every 250 ms";
  EXPECT_TRUE(brevanto_test::WaitUntil([&] { return host_->Stderr().find(line) != std::string::npos; }))
      << host_->Stderr().substr(0, 4000);
  ASSERT_EQ(prlimit(host_->pid(), RLIMIT_NOFILE, &original, nullptr), 0);
  for (int fd : crowd) close(fd);
  EXPECT_TRUE(FreshStatusAnswered()) << LogTail();
  EXPECT_TRUE(host_->Running());
  // Once per period, not once per try.
  EXPECT_LE(Occurrences(host_->Stderr(), "Provider channel cannot accept connections"), 2u);
  ASSERT_NO_FATAL_FAILURE(StopHost());
}

// A pids controller of cgroup v1 that the test made, holding the host; removed at the end.
class PidsGroup {
 public:
  explicit PidsGroup(pid_t pid) {
    const std::string root = "/sys/fs/cgroup/pids";
    path_ = root + "/brevanto-test-" + std::to_string(getpid()) + "-" + std::to_string(pid);
    if (mkdir(path_.c_str(), 0755) != 0) {
      path_.clear();
      return;
    }
    if (!Write("cgroup.procs", std::to_string(pid))) Remove();
  }
  ~PidsGroup() { Remove(); }
  bool ok() const { return !path_.empty(); }
  int64_t current() const {
    std::ifstream in(path_ + "/pids.current");
    int64_t value = -1;
    in >> value;
    return value;
  }
  bool Write(const std::string& file, const std::string& value) {
    std::ofstream out(path_ + "/" + file);
    out << value;
    out.flush();
    return out.good();
  }

 private:
  void Remove() {
    if (path_.empty()) return;
    // The host goes back to the root group first; a group with members cannot be removed.
    std::ifstream procs(path_ + "/cgroup.procs");
    for (std::string pid; std::getline(procs, pid);) {
      std::ofstream("/sys/fs/cgroup/pids/cgroup.procs") << pid;
    }
    rmdir(path_.c_str());
    path_.clear();
  }
  std::string path_;
};

TEST_F(ChannelHostileInputTest, AThreadThatCannotStartEndsNeitherTheHostNorTheChannel) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A host that has answered once has a request thread; this one must start the next.
  std::vector<int> waiting;
  PidsGroup group(host_->pid());
  if (!group.ok()) GTEST_SKIP() << "no writable pids cgroup (/sys/fs/cgroup/pids) to hold the host in";
  ASSERT_TRUE(group.Write("pids.max", std::to_string(group.current())));
  // Long polls hold the request thread there is; each further request needs a thread. Fewer
  // connections than the channel serves at once, so that none makes room for another.
  static_assert(brevanto::ProviderChannel::kMaxConnections > 20);
  for (int i = 0; i < 20; ++i) {
    const int fd = brevanto_test::ConnectToChannel(host_->SocketPath());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(brevanto::WriteChannelFrame(fd, pc::kStatus, i < 2 ? "3" : ""));
    waiting.push_back(fd);
  }
  EXPECT_TRUE(brevanto_test::WaitUntil([&] {
    return host_->Stderr().find("Provider channel: cannot start a request thread") != std::string::npos;
  })) << host_->Stderr().substr(0, 4000);
  EXPECT_TRUE(host_->Running());
  ASSERT_TRUE(group.Write("pids.max", "max"));
  // Every request is answered once threads can start again.
  for (size_t i = 2; i < waiting.size(); ++i) {
    ChannelFrame reply;
    EXPECT_EQ(brevanto::ReadChannelFrame(waiting[i], &reply), brevanto::FrameRead::kFrame) << i;
  }
  for (int fd : waiting) close(fd);
  EXPECT_TRUE(FreshStatusAnswered());
  PrintFigures("20 requests under a pids limit");
  ASSERT_NO_FATAL_FAILURE(StopHost());
}

}  // namespace
