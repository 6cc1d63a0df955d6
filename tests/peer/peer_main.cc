// brevanto_test_peer: the server side of one tunnel session for tests and benchmarks. A
// bonding channel in the server role, made only of the engine's classes, on one UDP listener;
// user packets go to and from a TUN device through the test forwarder.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "base/json_event_logger.h"
#include "foundation/packet_tunnel_flow.h"
#include "peer/program_support.h"
#include "peer/tun_channel_forwarder.h"
#include "rtc_base/basic_packet_socket_factory.h"
#include "rtc_base/log_sinks.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/channel_test_support.h"
#include "webrtc/brevanto_port.h"
#include "webrtc/brevanto_transport_channel.h"
#include "webrtc/cricket_connection_wrapper.h"

namespace {

constexpr const char* kUsage =
    "usage: brevanto_test_peer --udp IP:PORT --token-file PATH --tun NAME --log-dir DIR\n"
    "                          [--trace PATH] [--admin PATH] [--max-seconds N]\n"
    "       brevanto_test_peer --admin PATH --send COMMAND   (prints the running peer's answer)\n"
    "Serves one tunnel session: a bonding channel in the server role listening on the UDP\n"
    "address, answering binding checks made with the token (first line of PATH, a 0600 file),\n"
    "DTLS sessions keyed by it in the server role, and user packets to and from the TUN device\n"
    "NAME (it must exist; names start with \"brevanto\"). Log lines go to DIR/peer_0, channel\n"
    "events to DIR/peer_events.json; --trace writes one JSON line per user packet. --admin\n"
    "opens a 0600 Unix socket taking one command per connection: \"list\" (the connections as\n"
    "one JSON line). Runs until SIGINT/SIGTERM or --max-seconds (default 600).\n";

// A bonding channel whose DTLS sessions take the server role; it learns the client's
// addresses from valid binding checks that reach its listener.
class PeerChannel : public brevanto::BrevantoTransportChannel {
 public:
  explicit PeerChannel(std::string token) : token_(std::move(token)) {
    SetNetworkManagerFactory(brevanto_test::QuietNetworkManagerFactory());
  }

  // Slot of the listener's unknown-address signal: the check was made with the token
  // (the port verified it), so the address becomes a candidate the channel connects to.
  void OnUnknownAddress(cricket::PortInterface*, const rtc::SocketAddress& address, cricket::ProtocolType,
                        cricket::IceMessage*, const std::string&, bool) {
    if (!told_.insert(address).second) return;
    RTC_LOG(LS_INFO) << "Peer: binding check from new address " << address.ToString();
    AddRemoteCandidate(address, "udp", token_, false, false, "");
    // The channel starts with its first candidate: a port that is ready while the channel
    // knows no candidate is left out for good.
    if (!IsActive()) Connect();
  }

 protected:
  bool PrunesDuplicateConnections() const override { return false; }

  std::shared_ptr<brevanto::BrevantoConnection> CreatePortConnection(brevanto::BrevantoPort* port,
                                                                     const cricket::Candidate& candidate,
                                                                     const rtc::IPAddress& first_ipv4,
                                                                     const rtc::IPAddress& network_ipv4) override {
    brevanto::CricketConnectionWrapper::SetDtlsServerRoleForTesting(true);
    auto connection =
        brevanto::BrevantoTransportChannel::CreatePortConnection(port, candidate, first_ipv4, network_ipv4);
    brevanto::CricketConnectionWrapper::SetDtlsServerRoleForTesting(false);
    return connection;
  }

 private:
  const std::string token_;
  std::set<rtc::SocketAddress> told_;
};

// The admin socket: a 0600 Unix socket polled from the channel's thread; one command line per
// accepted connection, one answer line.
class AdminSocket : public rtc::MessageHandler {
 public:
  AdminSocket(rtc::Thread* thread, PeerChannel* channel) : thread_(thread), channel_(channel) {}
  ~AdminSocket() override {
    thread_->Clear(this);
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }

  bool Open(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) return false;
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const mode_t old_mask = umask(077);
    const bool bound = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    umask(old_mask);
    if (!bound || listen(fd_, 4) != 0) return false;
    path_ = path;
    thread_->PostDelayed(RTC_FROM_HERE, kPollMs, this);
    return true;
  }

 private:
  static constexpr int kPollMs = 20;

  void OnMessage(rtc::Message*) override {
    for (int i = 0; i < 8; ++i) {
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) break;
      Serve(client);
      close(client);
    }
    thread_->PostDelayed(RTC_FROM_HERE, kPollMs, this);
  }

  void Serve(int client) {
    pollfd p{client, POLLIN, 0};
    char line[256] = {};
    if (poll(&p, 1, 500) != 1) return;
    const ssize_t n = read(client, line, sizeof(line) - 1);
    if (n <= 0) return;
    std::string command(line, static_cast<size_t>(n));
    command = command.substr(0, command.find_first_of("\r\n"));
    std::string answer;
    if (command == "list") {
      answer = "{\"connections\":[";
      bool first = true;
      for (const auto& c : channel_->connections()) {
        answer += first ? "" : ",";
        first = false;
        answer += "{\"id\":" + std::to_string(c->Id()) + ",\"remote_id\":" + std::to_string(c->RemoteId()) +
                  ",\"remote\":\"" + c->remote_candidate().address().ToString() +
                  "\",\"usable\":" + (c->IsUsable() ? "true" : "false") + "}";
      }
      answer += "]}\n";
    } else {
      answer = "{\"error\":\"unknown command\"}\n";
    }
    (void)write(client, answer.data(), answer.size());
  }

  rtc::Thread* const thread_;
  PeerChannel* const channel_;
  int fd_ = -1;
  std::string path_;
};

// Sends one command to a running peer's admin socket and prints its answer line.
int SendAdminCommand(const std::string& path, const std::string& command) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return std::fputs("admin path too long\n", stderr), 1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0) close(fd);
    return std::fprintf(stderr, "cannot reach the peer at %s\n", path.c_str()), 1;
  }
  const std::string line = command + "\n";
  std::string answer;
  if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    pollfd p{fd, POLLIN, 0};
    char buffer[4096];
    for (int i = 0; i < 64 && poll(&p, 1, 2000) == 1; ++i) {
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  std::fputs(answer.c_str(), stdout);
  return answer.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string udp, token_file, tun, log_dir, trace_path, admin_path, send;
  long max_seconds = 600;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return std::fputs(kUsage, stdout), 0;
    if (i + 1 >= argc) return std::fprintf(stderr, "missing value of %s\n%s", arg.c_str(), kUsage), 2;
    const std::string value = argv[++i];
    if (arg == "--udp") udp = value;
    else if (arg == "--token-file") token_file = value;
    else if (arg == "--tun") tun = value;
    else if (arg == "--log-dir") log_dir = value;
    else if (arg == "--trace") trace_path = value;
    else if (arg == "--admin") admin_path = value;
    else if (arg == "--send") send = value;
    else if (arg == "--max-seconds") max_seconds = std::strtol(value.c_str(), nullptr, 10);
    else return std::fprintf(stderr, "unknown argument %s\n%s", arg.c_str(), kUsage), 2;
  }
  if (!send.empty()) {
    if (admin_path.empty()) return std::fputs(kUsage, stderr), 2;
    return SendAdminCommand(admin_path, send);
  }
  rtc::SocketAddress listen_address;
  if (!brevanto_test::ParseSocketAddress(udp, &listen_address) || token_file.empty() || tun.empty() ||
      log_dir.empty() || max_seconds <= 0) {
    return std::fputs(kUsage, stderr), 2;
  }
  std::string token, error;
  if (!brevanto_test::ReadSecretFile(token_file, &token, &error)) {
    return std::fprintf(stderr, "brevanto_test_peer: %s\n", error.c_str()), 1;
  }
  auto log_sink = brevanto_test::LogToFile(log_dir, "peer");
  if (!log_sink) return std::fprintf(stderr, "brevanto_test_peer: cannot write logs in %s\n", log_dir.c_str()), 1;
  brevanto_test::InstallStopHandlers();

  int status = 0;
  {
    rtc::AutoThread thread;
    rtc::BasicPacketSocketFactory factory(thread.socketserver());
    auto network = brevanto_test::MakeNetwork("peer", listen_address.ipaddr().ToString());
    const uint16_t port_number = static_cast<uint16_t>(listen_address.port());
    auto port = brevanto::BrevantoPort::Create(&thread, &factory, network, port_number, port_number, "user",
                                               brevanto::BrevantoTransportChannel::GetPasswordFromToken(token));
    if (port) port->PrepareAddress();
    if (!port || port->Candidates().empty()) {
      std::fprintf(stderr, "brevanto_test_peer: cannot listen on %s\n", udp.c_str());
      brevanto_test::StopLoggingToFile(log_sink.get());
      return 1;
    }
    std::string device_error;
    auto device = foundation::PacketTunnelFlow::OpenTunDevice(tun, &device_error);
    if (!device) {
      std::fprintf(stderr, "brevanto_test_peer: TUN device %s: %s\n", tun.c_str(), device_error.c_str());
      brevanto_test::StopLoggingToFile(log_sink.get());
      return 1;
    }
    FILE* trace = trace_path.empty() ? nullptr : std::fopen(trace_path.c_str(), "we");

    brevanto::JsonEventLogger events;
    events.Initialize(log_dir + "/peer_events.json");
    {
      PeerChannel channel(token);
      channel.Initialize(&events);
      channel.SetIceRole(cricket::ICEROLE_CONTROLLING);
      port->SignalUnknownAddress.connect(&channel, &PeerChannel::OnUnknownAddress);
      channel.SetPortSessionFactory([port](auto&&...) {
        using Ports = std::vector<std::shared_ptr<brevanto::BrevantoPort>>;
        return std::make_unique<brevanto_test::PresetPortSession>(Ports{port});
      });
      brevanto_test::TunChannelForwarder forwarder(&thread, &channel, std::move(device), trace);
      forwarder.Start();
      AdminSocket admin(&thread, &channel);
      if (!admin_path.empty() && !admin.Open(admin_path)) {
        std::fprintf(stderr, "brevanto_test_peer: cannot open the admin socket\n");
        status = 1;
      }
      std::printf("ready %s\n", port->Candidates()[0].address().ToString().c_str());
      std::fflush(stdout);
      const int64_t end_ms = rtc::TimeMillis() + max_seconds * 1000;
      while (status == 0 && !brevanto_test::StopRequested() && rtc::TimeMillis() < end_ms) {
        thread.ProcessMessages(100);
      }
      RTC_LOG(LS_INFO) << "Peer: stopping; to channel " << forwarder.to_channel() << ", to device "
                       << forwarder.to_device();
      channel.Reset();
      thread.ProcessMessages(0);
    }
    port.reset();
    thread.ProcessMessages(0);
    if (trace) std::fclose(trace);
  }
  brevanto_test::StopLoggingToFile(log_sink.get());
  return status;
}
