#include "clientsdk/linux_tunnel_provider.h"

#include "foundation/packet_tunnel_flow.h"
#include "foundation/serial_queue.h"
#include "net/socketutil.h"
#include "rtc_base/logging.h"

namespace brevanto {

LinuxPacketFlow::LinuxPacketFlow(std::unique_ptr<foundation::PacketTunnelFlow> flow) : flow_(std::move(flow)) {}
LinuxPacketFlow::~LinuxPacketFlow() = default;

void LinuxPacketFlow::setReadHandler(ReadHandler handler) { flow_->SetReadHandler(std::move(handler)); }

void LinuxPacketFlow::readPackets() { flow_->ReadPackets(); }

int LinuxPacketFlow::writePacket(const uint8_t* bytes, size_t length, int /*family*/) {
  return flow_->WritePacket(bytes, length);
}

int LinuxPacketFlow::writePackets(std::span<const foundation::FlowPacket> packets, size_t* written) {
  return flow_->WritePackets(packets, written);
}

namespace {

// The device's settings go in force with the engine's mark, table and rule priority.
foundation::TunnelNetworkConfigurator::Options ConfiguratorOptions(const LinuxTunnelProvider::Options& options) {
  foundation::TunnelNetworkConfigurator::Options configurator_options;
  configurator_options.device = options.deviceName;
  configurator_options.mark = kEngineSocketMark;
  configurator_options.table = kTunnelRouteTable;
  configurator_options.rulePriority = kTunnelRulePriority;
  configurator_options.dns = options.dns;
  return configurator_options;
}

}  // namespace

LinuxTunnelProvider::LinuxTunnelProvider(const Options& options)
    : worker_(std::make_unique<foundation::SerialQueue>("tun-settings")) {
  // With offloads the kernel's stack hands over and takes TCP runs of up to 64 KiB in one
  // read or write, which the flow splits and joins; a kernel that refuses them gets a plain
  // device.
  std::unique_ptr<foundation::PacketTunnelFlow> device =
      foundation::PacketTunnelFlow::OpenTunDevice(options.deviceName, &error_, true);
  if (device) {
    // Made on the worker, the one thread that uses it.
    std::string reason;
    worker_->sync([&] { configurator_ = foundation::TunnelNetworkConfigurator::Create(ConfiguratorOptions(options), &reason); });
    if (configurator_) {
      flow_ = std::make_shared<LinuxPacketFlow>(std::move(device));
    } else {
      error_ = reason;
    }
  }
  if (!error_.empty()) {
    error_ = "no tunnel device " + options.deviceName + ": " + error_;
    RTC_LOG(LS_ERROR) << "Running without a tunnel: " << error_;
  }
}

bool LinuxTunnelProvider::RemoveLeftovers(const Options& options, std::string* error) {
  // Making a configurator removes what an earlier run left; clearing it reports what could
  // not be removed.
  std::unique_ptr<foundation::TunnelNetworkConfigurator> configurator =
      foundation::TunnelNetworkConfigurator::Create(ConfiguratorOptions(options), error);
  return configurator && configurator->Clear(error);
}

LinuxTunnelProvider::~LinuxTunnelProvider() {
  // The worker's jobs use the configurator: the queue ends first.
  worker_.reset();
}

void LinuxTunnelProvider::setTunnelNetworkSettings(const foundation::TunnelNetworkSettings* settings,
                                                   Completion completion) {
  std::optional<foundation::TunnelNetworkSettings> copy;
  if (settings) copy = *settings;
  worker_->async([this, copy = std::move(copy), completion = std::move(completion)] {
    std::optional<std::string> failure;
    std::string reason;
    if (!configurator_) {
      failure = error_;
    } else if (!(copy ? configurator_->Apply(*copy, &reason) : configurator_->Clear(&reason))) {
      failure = reason;
    }
    if (completion) completion(failure);
  });
}

}  // namespace brevanto
