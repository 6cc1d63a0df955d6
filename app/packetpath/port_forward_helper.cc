#include "app/packetpath/port_forward_helper.h"

#include <utility>

namespace brevanto {

std::vector<uint16_t> PortForwardHelper::openPortsTcp;
std::vector<uint16_t> PortForwardHelper::openPortsUdp;

void PortForwardHelper::OpenPorts(std::vector<uint16_t> tcp, std::vector<uint16_t> udp) {
  openPortsTcp = std::move(tcp);
  openPortsUdp = std::move(udp);
}

void PortForwardHelper::ClosePorts() {
  openPortsTcp.clear();
  openPortsUdp.clear();
}

}  // namespace brevanto
