// A client peer link across a veth pair to brevanto_test_share_host in a namespace of its
// own: the link binds to its interface and local address, carries the engine's socket mark,
// presents the stored token and gets the host's tunnel.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "net/socketutil.h"
#include "networksharing/share_connection_client.h"
#include "rtc_base/thread.h"
#include "support/build_program.h"
#include "support/memory_secure_storage.h"
#include "support/netns_harness.h"
#include "support/wait_until.h"

namespace networksharing {
namespace {

constexpr char kNetnsHostUuid[] = "3c1d2e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

// The TCP sockets to the host, with their marks, as "ss" lists them in the calling thread's
// namespace.
std::string ShareLinkSocketsText() {
  std::string text;
  FILE* pipe = popen("ss -tne dst 10.233.1.2 2>&1", "r");
  if (!pipe) return text;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), pipe)) text += buffer;
  pclose(pipe);
  return text;
}

struct NetnsLinkEvents : sigslot::has_slots<> {
  void OnOpened(const ShareTunnelMessage& record) { opened.push_back(record); }
  std::vector<ShareTunnelMessage> opened;
};

TEST(ShareLinkNetnsSmokeTest, LinkOverAVethPairReachesTheHostProgramAndGetsItsTunnel) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  brevanto_test::NetnsHarness harness;
  const std::string client = harness.AddNamespace("client");
  const std::string host = harness.AddNamespace("host");
  ASSERT_FALSE(client.empty() || host.empty()) << harness.error();
  ASSERT_TRUE(harness.AddVeth(client, "sh0", host, "sh1")) << harness.error();
  ASSERT_TRUE(harness.AddAddress(client, "sh0", "10.233.1.1/24")) << harness.error();
  ASSERT_TRUE(harness.AddAddress(host, "sh1", "10.233.1.2/24")) << harness.error();
  const std::string folder = harness.AddFolder("share");
  ASSERT_FALSE(folder.empty());

  // The token goes to the host in a 0600 file, never on its command line.
  const std::string token = ShareConnection::generateNewAuthToken();
  const std::string token_file = folder + "/token";
  {
    const int fd = open(token_file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const std::string line = token + "\n";
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(fd);
  }
  const std::string log_path = folder + "/host.log";
  const pid_t pid = harness.StartProcess(
      host,
      {brevanto_test::BuildProgramPath("brevanto_test_share_host"), "--listen", "10.233.1.2:9440", "--uuid",
       kNetnsHostUuid, "--token-file", token_file, "--tunnel-port", "6001", "--max-seconds", "60"},
      log_path);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(brevanto_test::WaitForFileText(log_path, "listening 10.233.1.2:9440", std::chrono::seconds(10)))
      << brevanto_test::ReadFileText(log_path);

  const bool ran = brevanto_test::RunInNamespace(client, [&] {
    rtc::AutoThread thread;
    brevanto_test::MemorySecureStorage storage;
    storage.setSecureStorage(ShareConnection::getAuthTokenKeyFor(kNetnsHostUuid), token);
    NetworkShareData share;
    share.uuid = kNetnsHostUuid;
    share.addresses.push_back(rtc::SocketAddress("10.233.1.2", 0).ipaddr());
    share.port = 9440;
    share.localAddress = rtc::SocketAddress("10.233.1.1", 0).ipaddr();
    brevanto::NetworkData network;
    network.guid = "sh0";
    network.description = "sh0";
    network.ip = share.localAddress;
    network.prefixLength = 24;
    brevanto::SetEngineSocketMark(brevanto::kEngineSocketMark);
    NetnsLinkEvents events;
    ShareConnectionClient link(&thread, &storage, 1, share, network);
    link.SignalTunnelOpened.connect(&events, &NetnsLinkEvents::OnOpened);
    UserData self;
    self.uuid = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    link.updateLocalUserData(self);
    link.requestTunnelSocket(rtc::SocketAddress("10.233.1.1", 5000));
    for (int i = 0; i < 2000 && events.opened.empty(); ++i) thread.ProcessMessages(5);
    brevanto::SetEngineSocketMark(0);
    EXPECT_EQ(link.getPeerStatus(), ShareConnection::authenticated);
    ASSERT_EQ(events.opened.size(), 1u);
    EXPECT_EQ(events.opened[0].tunnel_address.ToString(), "10.233.1.2:6001");
    EXPECT_EQ(events.opened[0].local_interface, "sh0");
    EXPECT_EQ(events.opened[0].network.ip.ToString(), "10.233.1.1");
    // The kernel's view of the link's socket (this thread runs in the client namespace).
    EXPECT_NE(ShareLinkSocketsText().find("10.233.1.1%sh0:"), std::string::npos) << "bound to its address and interface";
    EXPECT_NE(ShareLinkSocketsText().find("fwmark:0x6276"), std::string::npos) << ShareLinkSocketsText();
    link.disconnect();
  });
  ASSERT_TRUE(ran);
  harness.StopProcess(pid);
  const std::string log = brevanto_test::ReadFileText(log_path);
  EXPECT_NE(log.find("recv USER_DATA\nrecv AUTH_TOKEN\nrecv REQUEST_TUNNEL\nrecv CAPABILITIES"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos);
}

}  // namespace
}  // namespace networksharing
