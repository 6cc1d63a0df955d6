#ifndef TESTS_SUPPORT_FAKE_P2P_H_
#define TESTS_SUPPORT_FAKE_P2P_H_

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "p2p/connection.h"
#include "p2p/port.h"
#include "rtc_base/thread.h"

namespace brevanto_test {

// A connection without a socket, for tests of what sits on connections. The test sets its
// states (set_write_state, set_receiving, set_connected), scripts the results of its
// sends, gives it a descriptor, and may link it to a peer that receives what it sends
// (checks included) from a task on the thread, as a datagram would arrive.
class FakeConnection : public cricket::Connection {
 public:
  FakeConnection(rtc::WeakPtr<cricket::Port> port, const cricket::Candidate& remote)
      : cricket::Connection(std::move(port), 0, remote) {}

  // The next Send returns `result` with `error`; unscripted sends succeed.
  void ScriptSend(int result, int error) { script_.push_back({result, error}); }
  void set_fd(int fd) { fd_ = fd; }
  void set_peer(FakeConnection* peer) { peer_ = peer ? peer->GetWeakPtr() : rtc::WeakPtr<cricket::Connection>(); }
  // Hands each send to the peer at once, inside Send and without a copy, instead of from a
  // task (for benchmarks: a peer that sends back from its read handler re-enters).
  void set_deliver_inline(bool deliver_inline) { deliver_inline_ = deliver_inline; }
  // Payloads of the successful data sends, in order, and the packet ids they carried.
  const std::vector<std::string>& sent() const { return sent_; }
  const std::vector<int64_t>& sent_packet_ids() const { return sent_packet_ids_; }
  int tos() const { return tos_; }

  int Send(const void* data, size_t size, const rtc::PacketOptions& options) override {
    if (deliver_inline_) {
      CountSent(size, true);
      if (cricket::Connection* peer = peer_.get()) {
        peer->OnReadPacket(static_cast<const char*>(data), size, -1);
      }
      return static_cast<int>(size);
    }
    if (!script_.empty()) {
      const Scripted s = script_.front();
      script_.pop_front();
      error_ = s.error;
      CountSent(size, s.result >= 0);
      if (s.result >= 0) {
        sent_.emplace_back(static_cast<const char*>(data), size);
        sent_packet_ids_.push_back(options.packet_id);
      }
      return s.result;
    }
    CountSent(size, true);
    sent_.emplace_back(static_cast<const char*>(data), size);
    sent_packet_ids_.push_back(options.packet_id);
    Deliver(data, size);
    return static_cast<int>(size);
  }
  int GetError() override { return error_; }
  int GetSocketFd() const override { return fd_; }
  int SetTosValue(int tos) override {
    tos_ = tos;
    return 0;
  }

 protected:
  int SendStunPacket(const void* data, size_t size) override {
    Deliver(data, size);
    return static_cast<int>(size);
  }

 private:
  struct Scripted {
    int result;
    int error;
  };

  void Deliver(const void* data, size_t size) {
    if (!peer_ || !port()) return;
    port()->thread()->PostTask(
        [peer = peer_, bytes = std::string(static_cast<const char*>(data), size)] {
          if (cricket::Connection* c = peer.get()) c->OnReadPacket(bytes.data(), bytes.size(), -1);
        });
  }

  std::deque<Scripted> script_;
  std::vector<std::string> sent_;
  std::vector<int64_t> sent_packet_ids_;
  rtc::WeakPtr<cricket::Connection> peer_;
  int error_ = 0;
  int fd_ = -1;
  int tos_ = 0;
  bool deliver_inline_ = false;
};

// A port without sockets that makes FakeConnections for candidates of one protocol.
class FakePort : public cricket::Port {
 public:
  FakePort(rtc::Thread* thread, const rtc::Network* network, const std::string& protocol = cricket::UDP_PROTOCOL_NAME,
           const std::string& ufrag = "user", const std::string& password = "password")
      : cricket::Port(thread, cricket::LOCAL_PORT_TYPE, nullptr, network, 0, 0, ufrag, password),
        protocol_(protocol) {}
  ~FakePort() override { DestroyAllConnections(); }

  bool SupportsProtocol(const std::string& protocol) const override { return protocol == protocol_; }
  cricket::ProtocolType GetProtocol() const override {
    cricket::ProtocolType proto = cricket::PROTO_UDP;
    cricket::StringToProto(protocol_, &proto);
    return proto;
  }
  void PrepareAddress() override {
    const rtc::SocketAddress address(Ip(), local_port_);
    AddAddress(address, address, rtc::SocketAddress(), protocol_, "", "", cricket::LOCAL_PORT_TYPE,
               cricket::ICE_TYPE_PREFERENCE_HOST, 0, "", true);
  }
  cricket::Connection* CreateConnection(const cricket::Candidate& remote, CandidateOrigin, bool grouped) override {
    if (!SupportsProtocol(remote.protocol()) || !IsCompatibleAddress(remote.address())) return nullptr;
    auto* connection = new FakeConnection(NewWeakPtr(), remote);
    AddOrReplaceConnection(connection, grouped);
    return connection;
  }
  int SendTo(const void*, size_t size, const rtc::SocketAddress&, const rtc::PacketOptions&, bool) override {
    return static_cast<int>(size);
  }
  int SetOption(rtc::Socket::Option opt, int value) override {
    options_[opt] = value;
    return 0;
  }
  int GetOption(rtc::Socket::Option opt, int* value) override {
    auto it = options_.find(opt);
    if (it == options_.end()) return -1;
    *value = it->second;
    return 0;
  }
  int GetError() override { return 0; }
  int GetFd() override { return fd_; }
  void HandleConnectionDestroyed(cricket::Connection* connection) override { replaced_.push_back(connection); }

  void set_fd(int fd) { fd_ = fd; }
  void set_local_port(int port) { local_port_ = port; }
  // Connections that lost their address to a newer one, in order.
  const std::vector<cricket::Connection*>& replaced() const { return replaced_; }

 private:
  const std::string protocol_;
  std::map<rtc::Socket::Option, int> options_;
  std::vector<cricket::Connection*> replaced_;
  int fd_ = -1;
  int local_port_ = 40000;
};

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_FAKE_P2P_H_
