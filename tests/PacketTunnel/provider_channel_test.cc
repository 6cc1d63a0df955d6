/*
 * Runs a ProviderChannel on real Unix sockets, with the test process as host and, in most tests,
 * as its peers too. EchoChannel opens and starts a channel in a temporary folder, and the tests
 * then write frames to its socket and read back replies, closures or log lines. Where timing
 * matters, Gate holds kStart requests inside the handler, so a test can fix how many are under way
 * before it opens a further connection. A test that uses a Gate has to open it before it reads the
 * held replies. The later tests cover the peer check, the socket file, the folder's mode and the
 * default options.
 */
#include "PacketTunnel/provider_channel.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "PacketTunnel/channel_test_client.h"
#include "PacketTunnel/provider_channel_protocol.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

namespace pc = brevanto::provider_channel;
using brevanto::ChannelFrame;
using brevanto::ProviderChannel;

// An empty optional means no reply frame at all, unlike a reply with an empty payload. Kinds other
// than kMessageWithoutReply come back as kReplyData with the request's bytes unchanged.
std::optional<ChannelFrame> Echo(const ChannelFrame& request) {
  if (request.kind == pc::kMessageWithoutReply) return std::nullopt;
  return ChannelFrame{pc::kReplyData, request.payload};
}

// A channel in a fresh folder whose handler echoes a message's bytes as data, or runs the
// handler given.
struct EchoChannel {
  // Declared before the channel, so it is destroyed after it: the folder must still be there while
  // the channel closes and removes its socket.
  brevanto_test::TempDir dir;
  std::unique_ptr<ProviderChannel> channel;
  // Delegates to the constructor below. The lambda may capture these parameters by reference
  // because it runs before that constructor returns.
  explicit EchoChannel(std::optional<gid_t> group = std::nullopt, uid_t own = getuid(), mode_t socket_mode = 0600)
      : EchoChannel([&](ProviderChannel::Options& options) {
          options.socketMode = socket_mode;
          options.group = group;
          options.ownUid = own;
        }) {}
  // `tune` runs after path and ownUid are filled in, so it can override both, and before the
  // channel is built from the options, so its changes take effect.
  EchoChannel(const std::function<void(ProviderChannel::Options&)>& tune,
              ProviderChannel::Handler handler = Echo) {
    ProviderChannel::Options options;
    options.path = dir.File("provider.sock");
    options.ownUid = getuid();
    tune(options);
    channel = std::make_unique<ProviderChannel>(options);
    std::string error;
    // EXPECT and not ASSERT, since a fatal assertion contains a return statement that a
    // constructor cannot hold. A failed open is recorded and the test runs on.
    EXPECT_EQ(channel->open(&error), ProviderChannel::OpenResult::kOpened) << error;
    EXPECT_TRUE(channel->start(std::move(handler)));
  }
  std::string path() const { return dir.File("provider.sock"); }
};

// True when the host closed `fd` before it sent anything; false when it sent a byte or the
// connection stayed open for the socket's receive time-out.
bool ClosedByHost(int fd) {
  char byte;
  // A result of 0 is an orderly close. Other errors, such as ECONNRESET when the host closes with
  // bytes still unread, count as closed too; EAGAIN is the receive time-out, so the connection was
  // still open. A byte that did arrive is consumed.
  const ssize_t n = recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A handler whose requests of kind kStart wait until the gate opens; others echo. Counts the
// requests running at once.
struct Gate {
  // Guards open, running and most, which the handlers on the channel's threads share with the
  // test's thread.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int running = 0;
  // The highest value `running` ever had; it never goes down.
  int most = 0;

  // The handler keeps a pointer to this Gate, so the Gate must outlive the channel. Tests declare
  // it before the channel for that reason.
  ProviderChannel::Handler Handler() {
    return [this](const ChannelFrame& request) {
      // Echoed requests never touch the mutex or the gate, so other connections can be answered
      // while kStart requests are held.
      if (request.kind != pc::kStart) return Echo(request);
      std::unique_lock<std::mutex> lock(mutex);
      // Counts this request first and compares afterwards: two requests inside together take
      // `running` to 1 and then 2, and leave `most` at 2.
      most = std::max(most, ++running);
      changed.notify_all();
      // Waiting releases the mutex, so further requests can enter and be counted. The predicate
      // lets a request that arrives after Open() pass without waiting.
      changed.wait(lock, [this] { return open; });
      --running;
      return std::optional<ChannelFrame>(ChannelFrame{pc::kReplyDone, std::string()});
    };
  }
  // Returns true once at least `count` requests are inside the handler at the same time, or false
  // after ten seconds, so a channel that never runs them fails the test without hanging it.
  bool WaitRunning(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return running >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    // Stays true, so one call also lets through the requests that reach the handler later.
    open = true;
    changed.notify_all();
  }
};

TEST(ProviderChannelTest, RepliesComeInRequestOrderAndEmptyDataStaysData) {
  EchoChannel echo;
  const int fd = brevanto_test::ConnectToChannel(echo.path());
  ASSERT_GE(fd, 0);
  // The client sends four requests before it reads a reply. Three replies follow, because the
  // quiet message yields none: the frame after "one" must already answer the empty message.
  ASSERT_TRUE(brevanto::WriteChannelFrame(fd, pc::kMessageWithReply, "one"));
  ASSERT_TRUE(brevanto::WriteChannelFrame(fd, pc::kMessageWithoutReply, "quiet"));
  ASSERT_TRUE(brevanto::WriteChannelFrame(fd, pc::kMessageWithReply, ""));
  ASSERT_TRUE(brevanto::WriteChannelFrame(fd, pc::kMessageWithReply, std::string(1 << 20, 'z')));
  ChannelFrame reply;
  ASSERT_EQ(brevanto::ReadChannelFrame(fd, &reply), brevanto::FrameRead::kFrame);
  EXPECT_EQ(reply.payload, "one");
  ASSERT_EQ(brevanto::ReadChannelFrame(fd, &reply), brevanto::FrameRead::kFrame);
  // The kind is what tells an empty answer from a bare kReplyDone, which has an empty payload as
  // well.
  EXPECT_EQ(reply.kind, pc::kReplyData);
  EXPECT_EQ(reply.payload, "");
  ASSERT_EQ(brevanto::ReadChannelFrame(fd, &reply), brevanto::FrameRead::kFrame);
  EXPECT_EQ(reply.payload.size(), 1u << 20);
  close(fd);
}

TEST(ProviderChannelTest, BadFramesCloseTheConnectionWithALogLine) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* line;
  };
  // A frame starts with a four-byte big-endian length and a kind byte. So \x04\0\0\x01 then \x01
  // announces 67108865 bytes of kind 1, one above its cap, and \0\0\0\x21 then \x04 announces 33
  // where 32 is the limit. The explicit sizes keep the zero bytes, which would otherwise end the
  // string. "abc" is a separate literal because the hex escape before it would take those letters
  // as digits.
  const std::vector<Case> cases = {
      {"unknown kind", std::string("\0\0\0\0\x09", 5), "unknown frame kind 9"},
      {"reply kind as request", std::string("\0\0\0\0\x81", 5), "unknown frame kind 129"},
      {"truncated header", std::string("\0\0", 2), "truncated frame"},
      {"truncated payload", std::string("\0\0\0\x10\x01" "abc", 8), "truncated frame"},
      // Each kind has its own cap, checked on the length announced before anything is read.
      {"message above a log bundle", std::string("\x04\0\0\x01\x01", 5), "frame of kind 1 above 67108864 bytes"},
      {"start options above a command", std::string("\0\x10\0\x01\x03", 5), "frame of kind 3 above 1048576 bytes"},
      {"stop reason above a number", std::string("\0\0\0\x21\x04", 5), "frame of kind 4 above 32 bytes"},
      {"status above a number", std::string("\x04\0\0\0\x07", 5), "frame of kind 7 above 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    brevanto_test::LogCapture log;
    EchoChannel echo;
    const int fd = brevanto_test::ConnectToChannel(echo.path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    // Half-closing gives the host an end of stream in mid-frame; without it the host would wait
    // for the rest. The reading side stays open, so the close can still be observed. The other
    // cases fail on the header alone.
    if (std::string(c.what).rfind("truncated", 0) == 0) shutdown(fd, SHUT_WR);
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);  // closed by the host, nothing sent
    close(fd);
    echo.channel->close();
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
  }
}

// Descriptors the test process holds.
size_t OpenDescriptors() {
  size_t count = 0;
  std::error_code error;
  // The error_code overloads end the loop on a failure where the plain ones would throw. The
  // iterator's own descriptor is in the count, but equally in each call, so comparisons between
  // counts still hold.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

TEST(ProviderChannelTest, AConnectionEndsWithItsPeerAndItsDescriptorGoesAtOnce) {
  EchoChannel echo;
  // Taken with the channel already open, so its own descriptors belong to the baseline and only
  // the connections add to it.
  const size_t before = OpenDescriptors();
  std::vector<int> clients;
  for (int i = 0; i < 20; ++i) {
    const int fd = brevanto_test::ConnectToChannel(echo.path());
    ASSERT_GE(fd, 0);
    // Answered, so the channel holds the connection.
    ASSERT_EQ(brevanto_test::AskChannel(fd, pc::kMessageWithReply, "x").payload, "x");
    clients.push_back(fd);
  }
  // Both ends live in this process: 20 connections hold 20 client and 20 host descriptors, 40 in
  // all.
  EXPECT_GE(OpenDescriptors(), before + 40);
  for (int fd : clients) close(fd);
  // Nobody connects again: the channel closes its ends as the peers go.
  EXPECT_TRUE(brevanto_test::WaitUntil([&] { return OpenDescriptors() <= before; })) << OpenDescriptors();
}

TEST(ProviderChannelTest, IdleConnectionsCloseButOneWithARequestUnderWayStays) {
  Gate gate;
  // Short enough to pass within the test. The busy connection's request starts before the other
  // two connect, so a time-out that ignored running requests would close that connection first.
  EchoChannel channel([](ProviderChannel::Options& options) { options.idleTimeout = std::chrono::milliseconds(100); },
                      gate.Handler());
  const int busy = brevanto_test::ConnectToChannel(channel.path());
  ASSERT_GE(busy, 0);
  ASSERT_TRUE(brevanto::WriteChannelFrame(busy, pc::kStart, ""));
  ASSERT_TRUE(gate.WaitRunning(1));
  // A connection that never sends a request, and one whose request was answered.
  const int silent = brevanto_test::ConnectToChannel(channel.path());
  const int answered = brevanto_test::ConnectToChannel(channel.path());
  ASSERT_GE(silent, 0);
  ASSERT_GE(answered, 0);
  ASSERT_EQ(brevanto_test::AskChannel(answered, pc::kMessageWithReply, "a").payload, "a");
  // These reads block until the host closes, so when both have returned, the held request has
  // lasted beyond the 100 ms limit.
  EXPECT_TRUE(ClosedByHost(silent));
  EXPECT_TRUE(ClosedByHost(answered));
  // The request under way outlived them both; its reply still comes.
  gate.Open();
  ChannelFrame reply;
  ASSERT_EQ(brevanto::ReadChannelFrame(busy, &reply), brevanto::FrameRead::kFrame);
  EXPECT_EQ(reply.kind, pc::kReplyDone);
  for (int fd : {busy, silent, answered}) close(fd);
}

TEST(ProviderChannelTest, AtTheCapTheConnectionIdleLongestMakesRoom) {
  brevanto_test::LogCapture log;
  Gate gate;
  EchoChannel channel([](ProviderChannel::Options& options) { options.maxConnections = 3; }, gate.Handler());
  std::vector<int> idle;
  // Waiting for the answer before the next connect fixes the order: "first" has been idle longer
  // than "second".
  for (const char* text : {"first", "second"}) {
    idle.push_back(brevanto_test::ConnectToChannel(channel.path()));
    ASSERT_EQ(brevanto_test::AskChannel(idle.back(), pc::kMessageWithReply, text).payload, text);
  }
  const int busy = brevanto_test::ConnectToChannel(channel.path());
  ASSERT_TRUE(brevanto::WriteChannelFrame(busy, pc::kStart, ""));
  // The request must have reached the handler before the fourth connection comes, so that the
  // channel sees this one as busy and not as a candidate for closing.
  ASSERT_TRUE(gate.WaitRunning(1));

  // A fourth connection is served; the first, idle longest, made room for it.
  const int fourth = brevanto_test::ConnectToChannel(channel.path());
  EXPECT_EQ(brevanto_test::AskChannel(fourth, pc::kMessageWithReply, "fourth").payload, "fourth");
  EXPECT_TRUE(ClosedByHost(idle[0]));
  // Just one connection made room: the second idle one is still served.
  EXPECT_EQ(brevanto_test::AskChannel(idle[1], pc::kMessageWithReply, "still").payload, "still");
  EXPECT_TRUE(log.Contains("Provider channel: 3 connections open; closing the one idle longest to make room"))
      << log.Text();

  // With every connection's request under way, a new one is refused instead.
  ASSERT_TRUE(brevanto::WriteChannelFrame(idle[1], pc::kStart, ""));
  ASSERT_TRUE(brevanto::WriteChannelFrame(fourth, pc::kStart, ""));
  // All three must be inside the handler before the next connect. If one were still idle, the
  // channel could close that one and accept the newcomer, and the refusal below would not be
  // tested.
  ASSERT_TRUE(gate.WaitRunning(3));
  const int refused = brevanto_test::ConnectToChannel(channel.path());
  EXPECT_TRUE(ClosedByHost(refused));
  gate.Open();
  for (int fd : {idle[1], fourth, busy}) {
    ChannelFrame reply;
    EXPECT_EQ(brevanto::ReadChannelFrame(fd, &reply), brevanto::FrameRead::kFrame);
  }
  for (int fd : {idle[0], idle[1], busy, fourth, refused}) close(fd);
}

TEST(ProviderChannelTest, RequestsOfManyConnectionsRunOnABoundedPool) {
  Gate gate;
  // Ten connections against two workers: two requests are held at the gate while the other eight
  // have to wait for a worker.
  EchoChannel channel([](ProviderChannel::Options& options) { options.maxWorkers = 2; }, gate.Handler());
  std::vector<int> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(brevanto_test::ConnectToChannel(channel.path()));
    ASSERT_GE(clients.back(), 0);
    ASSERT_TRUE(brevanto::WriteChannelFrame(clients.back(), pc::kStart, ""));
  }
  ASSERT_TRUE(gate.WaitRunning(2));
  gate.Open();
  for (int fd : clients) {
    ChannelFrame reply;
    EXPECT_EQ(brevanto::ReadChannelFrame(fd, &reply), brevanto::FrameRead::kFrame);
    EXPECT_EQ(reply.kind, pc::kReplyDone);
    close(fd);
  }
  // Exactly 2 shows both sides of the limit: two requests did run together, and a third beside
  // them would have raised the mark to 3.
  EXPECT_EQ(gate.most, 2);
}

TEST(ProviderChannelTest, AHandlerThatThrowsClosesOnlyItsConnection) {
  brevanto_test::LogCapture log;
  EchoChannel channel([](ProviderChannel::Options&) {},
                      [](const ChannelFrame& request) -> std::optional<ChannelFrame> {
                        // The exception's text reappears in the log line checked at the end, so
                        // the two strings must change together.
                        if (request.payload == "throw") throw std::runtime_error("parser gave up");
                        return Echo(request);
                      });
  const int thrower = brevanto_test::ConnectToChannel(channel.path());
  ASSERT_TRUE(brevanto::WriteChannelFrame(thrower, pc::kMessageWithReply, "throw"));
  EXPECT_TRUE(ClosedByHost(thrower));
  close(thrower);
  // A new connection answered after the throw shows that neither the listener nor the workers
  // ended with it.
  const int fresh = brevanto_test::ConnectToChannel(channel.path());
  EXPECT_EQ(brevanto_test::AskChannel(fresh, pc::kMessageWithReply, "ok").payload, "ok");
  close(fresh);
  EXPECT_TRUE(log.Contains("Provider channel: a request of kind 1 failed: parser gave up; closing its connection"))
      << log.Text();
}

TEST(ProviderChannelTest, UnfinishedFramesOfAllConnectionsAreBounded) {
  brevanto_test::LogCapture log;
  EchoChannel echo;
  // Two connections each send most of the largest message and stop; the second passes the
  // budget of all connections together.
  const std::string header("\x04\0\0\0\x01", 5);
  // The header announces 67108864 bytes, exactly the cap for kind 1, so it is accepted on its own.
  // One part of 40 MiB fits the shared budget, while two make 80 MiB and pass it.
  const std::string part(40u << 20, 'p');
  const int first = brevanto_test::ConnectToChannel(echo.path());
  const int second = brevanto_test::ConnectToChannel(echo.path());
  ASSERT_TRUE(brevanto_test::SendAllBytes(first, header + part));
  // The second's bytes block once the channel stops reading them.
  std::thread sender([&] { brevanto_test::SendAllBytes(second, header + part); });
  EXPECT_TRUE(ClosedByHost(second));
  // The host's close also ends the sender's blocked write, so the join returns. It has to come
  // before `second` is closed below, as the thread still uses that descriptor.
  sender.join();
  EXPECT_TRUE(log.Contains("unfinished frames of all connections would pass")) << log.Text();
  // The first may still finish, and others are served.
  const int fresh = brevanto_test::ConnectToChannel(echo.path());
  EXPECT_EQ(brevanto_test::AskChannel(fresh, pc::kMessageWithReply, "ok").payload, "ok");
  for (int fd : {first, second, fresh}) close(fd);
}

TEST(ProviderChannelTest, PeerRulesTable) {
  constexpr gid_t kGroup = 4321;
  constexpr uid_t kOwn = 1000;
  struct Case {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    std::optional<gid_t> group;
    bool allowed;
  };
  // Root and the channel's own uid pass with or without a group. Others need the configured group
  // as their primary gid or in their list: uid 2000 with gid 100 passes with {7, 4321} and fails
  // with {7}. Without a configured group, membership of 4321 gives nothing.
  const std::vector<Case> cases = {
      {0, 0, {}, kGroup, true},           {kOwn, 100, {}, kGroup, true},
      {2000, kGroup, {}, kGroup, true},   {2000, 100, {7, kGroup}, kGroup, true},
      {2000, 100, {7}, kGroup, false},    {2000, kGroup, {kGroup}, std::nullopt, false},
      {0, 0, {}, std::nullopt, true},     {kOwn, 0, {}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProviderChannel::PeerAllowed(c.uid, c.gid, c.groups, kOwn, c.group), c.allowed) << c.uid;
  }
}

// A child that takes `uid` with `groups`, connects and reports whether it got a reply.
bool ChildGetsReply(const std::string& path, uid_t uid, const std::vector<gid_t>& groups) {
  // The child has only the forking thread, so the parent's channel answers it. It leaves through
  // _exit on each path and so never returns into the test, whose destructors would act on the
  // parent's folder.
  const pid_t child = fork();
  if (child == 0) {
    // The uid goes last, since changing groups needs the root rights that setuid gives up. The
    // primary gid 65534 is not the channel's group, so a match can come only from `groups`.
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(65534) != 0 || setuid(uid) != 0) _exit(3);
    const int fd = brevanto_test::ConnectToChannel(path);
    if (fd < 0) _exit(4);
    ChannelFrame reply;
    if (!brevanto::WriteChannelFrame(fd, pc::kMessageWithReply, "hi") ||
        brevanto::ReadChannelFrame(fd, &reply) != brevanto::FrameRead::kFrame || reply.payload != "hi") {
      _exit(5);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Any exit code but 0 reads as false, be it failed credentials (3), connect (4) or exchange (5).
  // A false result alone does not prove a refusal, which is why the caller also checks the log.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ProviderChannelTest, PeersOfOtherUsersNeedTheGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run children as other users";
  constexpr gid_t kGroup = 43210;
  constexpr uid_t kOwn = 43211;
  // Only the peer check keeps others out here: the folder and socket are open to all.
  EchoChannel echo(kGroup, kOwn, 0666);
  // Other users need search permission on the folder to reach the socket at all, and write
  // permission on the socket, given by 0666, to connect.
  ASSERT_EQ(chmod(echo.dir.path().c_str(), 0755), 0);
  brevanto_test::LogCapture log;
  EXPECT_TRUE(ChildGetsReply(echo.path(), 0, {}));
  EXPECT_TRUE(ChildGetsReply(echo.path(), kOwn, {}));
  EXPECT_TRUE(ChildGetsReply(echo.path(), 43212, {kGroup}));
  // This uid is neither root nor kOwn and lacks the group, so the peer check is what turns it
  // away.
  EXPECT_FALSE(ChildGetsReply(echo.path(), 43213, {}));
  echo.channel->close();
  EXPECT_TRUE(log.Contains("refused a connection from uid 43213 pid ")) << log.Text();
}

TEST(ProviderChannelTest, ALiveSocketRefusesASecondHostAndAStaleOneIsReplaced) {
  EchoChannel first;
  ProviderChannel::Options options;
  options.path = first.path();
  std::string error;
  ProviderChannel second(options);
  // The first channel is still open on this path, so the second must report a running host and
  // leave its socket in place.
  EXPECT_EQ(second.open(&error), ProviderChannel::OpenResult::kAnotherHostRunning);
  // Closing removes the socket file; with the file still there, the bind below would fail.
  first.channel->close();

  // A socket file left by a host that died.
  const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, options.path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Closing a bound socket does not remove its file. What stays is a path where nobody listens, as
  // after a crash.
  close(stale);
  ProviderChannel third(options);
  EXPECT_EQ(third.open(&error), ProviderChannel::OpenResult::kOpened) << error;
  third.close();

  // Something else at the path is left alone.
  ASSERT_TRUE(brevanto_test::WriteFileText(options.path, "not a socket"));
  ProviderChannel fourth(options);
  EXPECT_EQ(fourth.open(&error), ProviderChannel::OpenResult::kFailed);
  EXPECT_EQ(brevanto_test::ReadFileText(options.path), "not a socket");
}

// The folder's mode and group are set only for the channel's own folder; closing removes the
// socket, and the folder too when the channel made it.
TEST(ProviderChannelTest, FolderModeAndGroupOnlyForTheChannelsOwnFolder) {
  struct Case {
    bool exists;
    bool owns;
    mode_t expected;
  };
  // A folder the channel creates gets 0750 even with ownsFolder false. An existing folder gets it
  // only with ownsFolder true; otherwise it keeps its 0755.
  for (const Case& c : std::vector<Case>{{false, false, 0750}, {true, true, 0750}, {true, false, 0755}}) {
    brevanto_test::TempDir dir;
    const std::string folder = dir.File("run");
    if (c.exists) {
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    }
    // mkdir's mode is cut by the umask, so 0755 is set outright here. When the folder does not
    // exist the call fails, and that is ignored.
    chmod(folder.c_str(), 0755);
    ProviderChannel::Options options;
    options.path = folder + "/provider.sock";
    options.folderMode = 0750;
    options.ownsFolder = c.owns;
    // The process's own group, so that handing the folder and socket to it needs no root rights.
    options.group = getgid();
    ProviderChannel channel(options);
    std::string error;
    ASSERT_EQ(channel.open(&error), ProviderChannel::OpenResult::kOpened) << error;
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.exists ? c.expected : 0750u) << c.exists << c.owns;
    ASSERT_EQ(stat(options.path.c_str(), &st), 0);
    // socketMode was left alone, so this is its default: setting a group does not by itself open
    // the socket to that group.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    channel.close();
    EXPECT_NE(lstat(options.path.c_str(), &st), 0);
    EXPECT_EQ(lstat(folder.c_str(), &st) == 0, c.exists) << c.exists << c.owns;
    // Clears away a folder that existed beforehand; the call fails without effect when the channel
    // has already removed it.
    rmdir(folder.c_str());
  }
}

TEST(ProviderChannelTest, DefaultLocations) {
  // The first argument selects the system location, and the runtime folder is then ignored. Its
  // modes admit a group (0750, 0660), while the per-user ones admit the owner alone (0700, 0600).
  const ProviderChannel::Options root = ProviderChannel::DefaultOptions(true, "/run/user/1000");
  EXPECT_EQ(root.path, "/run/brevanto/provider.sock");
  EXPECT_EQ(root.folderMode, 0750u);
  EXPECT_EQ(root.socketMode, 0660u);
  const ProviderChannel::Options user = ProviderChannel::DefaultOptions(false, "/run/user/1000");
  EXPECT_EQ(user.path, "/run/user/1000/brevanto/provider.sock");
  EXPECT_EQ(user.folderMode, 0700u);
  EXPECT_EQ(user.socketMode, 0600u);
}

}  // namespace
