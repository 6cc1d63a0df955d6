#ifndef APP_PACKETPATH_PORT_FORWARD_HELPER_H_
#define APP_PACKETPATH_PORT_FORWARD_HELPER_H_

#include <cstdint>
#include <vector>

namespace brevanto {

// The ports that the current server forwards to this device. On this platform the helper
// only records them; nothing outside the engine changes. Used on "main".
class PortForwardHelper {
 public:
  static std::vector<uint16_t> openPortsTcp;
  static std::vector<uint16_t> openPortsUdp;

  // Records the forwarded ports of the current server in place of the previous ones.
  static void OpenPorts(std::vector<uint16_t> tcp, std::vector<uint16_t> udp);
  // Forgets the forwarded ports.
  static void ClosePorts();
};

}  // namespace brevanto

#endif  // APP_PACKETPATH_PORT_FORWARD_HELPER_H_
