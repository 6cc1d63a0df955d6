#ifndef TESTS_SUPPORT_CHANNEL_LOOPBACK_PAIR_H_
#define TESTS_SUPPORT_CHANNEL_LOOPBACK_PAIR_H_

// Two bonding channels back to back over loopback UDP: a client and a channel in the server
// role (controlling ICE role, server-role DTLS sessions). Each sees its own networks through a
// port session the pair feeds, and the other's port addresses as "udp" candidates under one
// session token made at run time. Both run on the given thread, or (ServerThread::kOwn) the
// server runs on a thread of its own with its own socket server: then every call on the server
// channel goes through OnServer.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json_event_logger.h"
#include "rtc_base/basic_packet_socket_factory.h"
#include "rtc_base/helpers.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/channel_test_support.h"
#include "support/p2p_loopback.h"
#include "support/temp_dir.h"
#include "webrtc/brevanto_port_allocator.h"
#include "webrtc/cricket_connection_wrapper.h"

namespace brevanto_test {

// A channel whose connections take the server role in their DTLS sessions. With
// `keep_parallel_connections` it keeps every client address's connection on one port, as
// the tunnel test peer does.
class ServerRoleChannel : public RecordingChannel {
 public:
  bool keep_parallel_connections = false;

 protected:
  bool PrunesDuplicateConnections() const override { return !keep_parallel_connections; }

  std::shared_ptr<brevanto::BrevantoConnection> CreatePortConnection(brevanto::BrevantoPort* port,
                                                                     const cricket::Candidate& candidate,
                                                                     const rtc::IPAddress& first_ipv4,
                                                                     const rtc::IPAddress& network_ipv4) override {
    brevanto::CricketConnectionWrapper::SetDtlsServerRoleForTesting(true);
    auto connection = RecordingChannel::CreatePortConnection(port, candidate, first_ipv4, network_ipv4);
    brevanto::CricketConnectionWrapper::SetDtlsServerRoleForTesting(false);
    return connection;
  }
};

class ChannelLoopbackPair {
 public:
  enum class ServerThread { kShared, kOwn };

  // A network of the pair: its guid and address.
  struct Link {
    std::string guid;
    std::string ip;
  };

  // `links`: the client's networks, 127.0.0.1 and, with 2, also 127.0.0.2. `server_ports`:
  // the server's candidates, each a port of its own on 127.0.0.1.
  ChannelLoopbackPair(rtc::Thread& thread, rtc::FakeClock& clock, int links = 1, int server_ports = 1,
                      ServerThread server_thread = ServerThread::kShared)
      : ChannelLoopbackPair(thread, clock,
                            links > 1 ? std::vector<Link>{{"lo-a", "127.0.0.1"}, {"lo-b", "127.0.0.2"}}
                                      : std::vector<Link>{{"lo-a", "127.0.0.1"}},
                            std::vector<Link>(server_ports, Link{"srv", "127.0.0.1"}), server_thread) {}

  // Any client networks (one port each) and server ports.
  ChannelLoopbackPair(rtc::Thread& thread, rtc::FakeClock& clock, const std::vector<Link>& client_links,
                      const std::vector<Link>& server_links, ServerThread server_thread = ServerThread::kShared)
      : own_server_thread_(server_thread == ServerThread::kOwn ? StartedThread() : nullptr),
        thread_(thread),
        server_thread_(own_server_thread_ ? *own_server_thread_ : thread),
        clock_(clock),
        factory_(thread.socketserver()),
        server_factory_(server_thread_.socketserver()),
        token_(rtc::CreateRandomUuid()) {
    for (const Link& link : client_links) client_networks_.push_back(MakeNetwork(link.guid, link.ip));
    for (const Link& link : server_links) server_networks_.push_back(MakeNetwork(link.guid, link.ip));
    client_log_.Initialize(dir_.File("client_events.json"));
    server_log_.Initialize(dir_.File("server_events.json"));
    client.Initialize(&client_log_);
    client.SetIceRole(cricket::ICEROLE_CONTROLLED);
    client.SetPortSessionFactory([this](auto&&...) {
      return std::make_unique<PresetPortSession>(client_ports_, [this] { return RemakeLostClientPorts(); });
    });
    OnServer([this] {
      server.Initialize(&server_log_);
      server.SetIceRole(cricket::ICEROLE_CONTROLLING);
      server.SetPortSessionFactory([this](auto&&...) { return std::make_unique<PresetPortSession>(server_ports_); });
    });
  }

  ~ChannelLoopbackPair() {
    client.Reset();
    client_ports_.clear();
    OnServer([this] {
      server.Reset();
      server_ports_.clear();
      if (own_server_thread_) Drain(server_thread_);
    });
    Drain(thread_);
    // The server's thread stops before its channel goes: nothing of it runs after this.
    if (own_server_thread_) own_server_thread_->Stop();
  }

  // Runs `call` on the server's thread and waits for it (at once when that is this thread).
  template <typename F>
  std::invoke_result_t<F&> OnServer(F&& call) {
    return server_thread_.BlockingCall(std::forward<F>(call));
  }
  rtc::Thread& server_thread() { return server_thread_; }

  ChannelLoopbackPair(const ChannelLoopbackPair&) = delete;
  ChannelLoopbackPair& operator=(const ChannelLoopbackPair&) = delete;

  // Makes the ports (the client's on the numbers it had before, when it had some), hands
  // each side the other's addresses and connects both. False when a loopback socket fails.
  bool ConnectBoth() { return MakeServerPorts() && ConnectClient() && ConnectServer(); }

  bool MakeServerPorts() {
    return OnServer([this] {
      server_ports_.clear();
      for (const auto& network : server_networks_) {
        auto port = MakePort(server_thread_, server_factory_, network, 0);
        if (!port) return false;
        server_ports_.push_back(port);
      }
      return true;
    });
  }

  // The client's ports and candidates; then Connect. The server must have its ports.
  bool ConnectClient() {
    client_ports_.clear();
    for (size_t i = 0; i < client_networks_.size(); ++i) {
      const uint16_t previous = i < client_port_numbers_.size() ? client_port_numbers_[i] : 0;
      auto port = MakePort(thread_, factory_, client_networks_[i], previous);
      if (!port) return false;
      if (i >= client_port_numbers_.size()) client_port_numbers_.push_back(port->Candidates()[0].address().port());
      client_ports_.push_back(port);
    }
    const std::vector<rtc::SocketAddress> server_addresses = OnServer([this] {
      std::vector<rtc::SocketAddress> addresses;
      for (const auto& port : server_ports_) addresses.push_back(port->Candidates()[0].address());
      return addresses;
    });
    for (const auto& address : server_addresses) client.AddRemoteCandidate(address, "udp", token_, false, false, "");
    client.Connect();
    return true;
  }

  bool ConnectServer() {
    TellServerAboutClientPorts();
    OnServer([this] { server.Connect(); });
    return true;
  }

  // Runs the loop until `done`. Every 20 rounds the clock moves 100 ms so that timers and
  // resent handshakes come due, but only once neither side has anything left to do at once:
  // on a loaded machine the clock then waits for the work instead of running ahead of it. At
  // most 15 s of the clock, and 120 s of real time against a side that never rests.
  bool Pump(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int advances = 0;
    for (int i = 0, rounds = 0; !done(); ++i) {
      thread_.ProcessMessages(i < 50 ? 0 : 2);
      if (++rounds >= 20 && Idle(thread_) &&
          (!own_server_thread_ || OnServer([this] { return Idle(server_thread_); }))) {
        if (advances++ == 150) return done();
        clock_.AdvanceTimeMillis(100);
        rounds = 0;
      } else if (std::chrono::steady_clock::now() > deadline) {
        return done();
      }
    }
    return true;
  }

  // New ports for the client networks whose port went away (the old socket is still bound
  // until the old port is freed, so on new numbers, which the server must then be told).
  std::vector<std::shared_ptr<brevanto::BrevantoPort>> RemakeLostClientPorts() {
    std::vector<std::shared_ptr<brevanto::BrevantoPort>> made;
    for (size_t i = 0; i < client_ports_.size() && i < client_port_numbers_.size(); ++i) {
      if (!client_ports_[i]->deallocated()) continue;
      auto port = MakePort(thread_, factory_, client_networks_[i], 0);
      if (!port) continue;
      client_ports_[i] = port;
      client_port_numbers_[i] = port->Candidates()[0].address().port();
      made.push_back(port);
    }
    return made;
  }

  // The server learns the client's current port addresses and forgets those of ports that
  // went away, with their connections (known ones are not added twice).
  void TellServerAboutClientPorts() {
    std::vector<rtc::SocketAddress> current;
    for (const auto& port : client_ports_) current.push_back(port->Candidates()[0].address());
    OnServer([&] {
      for (const rtc::SocketAddress& told : told_server_) {
        if (std::find(current.begin(), current.end(), told) == current.end()) {
          server.RemoveRemoteCandidate(told, "udp", token_, false, false, "");
        }
      }
    });
    Drain(thread_);
    OnServer([&] {
      if (own_server_thread_) Drain(server_thread_);
      for (const rtc::SocketAddress& address : current) {
        server.AddRemoteCandidate(address, "udp", token_, false, false, "");
      }
    });
    told_server_ = current;
  }
  const std::vector<std::shared_ptr<brevanto::BrevantoPort>>& client_ports() const { return client_ports_; }

  std::vector<Json::Value> ClientEvents() const { return ReadEvents(dir_.File("client_events.json")); }
  std::vector<Json::Value> ServerEvents() const { return ReadEvents(dir_.File("server_events.json")); }
  size_t client_links() const { return client_networks_.size(); }

 private:
  // Whether `thread`, the caller, has nothing to do now: no message due, and no socket with
  // data to read once what it queued to send has gone out (on loopback a datagram is readable
  // when its send returns).
  static bool Idle(rtc::Thread& thread) {
    if (thread.MsUntilNextMessage() == 0) return false;
    auto* sockets = dynamic_cast<rtc::PhysicalSocketServer*>(thread.socketserver());
    if (sockets == nullptr) return true;
    sockets->FlushSends();
    pollfd ready{sockets->epoll_fd(), POLLIN, 0};
    return poll(&ready, 1, 0) == 0;
  }

  static std::unique_ptr<rtc::Thread> StartedThread() {
    auto thread = rtc::Thread::CreateWithSocketServer();
    thread->SetName("loopback-server");
    thread->Start();
    return thread;
  }

  std::shared_ptr<brevanto::BrevantoPort> MakePort(rtc::Thread& thread, rtc::BasicPacketSocketFactory& factory,
                                                   const brevanto::BrevantoNetworkPtr& network, uint16_t number) {
    auto port = brevanto::BrevantoPort::Create(&thread, &factory, network, number, number, "user",
                                               brevanto::BrevantoTransportChannel::GetPasswordFromToken(token_));
    if (!port) return nullptr;
    // The socket buffers the engine's ports get (without privilege the kernel caps them): with
    // the default ones, a burst overflows the receiver's buffer and its datagrams are lost.
    port->SetOption(rtc::Socket::OPT_RCVBUF, brevanto::BrevantoPortAllocatorSession::kReceiveBufferBytes);
    port->SetOption(rtc::Socket::OPT_SNDBUF, brevanto::BrevantoPortAllocatorSession::kSendBufferBytes);
    port->PrepareAddress();
    if (port->Candidates().empty()) return nullptr;
    return port;
  }

  // First, so that it outlives everything the server's thread touches.
  std::unique_ptr<rtc::Thread> own_server_thread_;
  rtc::Thread& thread_;
  rtc::Thread& server_thread_;
  rtc::FakeClock& clock_;
  rtc::BasicPacketSocketFactory factory_;
  rtc::BasicPacketSocketFactory server_factory_;
  const std::string token_;
  TempDir dir_;
  brevanto::JsonEventLogger client_log_;
  brevanto::JsonEventLogger server_log_;
  std::vector<brevanto::BrevantoNetworkPtr> client_networks_;
  std::vector<brevanto::BrevantoNetworkPtr> server_networks_;
  std::vector<std::shared_ptr<brevanto::BrevantoPort>> client_ports_;
  std::vector<std::shared_ptr<brevanto::BrevantoPort>> server_ports_;
  std::vector<uint16_t> client_port_numbers_;
  std::vector<rtc::SocketAddress> told_server_;

 public:
  // Last, so that they go before the loggers and sockets they use.
  RecordingChannel client;
  ServerRoleChannel server;
};

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_CHANNEL_LOOPBACK_PAIR_H_
