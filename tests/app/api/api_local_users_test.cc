// Who may use the local API: the owner of the connecting socket, found through the kernel,
// must be root, the engine's own user or a member of the permitted group.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/api/api_test_client.h"
#include "app/api/local_user_admission.h"
#include "app/api/peer_credentials.h"
#include "app/api/websocket_event_protocol.h"
#include "procinfo/sock_diag.h"
#include "rtc_base/socket_address.h"
#include "support/run_as_user.h"
#include "support/wait_until.h"

namespace brevanto {
namespace {

using brevanto_test::ApiServerHarness;
using brevanto_test::CanRunAsOtherUser;
using brevanto_test::HttpRequest;
using brevanto_test::kUnprivilegedGid;
using brevanto_test::kUnprivilegedUid;
using brevanto_test::LogCollector;
using brevanto_test::LoopbackConnection;
using brevanto_test::RunAsUser;
using brevanto_test::TestWsClient;

// The number is the value of kUnprivilegedUid written out, so the two must change together. The
// text stops after the uid, so it matches whatever reason the log line goes on to give.
constexpr char kRefusedLine[] = "Local API: refused uid 54321";
// Bounds both the wait for a connection and the time a child keeps its end open, so a failed step
// ends the test instead of hanging it.
constexpr int kPeerWaitMs = 10000;

// A socket pair over loopback TCP: a listener of the kernel's port, and the accepted end.
class LoopbackListener {
 public:
  // Binds to port 0, so the kernel picks a free port, and reads the chosen one back into bound_.
  // The address text decides the family, so IPv4 and IPv6 share this code. On failure the
  // constructor just returns and bound_ keeps its default value; the tests notice it when the
  // client cannot connect or Accept gives -1.
  explicit LoopbackListener(const char* address) {
    const rtc::SocketAddress bind_to(address, 0);
    fd_ = socket(bind_to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = static_cast<socklen_t>(bind_to.ToSockAddrStorage(&storage));
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd_, 4) != 0) return;
    // getsockname takes the length as the size of the buffer and overwrites it with the size used,
    // so it is set back from the bound address's length to the whole storage.
    length = sizeof(storage);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
    rtc::SocketAddressFromSockAddrStorage(storage, &bound_);
  }
  ~LoopbackListener() {
    if (fd_ >= 0) close(fd_);
  }
  const rtc::SocketAddress& address() const { return bound_; }
  // The next connection, or -1 when none comes in time.
  int Accept() {
    // Polling first gives the wait a limit, as accept4 on this blocking socket would wait forever
    // for a client that never comes. The caller owns the returned descriptor.
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, kPeerWaitMs) != 1) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  rtc::SocketAddress bound_;
};

// A client socket connected to `to`; -1 on failure.
int ConnectLoopbackClient(const rtc::SocketAddress& to) {
  const int fd = socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  const socklen_t length = static_cast<socklen_t>(to.ToSockAddrStorage(&storage));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    // The descriptor is closed on a failed connect, so the caller has something to close only when
    // the result is not -1.
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// The inode number that fstat gives for a socket is the one the kernel's socket diagnostics
// report, so it identifies one end of a connection. 0 stands for a failed fstat.
uint64_t SocketInode(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 ? info.st_ino : 0;
}

TEST(PeerSocketOwnerTest, FindsTheOwnerOfTheConnectingSocket) {
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(loopback);
    LoopbackListener listener(loopback);
    const int client = ConnectLoopbackClient(listener.address());
    ASSERT_GE(client, 0);
    const int accepted = listener.Accept();
    ASSERT_GE(accepted, 0);
    rtc::SockDiag diag;
    PeerSocketOwner owner;
    std::string error;
    EXPECT_TRUE(LookupPeerSocketOwner(&diag, accepted, &owner, &error)) << error;
    EXPECT_EQ(owner.uid, geteuid());
    // Both ends belong to this process and so have the same uid. Only the inode shows that the
    // lookup found the client's end and not the accepted one.
    EXPECT_EQ(owner.inode, SocketInode(client));
    close(client);
    close(accepted);
  }
}

TEST(PeerSocketOwnerTest, FindsAnotherUsersSocket) {
  if (!CanRunAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  LoopbackListener listener("127.0.0.1");
  const rtc::SocketAddress to = listener.address();
  // Written by the thread and read only after join, so it needs no lock. It stays empty if
  // RunAsUser gives no result.
  std::optional<int> child_result;
  // The child holds its connection open until this side closes it.
  std::thread child([&] {
    // RunAsUser hands back the callback's result, so it cannot return before the client is done.
    // It runs on a second thread to leave this one free to accept the connection.
    child_result = RunAsUser(kUnprivilegedUid, kUnprivilegedGid, [&to] {
      const int fd = ConnectLoopbackClient(to);
      if (fd < 0) return 1;
      struct pollfd p = {fd, POLLIN, 0};
      // Wakes when the other side closes the connection, or after kPeerWaitMs. Until then the
      // socket keeps an owner that the lookup can find.
      poll(&p, 1, kPeerWaitMs);
      close(fd);
      return 0;
    });
  });
  const int accepted = listener.Accept();
  rtc::SockDiag diag;
  PeerSocketOwner owner;
  std::string error;
  // The result is kept and not asserted here: a fatal assertion would leave the test while the
  // thread is still joinable, and destroying such a std::thread ends the process.
  const bool found = accepted >= 0 && LookupPeerSocketOwner(&diag, accepted, &owner, &error);
  // Closing comes before join because it is what wakes the child's poll; the other way round, join
  // would wait for the full timeout.
  if (accepted >= 0) close(accepted);
  child.join();
  // An empty optional does not equal 0, so this fails both when the child could not connect and
  // when it gave no result at all.
  ASSERT_EQ(child_result, 0);
  EXPECT_TRUE(found) << error;
  EXPECT_EQ(owner.uid, kUnprivilegedUid);
  EXPECT_NE(owner.inode, 0u);
}

TEST(PeerSocketOwnerTest, CannotTellIsAnError) {
  rtc::SockDiag diag;
  PeerSocketOwner owner;
  std::string error;

  // A client that closed at once: its socket belongs to no process any more, and the kernel
  // would report it as root's.
  LoopbackListener listener("127.0.0.1");
  const int client = ConnectLoopbackClient(listener.address());
  ASSERT_GE(client, 0);
  close(client);
  // The kernel completes the handshake without waiting for accept, so the connection is still in
  // the queue and can be accepted after its client has closed.
  const int accepted = listener.Accept();
  ASSERT_GE(accepted, 0);
  EXPECT_FALSE(LookupPeerSocketOwner(&diag, accepted, &owner, &error));
  EXPECT_EQ(error, "the socket at the other end is closed");
  close(accepted);

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_FALSE(LookupPeerSocketOwner(&diag, pair[0], &owner, &error));
  EXPECT_NE(error.find("not a TCP/IP connection"), std::string::npos) << error;
  close(pair[0]);
  close(pair[1]);

  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // This socket is not connected either, so the expected text also requires the type to be judged
  // before the addresses. The error string still holds the previous case's message, and the exact
  // comparison needs it replaced, not extended.
  EXPECT_FALSE(LookupPeerSocketOwner(&diag, udp, &owner, &error));
  EXPECT_EQ(error, "not a TCP connection");
  close(udp);

  // The right kind of socket, but without a peer, so there is no address at the other end to look
  // up.
  const int unconnected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(LookupPeerSocketOwner(&diag, unconnected, &owner, &error));
  EXPECT_NE(error.find("cannot read the connection's addresses"), std::string::npos) << error;
  close(unconnected);
}

TEST(LocalUserAdmissionTest, WhoIsPermitted) {
  LocalUserAdmission::Policy with_group;
  with_group.ownUid = 1000;
  with_group.group = 2000;
  with_group.groupName = "staff";
  // Each policy is a copy of the one before with one thing changed, so a different verdict for the
  // same uid comes from that change alone.
  LocalUserAdmission::Policy no_group = with_group;
  no_group.group.reset();
  LocalUserAdmission::Policy unchecked = no_group;
  unchecked.checkUsers = false;
  // The fake user database: uid 3000 is in group 2000, uid 3001 is not.
  const LocalUserAdmission::GroupMembership members = [](uint32_t uid, uint32_t gid) {
    return uid == 3000 && gid == 2000;
  };
  struct Case {
    uint32_t uid;
    const LocalUserAdmission::Policy* policy;
    bool permitted;
  };
  // Root and the engine's own uid 1000 pass with or without a group. Uid 3000 passes only through
  // the group and is refused once the group is gone, and with checkUsers off even 3001 passes.
  for (const Case& c : std::vector<Case>{{0, &with_group, true},
                                         {1000, &with_group, true},
                                         {3000, &with_group, true},
                                         {3001, &with_group, false},
                                         {0, &no_group, true},
                                         {1000, &no_group, true},
                                         {3000, &no_group, false},
                                         {3001, &unchecked, true},
                                         {65534, &unchecked, true}}) {
    EXPECT_EQ(LocalUserAdmission::UserPermitted(c.uid, *c.policy, members), c.permitted)
        << "uid " << c.uid << (c.policy == &with_group ? " with group" : c.policy == &no_group ? " no group" : "");
  }
  // The same uid and policy are permitted in the table above, so the refusal here comes from the
  // missing membership function.
  EXPECT_FALSE(LocalUserAdmission::UserPermitted(3000, with_group, nullptr)) << "no database, no members";
}

TEST(LocalUserAdmissionTest, GroupMembershipFromTheUserDatabase) {
  // Root's primary group is 0 on every system this runs on; the unprivileged uid has no
  // account, so it is a member of nothing, not even of the group of its own number.
  EXPECT_TRUE(LocalUserAdmission::IsGroupMember(0, 0));
  // Membership makes no exception for root: root is admitted by its uid in UserPermitted, not by
  // counting as a member of every group.
  EXPECT_FALSE(LocalUserAdmission::IsGroupMember(0, kUnprivilegedGid));
  EXPECT_FALSE(LocalUserAdmission::IsGroupMember(kUnprivilegedUid, kUnprivilegedGid));
}

// One handshake and one WebSocket text frame in a single send, as a client that does not
// wait for the answer would write them. The frame's mask is zero, so the text goes as is.
std::string HandshakeWithCommand(int port, const std::string& command) {
  // Host and Origin both name the loopback and the server's port, so a refusal is not due to those
  // two checks.
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::string bytes = "GET / HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Protocol: event-protocol\r\nOrigin: http://" +
                      host + "\r\n\r\n";
  // 0x81 is the final-fragment bit 0x80 plus opcode 1 for text.
  bytes += static_cast<char>(0x81);
  // 0x80 is the mask bit, which a client's frame must carry, and the low seven bits are the
  // length. The 8 characters of ["exit"] give 0x88. This short form holds at most 125 bytes, so
  // longer commands must not be passed in.
  bytes += static_cast<char>(0x80 | command.size());
  bytes.append(4, '\0');
  return bytes + command;
}

// The HTTP status of the answer to `bytes`, 0 without one.
int AnswerStatus(int port, const std::string& bytes) {
  LoopbackConnection connection;
  if (!connection.Connect(port) || !connection.SendAll(bytes)) return 0;
  std::string answer;
  // Reads until the first line is complete, since the status line may arrive in pieces. A read
  // that fails or times out counts as no answer.
  while (answer.find("\r\n") == std::string::npos) {
    if (!connection.ReadSome(&answer, brevanto_test::kWaitMs)) return 0;
  }
  int status = 0;
  // The minor version is matched but not stored, so sscanf returns 1 when the status was read:
  // "HTTP/1.1 403 Forbidden" gives 403.
  return std::sscanf(answer.c_str(), "HTTP/1.%*d %d", &status) == 1 ? status : 0;
}

// Counts the commands that reach the engine's callbacks while clients connect as various users.
// Policy, test hooks and callbacks are set through static methods and would outlast a test, so
// TearDown puts them back. It runs before the members are destroyed, so the callback that captures
// this is gone before the counter is.
class ApiLocalUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WebsocketEventProtocol::registerCallback("*", [this](Json::Value) { ++commands_; });
  }
  void TearDown() override {
    LocalUserAdmission::setPolicy(LocalUserAdmission::DefaultPolicy());
    LocalUserAdmission::setPeerLookupForTesting(nullptr);
    LocalUserAdmission::setGroupMembershipForTesting(nullptr);
    WebsocketEventProtocol::clearCallbacks();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(harness_.port()); }
  // The status of a WebSocket handshake and of an HTTP request, made as `uid`.
  std::optional<int> HandshakeAs(uint32_t uid) {
    const int port = harness_.port();
    const std::string host = Host();
    return RunAsUser(uid, uid, [port, host] { return TestWsClient().Connect(port, host, "http://" + host); });
  }
  std::optional<int> RequestAs(uint32_t uid) {
    const int port = harness_.port();
    const std::string host = Host();
    return RunAsUser(uid, uid, [port, host] { return HttpRequest(port, "/index.html", {"Host: " + host}).status; });
  }

  // Declared before the harness, so it already collects when the server starts and still does when
  // it stops.
  LogCollector log_;
  ApiServerHarness harness_;
  std::atomic<int> commands_{0};
};

TEST_F(ApiLocalUsersTest, OtherUsersGet403AndTheEngineSeesNothing) {
  if (!CanRunAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  EXPECT_EQ(HandshakeAs(kUnprivilegedUid), 403);
  EXPECT_EQ(RequestAs(kUnprivilegedUid), 403);
  // A command sent right behind the handshake is never read as one.
  const int port = harness_.port();
  EXPECT_EQ(RunAsUser(kUnprivilegedUid, kUnprivilegedGid,
                      [port] { return AnswerStatus(port, HandshakeWithCommand(port, R"(["exit"])")); }),
            403);
  // Three connections were made above: the handshake, the request and the raw bytes. Waiting for
  // the third line first keeps the exact count below from being taken too early.
  EXPECT_TRUE(log_.WaitFor(kRefusedLine, 3));
  EXPECT_EQ(log_.Count(kRefusedLine), 3) << "one line per connection";
  EXPECT_FALSE(log_.Contains("LWS_CALLBACK_ESTABLISHED")) << log_.All();
  EXPECT_EQ(commands_.load(), 0);

  // Root and the engine's own user (the test's) are served as before.
  TestWsClient client;
  ASSERT_TRUE(client.ConnectDefault(harness_.port()));
  ASSERT_TRUE(client.SendText(R"(["ping"])"));
  // The ping shows that the counter works, which gives the 0 above its meaning. Expecting exactly
  // 1 also catches an exit command that was counted late.
  EXPECT_TRUE(brevanto_test::WaitUntil([this] { return commands_.load() == 1; }));
  // Only the user check matters here. This fixture writes no index.html, so the test does not
  // expect a particular status.
  EXPECT_NE(HttpRequest(harness_.port(), "/index.html", {"Host: " + Host()}).status, 403);
}

// Turning the Host and Origin checks off (an API command can) leaves the user check on.
TEST_F(ApiLocalUsersTest, TheUserCheckDoesNotFollowApiProtection) {
  if (!CanRunAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  harness_.server().setApiProtection(false);
  EXPECT_EQ(HandshakeAs(kUnprivilegedUid), 403);
  EXPECT_EQ(RequestAs(kUnprivilegedUid), 403);
  harness_.server().setApiProtection(true);
}

TEST_F(ApiLocalUsersTest, GroupMembersAreAdmitted) {
  if (!CanRunAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  // Starting from the default policy leaves its other fields, such as the engine's own uid, as
  // they were.
  LocalUserAdmission::Policy policy = LocalUserAdmission::DefaultPolicy();
  policy.group = kUnprivilegedGid;
  policy.groupName = "api-users";
  LocalUserAdmission::setPolicy(policy);
  // The unprivileged uid has no account, so the real user database would call it a member of
  // nothing. The fake makes exactly this one uid a member.
  LocalUserAdmission::setGroupMembershipForTesting(
      [](uint32_t uid, uint32_t gid) { return uid == kUnprivilegedUid && gid == kUnprivilegedGid; });
  EXPECT_EQ(HandshakeAs(kUnprivilegedUid), 101);
  // The next uid is 54322, which the fake does not know, so it is refused and named in the log
  // line below.
  EXPECT_EQ(HandshakeAs(kUnprivilegedUid + 1), 403);
  EXPECT_TRUE(log_.WaitFor("Local API: refused uid 54322: only root and members of group \"api-users\" may use it"))
      << log_.All();
}

TEST_F(ApiLocalUsersTest, WithTheCheckOffEveryUserIsAdmittedAfterAWarning) {
  if (!CanRunAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  LocalUserAdmission::Policy policy = LocalUserAdmission::DefaultPolicy();
  policy.checkUsers = false;
  LocalUserAdmission::setPolicy(policy);
  // Checked before any client connects, so the warning has to come from setting the policy and not
  // from a connection.
  EXPECT_TRUE(log_.Contains("The local API admits every local user")) << log_.All();
  EXPECT_EQ(HandshakeAs(kUnprivilegedUid), 101);
  EXPECT_NE(RequestAs(kUnprivilegedUid), 403);
  EXPECT_FALSE(log_.Contains("refused")) << log_.All();
}

TEST_F(ApiLocalUsersTest, AFailedLookupRefusesTheConnection) {
  // The clients below run as the test's own user, who is otherwise admitted, so the 403 can only
  // come from the failed lookup. No change of user is needed, so this test also runs without root.
  LocalUserAdmission::setPeerLookupForTesting([](int, PeerSocketOwner*, std::string* error) {
    *error = "the kernel's socket table cannot be read: Operation not permitted";
    return false;
  });
  TestWsClient client;
  EXPECT_EQ(client.Connect(harness_.port(), Host(), "http://" + Host()), 403);
  EXPECT_EQ(HttpRequest(harness_.port(), "/index.html", {"Host: " + Host()}).status, 403);
  EXPECT_TRUE(log_.WaitFor("Local API: refused a connection whose user cannot be told: the kernel's socket table "
                           "cannot be read: Operation not permitted",
                           2));
  EXPECT_FALSE(log_.Contains("LWS_CALLBACK_ESTABLISHED")) << log_.All();
}

}  // namespace
}  // namespace brevanto
