#ifndef TESTS_SOCKS_SOCKS_TEST_FLOW_H_
#define TESTS_SOCKS_SOCKS_TEST_FLOW_H_

// A proxied flow through the SOCKS client as the flow proxies hold it: the client in its socket
// wrapper, with a reader that records every event and takes payload one read per read event.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/networkdata.h"
#include "rtc_base/thread.h"
#include "socks/socks_proxy_client.h"
#include "socks/socks_proxy_client_socket_wrapper.h"
#include "support/socks_test_server.h"

namespace socks_test {

inline std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes.push_back(static_cast<char>(value));
  return bytes;
}

inline rtc::SocketAddress Address(const std::string& ip, int port) {
  rtc::IPAddress address;
  rtc::IPFromString(ip, &address);
  return rtc::SocketAddress(address, port);
}

// Type, address and port as a SOCKS message carries them.
inline std::string AddressField(const rtc::SocketAddress& address) {
  std::string field;
  if (address.family() == AF_INET) {
    const in_addr v4 = address.ipaddr().ipv4_address();
    field = Bytes({0x01}) + std::string(reinterpret_cast<const char*>(&v4), 4);
  } else {
    const in6_addr v6 = address.ipaddr().ipv6_address();
    field = Bytes({0x04}) + std::string(reinterpret_cast<const char*>(&v6), 16);
  }
  return field + Bytes({address.port() >> 8, address.port() & 0xFF});
}

// The loopback adapter, bound by address only.
inline brevanto::NetworkData LoopbackAdapter(int family = AF_INET) {
  brevanto::NetworkData network;
  network.guid = "loopback";
  rtc::IPFromString(family == AF_INET ? "127.0.0.1" : "::1", &network.ip);
  return network;
}

struct FlowSpec {
  int protocol = IPPROTO_TCP;
  rtc::SocketAddress destination = Address("198.51.100.7", 443);
  std::optional<std::pair<std::string, std::string>> credentials;
  std::optional<brevanto::NetworkData> network;  // the loopback adapter when unset
  std::optional<rtc::SocketAddress> proxy;       // the server when unset
};

class Flow : public sigslot::has_slots<> {
 public:
  Flow(rtc::Thread* thread, const brevanto_test::ScriptedSocksServer& server, const FlowSpec& spec) {
    socks::SocksProxyClient::Options options;
    options.network = spec.network ? *spec.network : LoopbackAdapter(server.address().family());
    if (spec.credentials) {
      const std::pair<std::string, std::string> credentials = *spec.credentials;
      options.credentials = [credentials] { return credentials; };
    }
    options.proxyAddress = spec.proxy ? *spec.proxy : server.address();
    options.destination = spec.destination;
    options.protocol = spec.protocol;
    stream_ = spec.protocol == IPPROTO_TCP;
    socket = std::make_unique<socks::SocksProxyClientSocketWrapper>(std::make_unique<socks::SocksProxyClient>(
        thread, options.proxyAddress.family(), std::move(options)));
    socket->SignalReadEvent.connect(this, &Flow::OnRead);
    socket->SignalConnectEvent.connect(this, &Flow::OnConnect);
    socket->SignalCloseEvent.connect(this, &Flow::OnClose);
    socket->SignalWriteEvent.connect(this, &Flow::OnWrite);
  }

  std::unique_ptr<socks::SocksProxyClientSocketWrapper> socket;
  // The most the reader takes per read event; 0 takes nothing.
  size_t readSize = 64 * 1024;
  std::string received;  // stream bytes, or every datagram's payload run together
  std::vector<std::pair<std::string, rtc::SocketAddress>> datagrams;
  int readEvents = 0;
  int connects = 0;
  int closes = 0;
  int closeError = -1;
  int writeEvents = 0;
  // Events in order: 'c'onnect, 'r'ead, 'x' close.
  std::string events;

 private:
  void OnRead(rtc::Socket* s) {
    ++readEvents;
    events += 'r';
    if (readSize == 0) return;
    std::vector<char> buffer(readSize);
    rtc::SocketAddress source;
    const int n = stream_ ? s->Recv(buffer.data(), buffer.size(), nullptr)
                          : s->RecvFrom(buffer.data(), buffer.size(), &source, nullptr);
    if (n < 0) return;
    received.append(buffer.data(), static_cast<size_t>(n));
    if (!stream_) datagrams.emplace_back(std::string(buffer.data(), static_cast<size_t>(n)), source);
  }
  void OnConnect(rtc::Socket*) {
    ++connects;
    events += 'c';
  }
  void OnClose(rtc::Socket*, int error) {
    ++closes;
    closeError = error;
    events += 'x';
  }
  void OnWrite(rtc::Socket*) { ++writeEvents; }

  bool stream_ = true;
};

// Runs the loop until `done` holds: at most `rounds` rounds of up to 5 ms.
template <class Done>
bool Pump(rtc::Thread& thread, Done done, int rounds = 4000) {
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    thread.ProcessMessages(5);
  }
  return done();
}

// A few turns of the loop that a datagram round trip through a second socket needs: long
// enough for pending socket events on the loop to have been seen.
inline bool LoopTurns(rtc::Thread& thread) {
  std::unique_ptr<rtc::Socket> a(thread.socketserver()->CreateSocket(AF_INET, SOCK_DGRAM));
  std::unique_ptr<rtc::Socket> b(thread.socketserver()->CreateSocket(AF_INET, SOCK_DGRAM));
  a->Bind(Address("127.0.0.1", 0));
  b->Bind(Address("127.0.0.1", 0));
  struct Seen : sigslot::has_slots<> {
    void OnRead(rtc::Socket* s) {
      char c;
      while (s->Recv(&c, 1, nullptr) >= 0) seen = true;
    }
    bool seen = false;
  } seen;
  b->SignalReadEvent.connect(&seen, &Seen::OnRead);
  a->SendTo("x", 1, b->GetLocalAddress());
  return Pump(thread, [&] { return seen.seen; });
}

}  // namespace socks_test

#endif  // TESTS_SOCKS_SOCKS_TEST_FLOW_H_
