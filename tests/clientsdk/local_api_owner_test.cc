// The socket client refuses a local API served by another user before it writes a frame.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include "clientsdk/client_loop_fixture.h"
#include "support/captured_stderr.h"
#include "support/run_as_user.h"
#include "support/wait_until.h"
#include "tests/sdklibrary/fake_engine.h"
#include "tests/sdklibrary/loopback.h"

namespace brevanto::client {
namespace {

using brevanto_test::CapturedStderr;
using brevanto_test::WaitUntil;

// Reads from `fd` until `done` holds for what arrived, the peer closes or 10 s pass.
template <class Done>
std::string ReadOwnerTestBytes(int fd, Done done) {
  std::string bytes;
  char buffer[4096];
  while (!done(bytes)) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

// As the other user: listens on `port`, tells `ready`, answers one handshake and returns how
// many bytes came after it (-1 when no client came).
int ServeOneHandshake(int port, int ready) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 4) != 0) return -2;
  const char byte = 1;
  if (write(ready, &byte, 1) != 1) return -2;
  struct pollfd p = {listener, POLLIN, 0};
  if (poll(&p, 1, 10000) <= 0) return -1;
  const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  const std::string request =
      ReadOwnerTestBytes(client, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + brevanto_test::FakeEngine::AcceptKey(request) +
                             "\r\nSec-WebSocket-Protocol: event-protocol\r\n\r\n";
  if (write(client, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return -2;
  const std::string after = ReadOwnerTestBytes(client, [](const std::string&) { return false; });
  close(client);
  close(listener);
  return static_cast<int>(after.size());
}

class LocalApiOwnerTest : public brevanto_test::ClientLoopFixture {};

TEST_F(LocalApiOwnerTest, AServerOfAnotherUserIsRefusedBeforeAnyFrame) {
  if (!brevanto_test::CanRunAsOtherUser()) GTEST_SKIP() << "needs root to run a listener as another user";
  CapturedStderr log(dir_.File("stderr"));
  const int port = brevanto_test::UnusedLoopbackPort();
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  auto server = std::async(std::launch::async, [&] {
    return brevanto_test::RunAsUser(brevanto_test::kUnprivilegedUid, brevanto_test::kUnprivilegedGid,
                                    [&] { return ServeOneHandshake(port, ready[1]); });
  });
  struct pollfd p = {ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1) << "the other user's server did not start";

  socket_ = MakeSocket(probe_.Real());
  socket_->startSocket(port);
  ASSERT_TRUE(WaitUntil([&] { return log.Count("is served by uid 54321") == 1; })) << log.Text();
  EXPECT_FALSE(OnLoop([&] { return socket_->isConnected(); }));
  EXPECT_EQ(daemonReady_.load(), 0);
  // The refused connection is closed; the server saw its end and nothing after the handshake.
  const std::optional<int> after_handshake = server.get();
  ASSERT_TRUE(after_handshake.has_value());
  EXPECT_EQ(*after_handshake, 0);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace brevanto::client
