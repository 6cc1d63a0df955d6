#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/socketutil.h"
#include "rtc_base/basic_packet_socket_factory.h"
#include "support/netns_harness.h"

namespace brevanto {
namespace {

TEST(EngineSocketMarkTest, StartingTheMarkInstallsTheCreationHook) {
  if (!brevanto_test::HasNetAdmin()) GTEST_SKIP() << "needs CAP_NET_ADMIN to mark sockets; skipped";
  const uint32_t previous_mark = GetEngineSocketMark();
  const rtc::SocketCreationHook previous_hook = rtc::SetSocketCreationHook(nullptr);
  rtc::SetSocketCreationHook(previous_hook);

  StartMarkingEngineSockets();
  EXPECT_EQ(GetEngineSocketMark(), kEngineSocketMark);
  const rtc::SocketCreationHook hook = rtc::SetSocketCreationHook(previous_hook);
  ASSERT_NE(hook, nullptr);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  hook(fd, AF_INET, SOCK_DGRAM);
  uint32_t mark = 0;
  socklen_t length = sizeof(mark);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &length), 0);
  EXPECT_EQ(mark, kEngineSocketMark);
  close(fd);
  SetEngineSocketMark(previous_mark);
}

}  // namespace
}  // namespace brevanto
