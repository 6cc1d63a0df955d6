#include "PacketTunnel/provider_channel.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "PacketTunnel/provider_channel_protocol.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace pc = brevanto::provider_channel;
using brevanto::ChannelFrame;
using brevanto::ProviderChannel;

int ConnectTo(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  timeval timeout = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return fd;
}

// A channel in a fresh folder whose handler echoes a message's bytes as data.
struct EchoChannel {
  brevanto_test::TempDir dir;
  std::unique_ptr<ProviderChannel> channel;
  explicit EchoChannel(std::optional<gid_t> group = std::nullopt, uid_t own = getuid(), mode_t socket_mode = 0600) {
    ProviderChannel::Options options;
    options.path = dir.File("provider.sock");
    options.socketMode = socket_mode;
    options.group = group;
    options.ownUid = own;
    channel = std::make_unique<ProviderChannel>(options);
    std::string error;
    EXPECT_EQ(channel->open(&error), ProviderChannel::OpenResult::kOpened) << error;
    channel->start([](const ChannelFrame& request) -> std::optional<ChannelFrame> {
      if (request.kind == pc::kMessageWithoutReply) return std::nullopt;
      return ChannelFrame{pc::kReplyData, request.payload};
    });
  }
  std::string path() const { return dir.File("provider.sock"); }
};

TEST(ProviderChannelTest, RepliesComeInRequestOrderAndEmptyDataStaysData) {
  EchoChannel echo;
  const int fd = ConnectTo(echo.path());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(brevanto::WriteChannelFrame(fd, pc::kMessageWithReply, "one"));
  ASSERT_TRUE(brevanto::WriteChannelFrame(fd, pc::kMessageWithoutReply, "quiet"));
  ASSERT_TRUE(brevanto::WriteChannelFrame(fd, pc::kMessageWithReply, ""));
  ASSERT_TRUE(brevanto::WriteChannelFrame(fd, pc::kMessageWithReply, std::string(1 << 20, 'z')));
  ChannelFrame reply;
  ASSERT_EQ(brevanto::ReadChannelFrame(fd, &reply), brevanto::FrameRead::kFrame);
  EXPECT_EQ(reply.payload, "one");
  ASSERT_EQ(brevanto::ReadChannelFrame(fd, &reply), brevanto::FrameRead::kFrame);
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
  const std::vector<Case> cases = {
      {"unknown kind", std::string("\0\0\0\0\x09", 5), "unknown frame kind 9"},
      {"reply kind as request", std::string("\0\0\0\0\x81", 5), "unknown frame kind 129"},
      {"truncated header", std::string("\0\0", 2), "truncated frame"},
      {"truncated payload", std::string("\0\0\0\x10\x01" "abc", 8), "truncated frame"},
      {"oversized", std::string("\x04\0\0\x01\x01", 5), "frame above 67108864 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    brevanto_test::LogCapture log;
    EchoChannel echo;
    const int fd = ConnectTo(echo.path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    if (std::string(c.what).rfind("truncated", 0) == 0) shutdown(fd, SHUT_WR);
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);  // closed by the host, nothing sent
    close(fd);
    echo.channel->close();
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
  }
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
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(65534) != 0 || setuid(uid) != 0) _exit(3);
    const int fd = ConnectTo(path);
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
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ProviderChannelTest, PeersOfOtherUsersNeedTheGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run children as other users";
  constexpr gid_t kGroup = 43210;
  constexpr uid_t kOwn = 43211;
  // Only the peer check keeps others out here: the folder and socket are open to all.
  EchoChannel echo(kGroup, kOwn, 0666);
  ASSERT_EQ(chmod(echo.dir.path().c_str(), 0755), 0);
  brevanto_test::LogCapture log;
  EXPECT_TRUE(ChildGetsReply(echo.path(), 0, {}));
  EXPECT_TRUE(ChildGetsReply(echo.path(), kOwn, {}));
  EXPECT_TRUE(ChildGetsReply(echo.path(), 43212, {kGroup}));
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
  EXPECT_EQ(second.open(&error), ProviderChannel::OpenResult::kAnotherHostRunning);
  first.channel->close();

  // A socket file left by a host that died.
  const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, options.path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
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
  for (const Case& c : std::vector<Case>{{false, false, 0750}, {true, true, 0750}, {true, false, 0755}}) {
    brevanto_test::TempDir dir;
    const std::string folder = dir.File("run");
    if (c.exists) {
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    }
    chmod(folder.c_str(), 0755);
    ProviderChannel::Options options;
    options.path = folder + "/provider.sock";
    options.folderMode = 0750;
    options.ownsFolder = c.owns;
    options.group = getgid();
    ProviderChannel channel(options);
    std::string error;
    ASSERT_EQ(channel.open(&error), ProviderChannel::OpenResult::kOpened) << error;
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.exists ? c.expected : 0750u) << c.exists << c.owns;
    ASSERT_EQ(stat(options.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    channel.close();
    EXPECT_NE(lstat(options.path.c_str(), &st), 0);
    EXPECT_EQ(lstat(folder.c_str(), &st) == 0, c.exists) << c.exists << c.owns;
    rmdir(folder.c_str());
  }
}

TEST(ProviderChannelTest, DefaultLocations) {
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
