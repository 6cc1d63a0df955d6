#ifndef CLIENTSDK_TUNNEL_PROVIDER_H_
#define CLIENTSDK_TUNNEL_PROVIDER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace foundation {
struct FlowPacket;
struct TunnelNetworkSettings;
}  // namespace foundation

namespace brevanto {

// The packet flow of a tunnel provider, as the packet-flow processor uses it. Reads are armed
// one at a time: readPackets() arms one read, whose batch goes to the read handler on the
// flow's own thread. A write takes the bytes before it returns.
class TunnelPacketFlow {
 public:
  using ReadHandler = std::function<void(std::span<const foundation::FlowPacket> packets)>;

  // The protocol families written with each packet.
  static constexpr int kFamilyIPv4 = 2;
  static constexpr int kFamilyIPv6 = 30;

  virtual ~TunnelPacketFlow() = default;
  // Set once, before the first readPackets.
  virtual void setReadHandler(ReadHandler handler) = 0;
  virtual void readPackets() = 0;
  // 0, or the errno of the failed write (EAGAIN: the flow cannot take it now).
  virtual int writePacket(const uint8_t* bytes, size_t length, int family) = 0;
  // Several packets in order (empty ones are skipped); 0, or the errno of the first that
  // failed, with `written` set to the packets before it. By default one writePacket each.
  virtual int writePackets(std::span<const foundation::FlowPacket> packets, size_t* written);
};

// What the engine host needs of the system's tunnel provider: putting network settings in
// force (or taking them away), its packet flow and its reasserting flag.
class TunnelProvider {
 public:
  // nullopt on success, else the reason.
  using Completion = std::function<void(const std::optional<std::string>& error)>;

  virtual ~TunnelProvider() = default;
  // Null settings take the tunnel's settings away. Returns at once; the completion runs
  // later on a thread of the provider.
  virtual void setTunnelNetworkSettings(const foundation::TunnelNetworkSettings* settings,
                                        Completion completion) = 0;
  // The flow packets are read from and written to; null when the provider has none. The
  // same flow for the life of the provider.
  virtual std::shared_ptr<TunnelPacketFlow> packetFlow() = 0;
  virtual bool reasserting() const = 0;
  virtual void setReasserting(bool reasserting) = 0;
};

}  // namespace brevanto

#endif  // CLIENTSDK_TUNNEL_PROVIDER_H_
