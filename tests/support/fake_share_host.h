#ifndef TESTS_SUPPORT_FAKE_SHARE_HOST_H_
#define TESTS_SUPPORT_FAKE_SHARE_HOST_H_

// A sharing host for tests: the host side of the peer link over the framed TCP socket,
// written apart from the client so that each checks the other. It is served by the loop of
// the thread it is made on, records every packet it receives, answers as its script says
// and sends whatever a test hands it. One client connection at a time; a new one replaces
// the old.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "networksharing/connection_packet.h"
#include "rtc_base/async_packet_socket.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/thread.h"

namespace brevanto_test {

class FakeShareHost : public sigslot::has_slots<> {
 public:
  struct Script {
    // The host's identity in its USER_DATA.
    std::string uuid;
    std::string directory;
    std::string userId;
    std::string displayName = "fake share host";
    // Put in every packet the host sends; 17.2.1 by default.
    uint64_t releaseVersion = 0x110201;
    // Answer the client's USER_DATA with the host's own.
    bool sendUserData = true;
    // An AUTH_TOKEN with this token is accepted (ACCEPT); empty accepts none.
    std::string acceptToken;
    // A SECRET_KEY with this key is answered with grantToken.
    std::string secretKey;
    // Answer REQUEST_AUTH with grantToken.
    bool grantPairRequests = false;
    // The token the host gives out; once given, it is also the accepted one.
    std::string grantToken;
    bool answerHeartbeats = true;
    // Answer REQUEST_TUNNEL with TUNNEL_INFO for tunnelId at tunnelPort (0: no answer).
    uint16_t tunnelPort = 0;
    std::string tunnelId = "tunnel-1";
  };

  struct Received {
    networksharing::ConnectionMsg message;
    std::string bytes;
  };

  // Listens on `listen` (port 0 picks one); check listening() afterwards.
  FakeShareHost(rtc::Thread* thread, const rtc::SocketAddress& listen, Script script);
  ~FakeShareHost() override;
  FakeShareHost(const FakeShareHost&) = delete;
  FakeShareHost& operator=(const FakeShareHost&) = delete;

  bool listening() const { return listener_ != nullptr; }
  rtc::SocketAddress address() const;
  Script& script() { return script_; }

  // Every packet received, on every connection, in order (invalid ones as INVALID).
  const std::vector<Received>& packets() const { return packets_; }
  size_t count(networksharing::ConnectionMsg message) const;
  // The last packet of that kind; null when none came.
  const Received* last(networksharing::ConnectionMsg message) const;
  // Connections accepted so far, and whether the current one is open.
  size_t connections() const { return connections_; }
  bool connected() const;
  // The client's end of the current connection.
  rtc::SocketAddress clientAddress() const;

  // False when there is no open connection or the socket refused the packet.
  bool send(const networksharing::ConnectionPacketBuilder& packet);
  // One frame with these bytes as they are.
  bool sendFrame(const std::string& bytes);
  // A packet of `message` carrying the script's release version.
  networksharing::ConnectionPacketBuilder packet(networksharing::ConnectionMsg message) const;
  bool sendUserData();
  bool sendAccept();
  bool sendHeartbeat(uint16_t sequence);
  bool sendAuthToken(const std::string& token);
  // Stops or resumes reading the current connection (a host that stalls).
  void setReading(bool reading);
  // Closes the current connection from the host's side.
  void closeConnection();

 private:
  void OnNewConnection(rtc::AsyncListenSocket* listener, rtc::AsyncPacketSocket* socket);
  void OnReadPacket(rtc::AsyncPacketSocket* socket, const char* data, size_t size, const rtc::SocketAddress& remote,
                    const int64_t& packetTime);
  void Answer(const networksharing::ConnectionPacketReader& packet);

  rtc::Thread* const thread_;
  Script script_;
  std::unique_ptr<rtc::AsyncListenSocket> listener_;
  std::unique_ptr<rtc::AsyncPacketSocket> connection_;
  // Replaced connections wait here until the host goes, never deleted inside their events.
  std::vector<std::unique_ptr<rtc::AsyncPacketSocket>> old_connections_;
  std::vector<Received> packets_;
  size_t connections_ = 0;
};

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_FAKE_SHARE_HOST_H_
