#include "webrtc/brevanto_tcp_port.h"

#include <utility>

#include "rtc_base/logging.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_port.h"

namespace brevanto {

BrevantoTcpPort::BrevantoTcpPort(rtc::Thread* thread, rtc::PacketSocketFactory* factory,
                                 const rtc::Network* network, const rtc::IPAddress&, uint16_t min_port,
                                 uint16_t max_port, const std::string& username, const std::string& password,
                                 bool allow_listen)
    : cricket::TCPPort(thread, factory, network, min_port, max_port, username, password, allow_listen) {}

BrevantoTcpPort::~BrevantoTcpPort() = default;

std::shared_ptr<BrevantoConnection> BrevantoTcpPort::CreateBrevantoConnection(std::shared_ptr<BrevantoPort> owner,
                                                                              const cricket::Candidate& candidate,
                                                                              CandidateOrigin origin) {
  cricket::Connection* connection = CreateConnection(candidate, origin, false);
  if (!connection) return nullptr;
  return WrapSiblingConnection(std::move(owner), this, connection, candidate);
}

std::shared_ptr<BrevantoConnection> WrapSiblingConnection(std::shared_ptr<BrevantoPort> owner, cricket::Port* sibling,
                                                          cricket::Connection* connection,
                                                          const cricket::Candidate& candidate) {
  auto wrapped = std::make_shared<BrevantoConnection>(std::move(owner), sibling->NewWeakPtr(), connection, candidate,
                                                      rtc::IPAddress(), rtc::IPAddress());
  if (wrapped->Id() != 0) return wrapped;
  RTC_LOG(LS_ERROR) << "BrevantoConnection allocated with no available conn id; dropping";
  wrapped->Destroy(true);
  // Freed once the current call chain returned, like every connection a port lets go.
  sibling->thread()->PostTask([wrapped = std::move(wrapped)]() mutable { wrapped.reset(); });
  return nullptr;
}

}  // namespace brevanto
