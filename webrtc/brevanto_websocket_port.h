#ifndef WEBRTC_BREVANTO_WEBSOCKET_PORT_H_
#define WEBRTC_BREVANTO_WEBSOCKET_PORT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "net/websocket/ws_port.h"
#include "rtc_base/ip_address.h"

namespace brevanto {

class BrevantoConnection;
class BrevantoPort;

// The WebSocket sibling of a network's BrevantoPort: turns "https" server candidates into
// tunnel connections owned by that port. Lives on the network thread.
class BrevantoWebsocketPort : public WSPort {
 public:
  // `factory` makes the WebSocket client sockets; `ip` is not used.
  BrevantoWebsocketPort(rtc::Thread* thread, WebSocketFactory* factory, const rtc::Network* network,
                        const rtc::IPAddress& ip, uint16_t min_port, uint16_t max_port, const std::string& username,
                        const std::string& password, bool allow_listen);
  ~BrevantoWebsocketPort() override;

  // Empty when the port refuses the candidate or no connection id is left.
  std::shared_ptr<BrevantoConnection> CreateBrevantoConnection(std::shared_ptr<BrevantoPort> owner,
                                                               const cricket::Candidate& candidate,
                                                               CandidateOrigin origin);
};

}  // namespace brevanto

#endif  // WEBRTC_BREVANTO_WEBSOCKET_PORT_H_
