#include "webrtc/brevanto_port.h"

#include <utility>

#include "p2p/connection.h"
#include "rtc_base/logging.h"
#include "webrtc/brevanto_connection.h"

namespace brevanto {
namespace {

// Port ids start at 1 and never take 0, also after the counter wraps. Network thread only.
uint64_t g_next_port_id = 1;

uint64_t TakePortId() {
  const uint64_t id = g_next_port_id;
  g_next_port_id = g_next_port_id + 1 < 2 ? 1 : g_next_port_id + 1;
  return id;
}

}  // namespace

std::shared_ptr<BrevantoPort> BrevantoPort::Create(rtc::Thread* thread, rtc::PacketSocketFactory* factory,
                                                   BrevantoNetworkPtr network, uint16_t min_port, uint16_t max_port,
                                                   const std::string& username, const std::string& password) {
  if (!network) return nullptr;
  std::shared_ptr<BrevantoPort> port(
      new BrevantoPort(thread, factory, std::move(network), min_port, max_port, username, password));
  if (!port->Init()) return nullptr;
  port->SetOption(rtc::Socket::OPT_DONTFRAGMENT, 1);
  return port;
}

BrevantoPort::BrevantoPort(rtc::Thread* thread, rtc::PacketSocketFactory* factory, BrevantoNetworkPtr network,
                           uint16_t min_port, uint16_t max_port, const std::string& username,
                           const std::string& password)
    : cricket::UDPPort(thread, factory, network.get(), min_port, max_port, username, password),
      network_(std::move(network)),
      port_id_(TakePortId()) {
  RTC_LOG(LS_INFO) << "BrevantoPort created " << port_id_;
}

BrevantoPort::~BrevantoPort() {
  Deallocate();
  RTC_LOG(LS_INFO) << "BrevantoPort deleted " << port_id_ << ": " << ToString();
}

std::shared_ptr<BrevantoConnection> BrevantoPort::CreateBrevantoConnection(const cricket::Candidate& candidate,
                                                                           CandidateOrigin origin) {
  return CreateBrevantoConnection(candidate, origin, rtc::IPAddress(), rtc::IPAddress());
}

std::shared_ptr<BrevantoConnection> BrevantoPort::CreateBrevantoConnection(const cricket::Candidate& candidate,
                                                                           CandidateOrigin,
                                                                           const rtc::IPAddress& probe_target,
                                                                           const rtc::IPAddress& probe_local) {
  if (deallocating_) {
    RTC_LOG(LS_INFO) << "In process of deallocating, not creating new connection";
    return nullptr;
  }
  if (!IsCompatibleAddress(candidate.address()) || candidate.protocol() != cricket::UDP_PROTOCOL_NAME) return nullptr;
  std::shared_ptr<BrevantoPort> self = shared_self();
  if (!self) return nullptr;

  // Registered first, so that the port owns the socket whatever becomes of the connection.
  cricket::Connection* socket = new cricket::ProxyConnection(NewWeakPtr(), 0, candidate);
  AddOrReplaceConnection(socket, false);
  auto connection =
      std::make_shared<BrevantoConnection>(std::move(self), NewWeakPtr(), socket, candidate, probe_target, probe_local);
  if (connection->Id() == 0) {
    RTC_LOG(LS_ERROR) << "BrevantoConnection allocated with no available conn id; dropping";
    connection->Destroy(true);
    ReleaseLater(std::move(connection));
    return nullptr;
  }
  connections_.push_back(connection);
  connection->SignalConnectionDestroyed.connect(this, &BrevantoPort::OnBrevantoConnectionDestroyed);
  has_created_connection_ = true;
  return connection;
}

void BrevantoPort::ReleaseLater(std::shared_ptr<BrevantoConnection> connection) {
  thread()->PostTask([connection = std::move(connection)]() mutable {
    RTC_LOG(LS_INFO) << "Deleting connection: " << connection->ToString();
    connection.reset();
  });
}

void BrevantoPort::OnBrevantoConnectionDestroyed(BrevantoConnection* connection) {
  RTC_LOG(LS_INFO) << "OnBrevantoConnectionDestroyed " << connection->ToString() << ", port = " << ToString();
  std::vector<std::shared_ptr<BrevantoConnection>> removed;
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->get() == connection) {
      removed.push_back(std::move(*it));
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  RTC_LOG(LS_INFO) << "OnBrevantoConnectionDestroyed: deallocating_ = " << (deallocating_ ? 1 : 0)
                   << ", number of connections = " << connections_.size();
  for (auto& entry : removed) {
    entry->Destroy(false);
    ReleaseLater(std::move(entry));
  }
}

void BrevantoPort::Deallocate() {
  if (deallocating_) return;
  deallocating_ = true;
  RTC_LOG(LS_INFO) << "Deallocating port: " << ToString() << " with " << connections_.size() << " connections";
  std::vector<std::shared_ptr<BrevantoConnection>> connections = std::move(connections_);
  connections_.clear();
  for (auto& connection : connections) {
    RTC_LOG(LS_INFO) << "Destroying connection: " << connection->ToString();
    connection->SignalConnectionDestroyed.disconnect(this);
    connection->Destroy(true);
    ReleaseLater(std::move(connection));
  }
  RTC_LOG(LS_INFO) << "No connections remaining, destroying port";
  Destroy();
}

}  // namespace brevanto
