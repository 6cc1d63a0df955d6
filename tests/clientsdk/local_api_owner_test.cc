// The socket client refuses a local API served by another user before it writes a frame.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string>

#include "clientsdk/client_loop_fixture.h"
#include "support/captured_stderr.h"
#include "support/descriptor_passing.h"
#include "support/run_as_user.h"
#include "support/wait_until.h"
#include "tests/sdklibrary/fake_engine.h"
#include "tests/sdklibrary/loopback.h"

namespace brevanto::client {
namespace {

using brevanto_test::CapturedStderr;
using brevanto_test::WaitUntil;

// Reads from `fd` until `done` holds for what arrived, the peer closes or 30 s pass.
template <class Done>
std::string ReadOwnerTestBytes(int fd, Done done) {
  std::string bytes;
  char buffer[4096];
  while (!done(bytes)) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

// As the other user: listens on `port`, says so over `channel`, accepts one client and passes
// its socket back. The socket stays the other user's wherever it is used; the child keeps to
// plain system calls.
int AcceptAsOtherUser(int port, int channel) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 4) != 0) return 1;
  if (!brevanto_test::SendDescriptor(channel, -1)) return 1;
  struct pollfd p = {listener, POLLIN, 0};
  if (poll(&p, 1, 25000) != 1) return 1;
  const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  return client >= 0 && brevanto_test::SendDescriptor(channel, client) ? 0 : 1;
}

// Answers the handshake on `client` and returns how many bytes came after it.
int ServeOneHandshake(int client) {
  const std::string request =
      ReadOwnerTestBytes(client, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + brevanto_test::FakeEngine::AcceptKey(request) +
                             "\r\nSec-WebSocket-Protocol: event-protocol\r\n\r\n";
  if (write(client, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return -2;
  const std::string after = ReadOwnerTestBytes(client, [](const std::string&) { return false; });
  close(client);
  return static_cast<int>(after.size());
}

class LocalApiOwnerTest : public brevanto_test::ClientLoopFixture {};

TEST_F(LocalApiOwnerTest, AServerOfAnotherUserIsRefusedBeforeAnyFrame) {
  if (!brevanto_test::CanRunAsOtherUser()) GTEST_SKIP() << "needs root to run a listener as another user";
  CapturedStderr log(dir_.File("stderr"));
  const int port = brevanto_test::UnusedLoopbackPort();
  int channel[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, channel), 0);
  const int sender = channel[1];
  auto other_user = std::async(std::launch::async, [port, sender] {
    return brevanto_test::RunAsUser(brevanto_test::kUnprivilegedUid, brevanto_test::kUnprivilegedGid,
                                    [port, sender] { return AcceptAsOtherUser(port, sender); });
  });
  ASSERT_EQ(brevanto_test::ReceiveDescriptor(channel[0], 30000), -1) << "the other user's server did not start";

  socket_ = MakeSocket(probe_.Real());
  socket_->startSocket(port);
  const int client = brevanto_test::ReceiveDescriptor(channel[0], 30000);
  ASSERT_GE(client, 0) << "the client never reached the other user's server";
  auto server = std::async(std::launch::async, [client] { return ServeOneHandshake(client); });
  ASSERT_TRUE(WaitUntil([&] { return log.Count("is served by uid 54321") == 1; }, std::chrono::seconds(30)))
      << log.Text();
  EXPECT_FALSE(OnLoop([&] { return socket_->isConnected(); }));
  EXPECT_EQ(daemonReady_.load(), 0);
  // The refused connection is closed; the server saw its end and nothing after the handshake.
  EXPECT_EQ(server.get(), 0);
  EXPECT_EQ(other_user.get(), std::optional<int>(0));
  close(channel[0]);
  close(channel[1]);
}

}  // namespace
}  // namespace brevanto::client
