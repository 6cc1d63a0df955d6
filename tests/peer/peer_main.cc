// brevanto_test_peer: the server side of tunnel sessions for tests and benchmarks, one after
// the other. A bonding channel in the server role, made only of the engine's classes, on a UDP
// listener and optionally TCP and WebSocket ones; user packets go to and from a TUN device
// through the test forwarder.

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/json_event_logger.h"
#include "base/packet_pool.h"
#include "foundation/packet_tunnel_flow.h"
#include "net/tcp_cca.h"
#include "net/websocket/test_websocket_server.h"
#include "peer/mtu_listener.h"
#include "peer/peer_admin.h"
#include "peer/peer_channel.h"
#include "peer/program_support.h"
#include "peer/tun_channel_forwarder.h"
#include "rtc_base/basic_packet_socket_factory.h"
#include "rtc_base/critical_section.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/log_sinks.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "support/channel_test_support.h"
#include "webrtc/brevanto_port.h"
#include "webrtc/brevanto_port_allocator.h"
#include "webrtc/brevanto_tcp_port.h"
#include "webrtc/brevanto_transport_channel.h"

namespace {

using brevanto_test::AdminSocket;
using brevanto_test::PeerChannel;

// Flows the peer starts take ids from the upper half; the client's own start at 1, and each
// side keeps the ids of the flows the other started in use.
constexpr uint16_t kPeerFirstFlowId = 0x8000;

constexpr const char* kUsage =
    "usage: brevanto_test_peer --udp IP:PORT --token-file PATH --tun NAME --log-dir DIR\n"
    "                          [--tcp IP:PORT] [--wss IP[:PORT] --cert PATH --key PATH] [--trace PATH]\n"
    "                          [--mtu IP] [--admin PATH] [--tun-offloads on|off] [--tcp-cca NAME]\n"
    "                          [--max-seconds N]\n"
    "       brevanto_test_peer --admin PATH --send COMMAND   (prints the running peer's answer)\n"
    "Serves tunnel sessions one after the other (a session ends with the client's disconnect\n"
    "message; the next client gets a fresh channel): a bonding channel in the server role on the UDP\n"
    "address (and with --tcp on a TCP listener of the same IP, packets framed with a 2-byte\n"
    "length; with --wss a TLS WebSocket listener, path \"/\", subprotocol \"ws-protocol\", on PORT\n"
    "or one the kernel picks, with the certificate and key from the files), answering binding checks\n"
    "made with the token (first line of PATH, a 0600 file),\n"
    "a plain TCP listener on IP:80 with --mtu for the clients' path-MTU measurement,\n"
    "DTLS sessions keyed by it in the server role, and user packets to and from the TUN device\n"
    "NAME (it must exist; names start with \"brevanto\"). Log lines go to DIR/peer_0, channel\n"
    "events to DIR/peer_events.json; --trace writes one JSON line per user packet. --admin\n"
    "opens a 0600 Unix socket taking one command per connection: \"list\" (the connections as\n"
    "one JSON line), \"inject CODE HEX|- [CONN]\", \"drop FLOW SEQ\", \"delay FLOW SEQ MS\",\n"
    "\"withhold echoes on|off\" (see tests/peer/README.md). --tun-offloads on opens the TUN device\n"
    "with TCP and UDP offloads (the kernel hands over and takes packets of up to 64 KiB).\n"
    "--tcp-cca puts the congestion-control choice NAME (auto, system, bbr, cubic, ...; default\n"
    "auto) on the TCP sockets of the peer's connections, as the setting tcp_cca does in the host.\n"
    "Runs until SIGINT/SIGTERM or --max-seconds (default 600).\n";

// "IP" or "IP:PORT" of --wss; without a port the kernel picks one (0).
bool ParseWebSocketListener(const std::string& text, std::string* ip, int* port) {
  rtc::IPAddress bare;
  if (rtc::IPFromString(text, &bare)) {
    *ip = bare.ToString();
    *port = 0;
    return true;
  }
  rtc::SocketAddress address;
  if (!brevanto_test::ParseSocketAddress(text, &address)) return false;
  *ip = address.ipaddr().ToString();
  *port = address.port();
  return true;
}

// Tells the session loop that the client ended its session (or the channel gave up on it).
struct SessionEnd : public sigslot::has_slots<sigslot::single_threaded> {
  void OnDisconnectMessage(brevanto::disconnect_message_type type) {
    // The client sends its disconnect message over every connection.
    if (!ended) RTC_LOG(LS_INFO) << "Peer: the session ends (disconnect type " << static_cast<int>(type) << ")";
    ended = true;
  }
  bool ended = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string udp, tcp, wss, mtu, cert_path, key_path, token_file, tun, log_dir, trace_path, admin_path, send;
  long max_seconds = 600;
  bool tun_offloads = false;
  std::string tcp_cca;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return std::fputs(kUsage, stdout), 0;
    if (i + 1 >= argc) return std::fprintf(stderr, "missing value of %s\n%s", arg.c_str(), kUsage), 2;
    const std::string value = argv[++i];
    if (arg == "--udp") udp = value;
    else if (arg == "--tcp") tcp = value;
    else if (arg == "--wss") wss = value;
    else if (arg == "--mtu") mtu = value;
    else if (arg == "--cert") cert_path = value;
    else if (arg == "--key") key_path = value;
    else if (arg == "--token-file") token_file = value;
    else if (arg == "--tun") tun = value;
    else if (arg == "--log-dir") log_dir = value;
    else if (arg == "--trace") trace_path = value;
    else if (arg == "--admin") admin_path = value;
    else if (arg == "--send") send = value;
    else if (arg == "--max-seconds") max_seconds = std::strtol(value.c_str(), nullptr, 10);
    else if (arg == "--tun-offloads" && (value == "on" || value == "off")) tun_offloads = value == "on";
    else if (arg == "--tcp-cca" && brevanto::ToTcpCcaValue(value)) tcp_cca = value;
    else return std::fprintf(stderr, "unknown argument %s\n%s", arg.c_str(), kUsage), 2;
  }
  if (!send.empty()) {
    if (admin_path.empty()) return std::fputs(kUsage, stderr), 2;
    return brevanto_test::SendAdminCommand(admin_path, send);
  }
  rtc::SocketAddress listen_address, tcp_address;
  std::string wss_ip;
  int wss_port = 0;
  if (!brevanto_test::ParseSocketAddress(udp, &listen_address) ||
      (!tcp.empty() && (!brevanto_test::ParseSocketAddress(tcp, &tcp_address) ||
                        tcp_address.ipaddr() != listen_address.ipaddr())) ||
      (!wss.empty() && (!ParseWebSocketListener(wss, &wss_ip, &wss_port) ||
                        wss_ip != listen_address.ipaddr().ToString() || cert_path.empty() || key_path.empty())) ||
      token_file.empty() || tun.empty() ||
      log_dir.empty() || max_seconds <= 0) {
    return std::fputs(kUsage, stderr), 2;
  }
  std::string token, error;
  if (!brevanto_test::ReadSecretFile(token_file, &token, &error)) {
    return std::fprintf(stderr, "brevanto_test_peer: %s\n", error.c_str()), 1;
  }
  if (!tcp_cca.empty()) {
    // The connections read the choice from the process's settings, as the host's do.
    brevanto::settings* store = brevanto::settings::Instance();
    rtc::CritScope lock(&store->_lock);
    Json::Value& section = (*store)[brevanto::brevantosettings::CONNECTION_SETTINGS];
    if (!section.isObject()) section = Json::Value(Json::objectValue);
    section[brevanto::brevantosettings::TCP_CCA] = tcp_cca;
  }
  auto log_sink = brevanto_test::LogToFile(log_dir, "peer");
  if (!log_sink) return std::fprintf(stderr, "brevanto_test_peer: cannot write logs in %s\n", log_dir.c_str()), 1;
  brevanto_test::InstallStopHandlers();
  // Packets come from the pool, as the engine's do once its settings are read: without it
  // every packet and fragment is a heap allocation the engine does not make.
  brevanto::PacketManager.Init(true, brevanto::PacketPool::DEFAULT);

  int status = 0;
  {
    rtc::AutoThread thread;
    rtc::BasicPacketSocketFactory factory(thread.socketserver());
    auto network = brevanto_test::MakeNetwork("peer", listen_address.ipaddr().ToString());
    const std::string password = brevanto::BrevantoTransportChannel::GetPasswordFromToken(token);
    const uint16_t port_number = static_cast<uint16_t>(listen_address.port());
    // The TCP listener shares the UDP listener's network and credentials; its connections
    // belong to the UDP listener's port.
    brevanto_test::PeerChannel::Listeners listeners;
    if (!tcp.empty()) {
      const uint16_t tcp_port = static_cast<uint16_t>(tcp_address.port());
      listeners.tcp = std::make_unique<brevanto::BrevantoTcpPort>(&thread, &factory, network.get(),
                                                                  tcp_address.ipaddr(), tcp_port, tcp_port, "user",
                                                                  password, true);
      listeners.tcp->PrepareAddress();
      if (!listeners.tcp->listening() || listeners.tcp->Candidates().empty()) {
        std::fprintf(stderr, "brevanto_test_peer: cannot listen on TCP %s\n", tcp.c_str());
        brevanto_test::StopLoggingToFile(log_sink.get());
        return 1;
      }
    }
    // The WebSocket listener: TLS with the given certificate, each stream handed to the
    // channel through a TCP port of the same network that never listens.
    if (!wss.empty()) {
      brevanto_test::TestWebSocketServer::Options options;
      options.listen_address = wss_ip;
      options.port = wss_port;
      options.cert_path = cert_path;
      options.key_path = key_path;
      options.mode = brevanto_test::TestWebSocketServer::Mode::kBridge;
      listeners.websocket = std::make_unique<brevanto_test::TestWebSocketServer>(options);
      if (!listeners.websocket->ok()) {
        std::fprintf(stderr, "brevanto_test_peer: cannot listen for WebSockets on %s\n", wss.c_str());
        brevanto_test::StopLoggingToFile(log_sink.get());
        return 1;
      }
      listeners.websocket_kit = std::make_unique<brevanto::BrevantoTcpPort>(
          &thread, &factory, network.get(), listen_address.ipaddr(), 0, 0, "user", password, false);
    }
    const std::string tcp_line =
        listeners.tcp ? "listening tcp " + listeners.tcp->Candidates()[0].address().ToString() + "\n" : "";
    const std::string websocket_line =
        listeners.websocket ? "listening https " + wss_ip + ":" + std::to_string(listeners.websocket->port()) + "\n"
                            : "";
    FILE* trace = trace_path.empty() ? nullptr : std::fopen(trace_path.c_str(), "we");
    brevanto::JsonEventLogger events;
    events.Initialize(log_dir + "/peer_events.json");
    brevanto_test::MtuListener mtu_listener(&thread);
    if (!mtu.empty() && !mtu_listener.Open(mtu, 80)) {
      std::fprintf(stderr, "brevanto_test_peer: cannot listen on %s:80\n", mtu.c_str());
      status = 1;
    }
    AdminSocket admin(&thread, nullptr);
    if (status == 0 && !admin_path.empty() && !admin.Open(admin_path)) {
      std::fprintf(stderr, "brevanto_test_peer: cannot open the admin socket\n");
      status = 1;
    }

    // One session after the other: a session ends with the client's disconnect message (or
    // the channel's own time-out without connections), and the next client gets a fresh
    // channel, port and forwarder on the same listeners, as a tunnel server takes the user's
    // next session.
    const int64_t end_ms = rtc::TimeMillis() + max_seconds * 1000;
    for (int session = 1; status == 0 && !brevanto_test::StopRequested() && rtc::TimeMillis() < end_ms; ++session) {
      std::shared_ptr<brevanto::BrevantoPort> port;
      // The last session's UDP socket is closed by now; a few tries cover a late close.
      for (int attempt = 0; attempt < 20 && !port; ++attempt) {
        if (attempt > 0) thread.ProcessMessages(50);
        port = brevanto::BrevantoPort::Create(&thread, &factory, network, port_number, port_number, "user", password);
        if (port) port->PrepareAddress();
        if (port && port->Candidates().empty()) port.reset();
      }
      // The socket buffers the engine gives its own ports: with the system's default a burst
      // from a fast client overflows the listener and the tunnel loses what it carried.
      if (port) {
        const int fd = port->GetFd();
        int receive = brevanto::BrevantoPortAllocatorSession::kReceiveBufferBytes;
        int send = brevanto::BrevantoPortAllocatorSession::kSendBufferBytes;
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive, sizeof(receive)) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &send, sizeof(send)) != 0) {
          RTC_LOG(LS_WARNING) << "Peer: the listener's socket buffers stay at the system's default";
        }
      }
      if (!port) {
        std::fprintf(stderr, "brevanto_test_peer: cannot listen on %s\n", udp.c_str());
        status = 1;
        break;
      }
      std::string device_error;
      auto device = foundation::PacketTunnelFlow::OpenTunDevice(tun, &device_error, tun_offloads);
      if (!device) {
        std::fprintf(stderr, "brevanto_test_peer: TUN device %s: %s\n", tun.c_str(), device_error.c_str());
        status = 1;
        break;
      }
      SessionEnd ended;
      {
        PeerChannel channel(token);
        channel.Initialize(&events);
        channel.SetIceRole(cricket::ICEROLE_CONTROLLING);
        channel.SignalDisconnectMessage.connect(&ended, &SessionEnd::OnDisconnectMessage);
        port->SignalUnknownAddress.connect(&channel, &PeerChannel::OnUnknownAddress);
        if (listeners.tcp) channel.AttachTcpListener(std::move(listeners.tcp), port);
        if (listeners.websocket) {
          channel.AttachWebSocketListener(std::move(listeners.websocket), std::move(listeners.websocket_kit), port);
        }
        channel.SetPortSessionFactory([port](auto&&...) {
          using Ports = std::vector<std::shared_ptr<brevanto::BrevantoPort>>;
          return std::make_unique<brevanto_test::PresetPortSession>(Ports{port});
        });
        brevanto_test::TunChannelForwarder forwarder(&thread, &channel, std::move(device), trace, kPeerFirstFlowId);
        forwarder.Start();
        admin.set_channel(&channel);
        if (session == 1) {
          std::printf("%s%sready %s\n", tcp_line.c_str(), websocket_line.c_str(),
                      port->Candidates()[0].address().ToString().c_str());
          std::fflush(stdout);
        } else {
          RTC_LOG(LS_INFO) << "Peer: session " << session << " waits for its client";
        }
        while (!ended.ended && !brevanto_test::StopRequested() && rtc::TimeMillis() < end_ms) {
          thread.ProcessMessages(100);
        }
        RTC_LOG(LS_INFO) << "Peer: session " << session << " ends; to channel " << forwarder.to_channel()
                         << ", to device " << forwarder.to_device();
        admin.set_channel(nullptr);
        channel.Reset();
        thread.ProcessMessages(0);
        listeners = channel.ReleaseListeners();
        thread.ProcessMessages(0);
      }
      port.reset();
      thread.ProcessMessages(0);
    }
    {
      // The WebSocket server goes first, then the ports.
      brevanto_test::PeerChannel::Listeners done = std::move(listeners);
    }
    thread.ProcessMessages(0);
    if (trace) std::fclose(trace);
  }
  brevanto_test::StopLoggingToFile(log_sink.get());
  return status;
}
