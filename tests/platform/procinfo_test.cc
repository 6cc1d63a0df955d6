// The socket and process readers: the kernel's socket table over loopback, and /proc, both
// the machine's and trees made here.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "procinfo/process_info.h"
#include "procinfo/sock_diag.h"
#include "rtc_base/socket_address.h"
#include "support/fake_proc.h"
#include "support/temp_dir.h"

namespace rtc {
namespace {

using brevanto_test::FakeProc;

// A socket closed at the end of the scope.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  ~Fd() { Reset(); }
  // Callable before the scope ends, so a test can give a port back halfway. Setting fd to -1 keeps
  // the destructor from closing the same number again, which by then could belong to another
  // descriptor.
  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// For a socket, fstat gives the inode that Linux also shows as "socket:[N]" under /proc/<pid>/fd.
// That number ties a kernel socket record to the process holding the socket.
uint64_t InodeOf(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return st.st_ino;
}

// Bound asks for port 0, so the kernel picks the port and getsockname is how the tests learn it.
// The port comes back in network byte order, hence ntohs.
SocketAddress Local(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length), 0);
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    return SocketAddress(text, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
  return SocketAddress(text, ntohs(in6->sin6_port));
}

// A socket of `type` bound to port 0 of `loopback`.
int Bound(int family, int type, const char* loopback) {
  const int fd = socket(family, type | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_storage storage{};
  socklen_t length = 0;
  SocketAddress(loopback, 0).ToSockAddrStorage(&storage);
  length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&storage), length), 0) << loopback;
  return fd;
}

// ASSERT_EQ returns from the enclosing function, which must therefore return void. A failure is
// recorded and leaves this helper, not the calling test.
void Connect(int fd, const SocketAddress& to) {
  sockaddr_storage storage{};
  const size_t length = to.ToSockAddrStorage(&storage);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(length)), 0);
}

TEST(SockDiagTest, FindsLoopbackSockets) {
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    const int family = std::string(loopback) == "::1" ? AF_INET6 : AF_INET;
    SCOPED_TRACE(loopback);
    Fd listener(Bound(family, SOCK_STREAM, loopback));
    ASSERT_EQ(listen(listener.fd, 4), 0);
    Fd client(Bound(family, SOCK_STREAM, loopback));
    Connect(client.fd, Local(listener.fd));
    Fd waiting(Bound(family, SOCK_STREAM, loopback));  // connected, never accepted
    Connect(waiting.fd, Local(listener.fd));
    // accept4 takes the oldest finished connection, which is the one from client because it
    // connected before waiting did.
    Fd server(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(server.fd, 0);
    Fd udp(Bound(family, SOCK_DGRAM, loopback));
    Fd connectedUdp(Bound(family, SOCK_DGRAM, loopback));
    Connect(connectedUdp.fd, Local(udp.fd));

    // The first connection is accepted in order; the second waits in the queue.
    SockDiag diag;
    SocketDiagRecord record;
    // The first address is the socket's own end and the second its peer. Over loopback both ends
    // sit in the same table, so swapping the pair, as done for server below, selects the other
    // socket.
    ASSERT_EQ(diag.FindTcp(Local(client.fd), Local(listener.fd), &record), SockDiagResult::kFound);
    EXPECT_EQ(record.inode, InodeOf(client.fd));
    EXPECT_EQ(record.uid, geteuid());
    EXPECT_EQ(record.state, TCP_ESTABLISHED);
    ASSERT_EQ(diag.FindTcp(Local(server.fd), Local(client.fd), &record), SockDiagResult::kFound);
    EXPECT_EQ(record.inode, InodeOf(server.fd));
    // Seen from the listening side, the pair names the half of waiting's connection that is still
    // in the accept queue. It must be found as a connection of its own, not answered with the
    // listener's inode.
    ASSERT_EQ(diag.FindTcp(Local(listener.fd), Local(waiting.fd), &record), SockDiagResult::kFound);
    EXPECT_EQ(record.inode, 0u) << "a connection not yet accepted has no file";
    // A listener answers for a peer it has no connection with.
    ASSERT_EQ(diag.FindTcp(Local(listener.fd), SocketAddress(loopback, 9), &record), SockDiagResult::kFound);
    EXPECT_EQ(record.inode, InodeOf(listener.fd));
    EXPECT_EQ(record.state, TCP_LISTEN);

    const SocketAddress far(loopback, 9);
    // An unconnected UDP socket takes datagrams from any peer, so it matches a remote it has never
    // heard from, and an unset remote as well.
    ASSERT_EQ(diag.FindUdp(Local(udp.fd), far, &record), SockDiagResult::kFound);
    EXPECT_EQ(record.inode, InodeOf(udp.fd));
    ASSERT_EQ(diag.FindUdp(Local(udp.fd), SocketAddress(), &record), SockDiagResult::kFound);
    EXPECT_EQ(record.inode, InodeOf(udp.fd));
    ASSERT_EQ(diag.FindUdp(Local(connectedUdp.fd), Local(udp.fd), &record), SockDiagResult::kFound);
    EXPECT_EQ(record.inode, InodeOf(connectedUdp.fd));
    // Connecting a UDP socket fixes its peer. Asked about port 9 instead of the peer's port, the
    // lookup must miss, although the local address is right.
    EXPECT_EQ(diag.FindUdp(Local(connectedUdp.fd), far, &record), SockDiagResult::kNotFound);

    // A UDP port and a TCP connection that nobody has.
    const SocketAddress unused = Local(udp.fd);
    // The address was copied first because a closed descriptor can no longer be asked for it.
    // connectedUdp is still open but on another port, so it cannot answer for this one.
    udp.Reset();
    EXPECT_EQ(diag.FindUdp(unused, far, &record), SockDiagResult::kNotFound);
    // The client's port is in use, but by a connection to a different peer, and no listener stands
    // on it to answer instead.
    EXPECT_EQ(diag.FindTcp(SocketAddress(loopback, Local(client.fd).port()), far, &record), SockDiagResult::kNotFound);
  }
}

// Unset addresses give kError, distinct from the kNotFound of a proper lookup that matches
// nothing.
TEST(SockDiagTest, RefusesAnAddresslessLookup) {
  SockDiag diag;
  SocketDiagRecord record;
  EXPECT_EQ(diag.FindTcp(SocketAddress(), SocketAddress(), &record), SockDiagResult::kError);
}

TEST(ProcessReaderTest, IdentityOfAProcess) {
  // Each entry gives the pid, command, executable link, parent pid, cgroup text and descriptor
  // links.
  FakeProc proc;
  proc.Add({1, "init", "/sbin/init", 0, "0::/init.scope\n", {}});
  proc.Add({20, "sshd", "/usr/sbin/sshd", 1, "0::/system.slice/ssh.service\n", {}});
  proc.Add({50, "kworker", "", 20, "0::/\n", {}});  // no executable: left out of the chain
  proc.Add({51, "bash", "/usr/bin/bash", 50, "0::/\n", {}});
  // A command with a space and parentheses, and an executable replaced on disk.
  proc.Add({100,
            "my (odd) tool",
            "/opt/tool/bin/tool (deleted)",
            51,
            "1:name=systemd:/system.slice/tool.service\n0::/system.slice/tool.service\n",
            {}});
  ProcessReader reader(proc.root());
  ProcessIdentity identity;
  // The walk up from 100 goes 51, 50, 20, 1. Pid 50 has no executable and is skipped without
  // ending the walk, and pid 1 is left out although it has one, which leaves bash and then sshd,
  // nearest first. The " (deleted)" that Linux appends to the link of an unlinked executable is
  // dropped.
  ASSERT_TRUE(reader.ReadIdentity(100, &identity));
  EXPECT_EQ(identity.executable, "/opt/tool/bin/tool");
  EXPECT_EQ(identity.command, "my (odd) tool");
  EXPECT_EQ(identity.service, "tool.service");
  EXPECT_EQ(identity.ancestors, (std::vector<std::string>{"/usr/bin/bash", "/usr/sbin/sshd"}));
  EXPECT_EQ(reader.ParentPid(100), 51);

  // A failed read also clears what the previous successful one left in the struct, so a caller
  // reusing it does not see pid 100's command.
  EXPECT_FALSE(reader.ReadIdentity(4242, &identity));
  EXPECT_TRUE(identity.command.empty());
}

TEST(ProcessReaderTest, AncestorChainIsBounded) {
  FakeProc proc;
  // 2 <- 3 <- ... <- 14: twelve ancestors above pid 14, the first one under pid 1.
  for (int pid = 2; pid <= 14; ++pid) {
    proc.Add({pid, "p" + std::to_string(pid), "/bin/p" + std::to_string(pid), pid - 1, "", {}});
  }
  // Two processes that name each other as parent.
  proc.Add({300, "a", "/bin/a", 301, "", {}});
  proc.Add({301, "b", "/bin/b", 300, "", {}});
  // One whose parent's entries are gone.
  proc.Add({400, "orphan", "/bin/orphan", 399, "", {}});
  ProcessReader reader(proc.root());
  ProcessIdentity identity;
  // The ancestors of 14 are 13 down to 2. The list keeps the nearest eight, p13 to p6, and drops
  // p5 to p2.
  ASSERT_TRUE(reader.ReadIdentity(14, &identity));
  EXPECT_EQ(identity.ancestors, (std::vector<std::string>{"/bin/p13", "/bin/p12", "/bin/p11", "/bin/p10", "/bin/p9",
                                                          "/bin/p8", "/bin/p7", "/bin/p6"}));
  ASSERT_TRUE(reader.ReadIdentity(3, &identity));
  EXPECT_EQ(identity.ancestors, (std::vector<std::string>{"/bin/p2"}));
  // The walk alternates 301, 300, 301 and so on. Repeats are not filtered out, so the length limit
  // is what ends it, with a full list.
  ASSERT_TRUE(reader.ReadIdentity(300, &identity));
  EXPECT_EQ(identity.ancestors.size(), ProcessReader::kMaxAncestors);
  // A missing parent ends the chain but does not fail the read, since the process's own entries
  // are there.
  ASSERT_TRUE(reader.ReadIdentity(400, &identity));
  EXPECT_TRUE(identity.ancestors.empty());
}

// The service is the first path component ending in ".service" beneath a top-level /system.slice,
// so "foo.service/worker" gives foo.service while a system.slice inside machine.slice gives
// nothing. The "0::" line wins when it names a service; otherwise the "name=systemd" line is used,
// and other controllers' lines, such as the one with wrong.service, are ignored.
TEST(ProcessReaderTest, SystemServiceFromTheCgroup) {
  struct Case {
    const char* cgroup;
    const char* service;
  };
  const std::vector<Case> cases = {
      {"0::/system.slice/ssh.service\n", "ssh.service"},
      {"0::/system.slice/system-getty.slice/getty@tty1.service\n", "getty@tty1.service"},
      {"0::/system.slice/foo.service/worker\n", "foo.service"},
      {"0::/system.slice/docker-1234.scope\n", ""},
      {"0::/system.slice/.service\n", ""},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/x.service\n", ""},
      {"0::/init.scope\n", ""},
      {"0::/\n", ""},
      {"0::/machine.slice/system.slice/x.service\n", ""},
      {"12:cpu,cpuacct:/system.slice/wrong.service\n1:name=systemd:/system.slice/cron.service\n0::/\n", "cron.service"},
      {"1:name=systemd:/system.slice/cron.service\n0::/system.slice/ssh.service\n", "ssh.service"},
      {"", ""},
      {"garbage\n", ""},
  };
  FakeProc proc;
  int pid = 10;
  for (const Case& c : cases) {
    // Every case gets its own pid, so no answer can come from an earlier case's entry.
    proc.Add({pid, "x", "/bin/x", 1, c.cgroup, {}});
    EXPECT_EQ(ProcessReader(proc.root()).SystemService(pid), c.service) << c.cgroup;
    ++pid;
  }
}

TEST(SocketOwnerTableTest, OneRescanServesEveryWaitingSocket) {
  FakeProc proc;
  // The pipe carries 333, the number looked up below as a socket, to show that the kind of link
  // counts and not just the number in brackets.
  proc.Add({10, "a", "/bin/a", 1, "", {"socket:[111]", "/dev/null", "socket:[222]", "pipe:[333]"}});
  proc.Add({11, "b", "/bin/b", 1, "", {"socket:[444]", "socket:[x1]", "socket:[]", "anon_inode:[eventfd]"}});
  // The real /proc also holds directories that are not pids. The scan must pass over them, so two
  // processes are counted below.
  std::filesystem::create_directories(proc.root() + "/self");
  std::filesystem::create_directories(proc.root() + "/sys");
  SocketOwnerTable table(proc.root());

  // The first lookup scans; the sockets that were waiting are then all known.
  EXPECT_EQ(table.FindOwner(111), 10);
  EXPECT_EQ(table.scanCount(), 1u);
  EXPECT_EQ(table.FindOwner(222), 10);
  EXPECT_EQ(table.FindOwner(444), 11);
  EXPECT_EQ(table.scanCount(), 1u);
  EXPECT_EQ(table.lastScan().processes, 2u);
  // The three are 111, 222 and 444. The device, the pipe, the eventfd and the two malformed socket
  // links do not count.
  EXPECT_EQ(table.lastScan().sockets, 3u);
  EXPECT_FALSE(table.lastScanDenied());

  // An inode nobody holds costs one rescan, then none until the next scan.
  EXPECT_EQ(table.FindOwner(333), 0);
  EXPECT_EQ(table.scanCount(), 2u);
  EXPECT_EQ(table.FindOwner(333), 0);
  EXPECT_EQ(table.scanCount(), 2u);
  // Inode 0 belongs to no file, and passing false forbids a rescan. Both lookups are answered
  // without one, so the count stays at 2.
  EXPECT_EQ(table.FindOwner(0), 0);
  EXPECT_EQ(table.FindOwner(666, false), 0);
  EXPECT_EQ(table.scanCount(), 2u);

  // A socket that appears later: a new inode rescans at once; one already found ownerless
  // waits for the next scan.
  proc.AddFd(11, 7, "socket:[555]");
  proc.AddFd(11, 8, "socket:[333]");
  EXPECT_EQ(table.FindOwner(555), 11);
  EXPECT_EQ(table.scanCount(), 3u);
  // Both descriptors were added before the scan for 555, so that scan already recorded 333 and no
  // further one is needed.
  EXPECT_EQ(table.FindOwner(333), 11);  // the rescan for 555 forgot the old verdict

  // The map outlives a process until the next scan.
  proc.Remove(10);
  EXPECT_EQ(table.FindOwner(222), 10);
  table.Rescan();
  EXPECT_EQ(table.FindOwner(222), 0);
  // The scans were for 111, 333 and 555, then the explicit Rescan, then the one set off by the
  // lookup of 222 after it had left the map: five in all.
  EXPECT_EQ(table.scanCount(), 5u);
}

// A table built without a root reads the machine's own /proc, where this process can see its own
// descriptors.
TEST(SocketOwnerTableTest, FindsThisProcessSockets) {
  Fd udp(Bound(AF_INET, SOCK_DGRAM, "127.0.0.1"));
  SocketOwnerTable table;
  EXPECT_EQ(table.FindOwner(InodeOf(udp.fd)), getpid());
  EXPECT_TRUE(table.MayFindOwnerOf(geteuid()));
  EXPECT_GE(table.lastScan().processes, 1u);
}

}  // namespace
}  // namespace rtc
