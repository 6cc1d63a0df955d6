// The tunnel over the peer's TLS WebSocket listener: the client's channel with the WebSocket
// transport forced reaches it over every link, with the certificate checked against a CA made
// for the run, and user traffic crosses in both directions.

#include <json/json.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "peer/tunnel_test_support.h"
#include "rtc_base/helpers.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace brevanto_test {
namespace {

using TunnelWebSocketNetns = TunnelNetnsTest;

constexpr char kPeerCertificateName[] = "peer.brevanto.invalid";

// The port of the peer's "listening https IP:PORT" line; 0 when there is none.
int WebSocketListenerPort(const std::string& output) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("listening https ", 0) != 0) continue;
    return std::atoi(line.substr(line.rfind(':') + 1).c_str());
  }
  return 0;
}

TEST_F(TunnelWebSocketNetns, ClientConnectsOverTlsWebSocketsOnEveryLinkAndTrafficCrossesBothWays) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  TempDir certificates;
  TestCa ca(certificates.path());
  ASSERT_TRUE(ca.ok() && ca.WriteCaBundle(certificates.path()));
  const ServerCertificate certificate = ca.IssueServerCertificate({kPeerCertificateName}, {}, "peer");
  ASSERT_TRUE(certificate.ok());

  const std::string token = rtc::CreateRandomUuid();
  StartPeer(token, {"--wss", kPeerIp, "--cert", certificate.cert_path, "--key", certificate.key_path});
  const int port = WebSocketListenerPort(TunnelFileText(dir_ + "/peer.out"));
  ASSERT_GT(port, 0) << TunnelFileText(dir_ + "/peer.out");
  StartClient(token, {"--wss-server", std::string(kPeerIp) + ":" + std::to_string(port) + "/" + kPeerCertificateName,
                      "--ca-folder", certificates.path(), "--transport-mode", "https"});
  ASSERT_EQ(WaitForUsable(2, 40000, "https"), 2) << TunnelAdminText(admin_, "list");
  EXPECT_EQ(TunnelUsableConnections(TunnelAdmin(admin_, "list"), "udp"), 0);

  CheckTrafficBothWays();
  StopAndCheckLogs({token});
}

}  // namespace
}  // namespace brevanto_test
