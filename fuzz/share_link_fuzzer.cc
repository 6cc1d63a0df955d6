// Frames from a sharing host, straight into the receive path of a client peer link that is
// connected over loopback; then a minute of the link's timers. The first byte picks the
// link's standing: a stored token, a gateway probe, a host met there before, already accepted.
// The rest is a sequence of frames, each a big-endian 16-bit length and that many bytes.

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "networksharing/connection_packet.h"
#include "networksharing/share_connection_client.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "tests/support/memory_secure_storage.h"

namespace {

using networksharing::ConnectionMsg;
using networksharing::ConnectionPacketBuilder;
using networksharing::ShareConnection;
using networksharing::ShareConnectionClient;

constexpr char kHostUuid[] = "0b9e3c52-6f1d-4a7e-9c3b-2d8f0e1a4b6c";

class FuzzLink : public ShareConnectionClient {
 public:
  using ShareConnectionClient::ShareConnectionClient;
  void Receive(const char* data, size_t size) {
    const int64_t packetTime = -1;
    rtc::AsyncPacketSocket* link = socket();
    if (link) OnReadPacket(link, data, size, link->GetRemoteAddress(), packetTime);
  }
};

// The loop, the clock and a loopback listener that live for the whole run.
struct World {
  World() {
    listener.reset(thread.socketserver()->CreateSocket(AF_INET, SOCK_STREAM));
    listener->Bind(rtc::SocketAddress("127.0.0.1", 0));
    listener->Listen(16);
    share.uuid = kHostUuid;
    share.addresses.push_back(listener->GetLocalAddress().ipaddr());
    share.port = listener->GetLocalAddress().port();
    rtc::IPFromString("127.0.0.1", &network.ip);
    network.prefixLength = 8;
    network.guid = "loopback";
  }

  // A new link, connected and holding the accepted end; null when loopback failed.
  std::unique_ptr<FuzzLink> Connect(uint8_t standing) {
    networksharing::NetworkShareData linkShare = share;
    const bool gateway = standing & 2;
    const bool metBefore = standing & 4;
    if (gateway) linkShare.uuid.clear();
    ShareConnectionClient::KnownHostCheck check = [metBefore](const std::string&, const rtc::IPAddress&) {
      return metBefore;
    };
    auto link = std::make_unique<FuzzLink>(&thread, &storage, 1, linkShare, network, check);
    networksharing::UserData self;
    self.uuid = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    link->updateLocalUserData(self);
    link->enableHeartbeats(standing & 16);
    link->requestTunnelSocket(rtc::SocketAddress("127.0.0.1", 5000));
    for (int i = 0; i < 2000 && !(accepted && link->isConnected()); ++i) {
      if (!accepted) accepted.reset(listener->Accept(nullptr));
      thread.ProcessMessages(1);
    }
    if (!accepted || !link->isConnected()) return nullptr;
    return link;
  }

  rtc::ScopedFakeClock clock;
  rtc::AutoThread thread;
  brevanto_test::MemorySecureStorage storage;
  std::unique_ptr<rtc::Socket> listener;
  std::unique_ptr<rtc::Socket> accepted;
  networksharing::NetworkShareData share;
  brevanto::NetworkData network;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  if (size == 0) return 0;
  const uint8_t standing = data[0];
  world->storage.records.clear();
  if (standing & 1) world->storage.setSecureStorage(ShareConnection::getAuthTokenKeyFor(kHostUuid), "stored-token");
  std::unique_ptr<FuzzLink> link = world->Connect(standing);
  if (!link) return 0;
  if (standing & 8) {
    const ConnectionPacketBuilder accept(ConnectionMsg::ACCEPT);
    link->Receive(accept.getPacket(), accept.getTotalLength());
  }
  size_t at = 1;
  while (at + 2 <= size) {
    const size_t length = std::min<size_t>((data[at] << 8) | data[at + 1], size - at - 2);
    at += 2;
    link->Receive(reinterpret_cast<const char*>(data + at), length);
    at += length;
  }
  world->clock.AdvanceTimeMillis(60000);
  world->thread.ProcessMessages(0);
  link.reset();
  world->accepted.reset();
  // Sockets the link set aside are deleted by tasks on the loop.
  world->thread.ProcessMessages(0);
  return 0;
}
