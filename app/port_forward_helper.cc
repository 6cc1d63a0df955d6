#include "app/port_forward_helper.h"

namespace brevanto {

std::vector<uint16_t> PortForwardHelper::openPortsTcp;
std::vector<uint16_t> PortForwardHelper::openPortsUdp;

void PortForwardHelper::ClosePorts() {
  openPortsTcp.clear();
  openPortsUdp.clear();
}

}  // namespace brevanto
