/*
 * Makes connections in two steps: the WebSocket base port creates a raw one for the candidate,
 * then a wrapper ties it to the BrevantoPort passed in as owner.
 */
#include "webrtc/brevanto_websocket_port.h"

#include <utility>

#include "net/websocket/websocket_factory.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_port.h"
#include "webrtc/brevanto_tcp_port.h"

namespace brevanto {

// Adds no state of its own: every argument but the address goes to the base class.
BrevantoWebsocketPort::BrevantoWebsocketPort(rtc::Thread* thread, WebSocketFactory* factory,
                                             const rtc::Network* network, const rtc::IPAddress&, uint16_t min_port,
                                             uint16_t max_port, const std::string& username,
                                             const std::string& password, bool allow_listen)
    : WSPort(thread, factory, network, min_port, max_port, username, password, allow_listen) {}

BrevantoWebsocketPort::~BrevantoWebsocketPort() = default;

std::shared_ptr<BrevantoConnection> BrevantoWebsocketPort::CreateBrevantoConnection(
    std::shared_ptr<BrevantoPort> owner, const cricket::Candidate& candidate, CandidateOrigin origin) {
  // The qualified name calls the base version directly, without virtual dispatch.
  cricket::Connection* connection = WSPort::CreateConnection(candidate, origin, false);
  if (!connection) return nullptr;
  // Reached only with a non-null connection, yet the result may still be empty when ids run out.
  // `owner` is moved from, so don't use it after this call.
  return WrapSiblingConnection(std::move(owner), this, connection, candidate);
}

}  // namespace brevanto
