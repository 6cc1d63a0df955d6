#ifndef CLIENTSDK_LINUX_TUNNEL_PROVIDER_H_
#define CLIENTSDK_LINUX_TUNNEL_PROVIDER_H_

#include <atomic>
#include <memory>
#include <string>

#include "clientsdk/tunnel_provider.h"
#include "foundation/tunnel_network_settings.h"

namespace foundation {
class PacketTunnelFlow;
class SerialQueue;
}  // namespace foundation

namespace brevanto {

// The tunnel provider on Linux: a TUN device of the calling thread's network namespace, opened
// with offloads where the kernel has them, whose packet flow reads and writes it, and whose network settings (addresses, routes, rules, DNS)
// are put in force over rtnetlink on the worker thread "tun-settings", where every completion
// runs too.
//
// Without a device (no CAP_NET_ADMIN, or the name is busy) one error line says so at the start;
// the provider then has no packet flow and every application fails with that reason.
class LinuxTunnelProvider : public TunnelProvider {
 public:
  static constexpr char kDefaultDeviceName[] = "brevanto0";

  struct Options {
    std::string deviceName = kDefaultDeviceName;
    // The DNS path; the mark, table and rule priority are the engine's.
    foundation::TunnelDns::Options dns;
  };

  explicit LinuxTunnelProvider(const Options& options);
  // Takes away what a provider with `options` left in force when its process ended without
  // clearing it (a crash, a kill): the policy rules, the routes of its table, the addresses
  // of a device that is still there and a managed resolv.conf. False, with the reason, when
  // a step failed.
  static bool RemoveLeftovers(const Options& options, std::string* error);
  // Waits for an application in progress; leaves the settings in force.
  ~LinuxTunnelProvider() override;
  LinuxTunnelProvider(const LinuxTunnelProvider&) = delete;
  LinuxTunnelProvider& operator=(const LinuxTunnelProvider&) = delete;

  void setTunnelNetworkSettings(const foundation::TunnelNetworkSettings* settings, Completion completion) override;
  std::shared_ptr<TunnelPacketFlow> packetFlow() override { return flow_; }
  bool reasserting() const override { return reasserting_.load(); }
  void setReasserting(bool reasserting) override { reasserting_.store(reasserting); }

  // Empty when the device is usable, else why it is not.
  const std::string& deviceError() const { return error_; }

 private:
  std::string error_;
  std::shared_ptr<TunnelPacketFlow> flow_;
  // Used on the worker only.
  std::unique_ptr<foundation::TunnelNetworkConfigurator> configurator_;
  std::atomic<bool> reasserting_{false};
  // Last, so that it goes first and no job outlives what it uses.
  std::unique_ptr<foundation::SerialQueue> worker_;
};

// The packet flow of a TUN device (or of a descriptor standing in for one), without the
// family word: the device is opened IFF_NO_PI, so a write is the engine's bytes alone (the
// flow adds and takes away the virtio header of an offloading device).
class LinuxPacketFlow : public TunnelPacketFlow {
 public:
  explicit LinuxPacketFlow(std::unique_ptr<foundation::PacketTunnelFlow> flow);
  ~LinuxPacketFlow() override;

  void setReadHandler(ReadHandler handler) override;
  void readPackets() override;
  int writePacket(const uint8_t* bytes, size_t length, int family) override;
  int writePackets(std::span<const foundation::FlowPacket> packets, size_t* written) override;

  foundation::PacketTunnelFlow& device() { return *flow_; }

 private:
  std::unique_ptr<foundation::PacketTunnelFlow> flow_;
};

}  // namespace brevanto

#endif  // CLIENTSDK_LINUX_TUNNEL_PROVIDER_H_
