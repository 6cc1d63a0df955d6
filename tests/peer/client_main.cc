// brevanto_test_client: the engine's bonding channel as a tunnel client for tests and
// benchmarks. The adapter manager finds the networks of the namespace it runs in; the
// channel connects to each peer listener with the session token, and user packets go to and
// from a TUN device through the test forwarder.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "base/json_event_logger.h"
#include "base/packet_pool.h"
#include "base/process_paths.h"
#include "foundation/packet_tunnel_flow.h"
#include "peer/program_support.h"
#include "peer/tun_channel_forwarder.h"
#include "rtc_base/log_sinks.h"
#include "rtc_base/logging.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_transport_channel.h"

namespace {

constexpr const char* kUsage =
    "usage: brevanto_test_client --server IP:PORT ... --token-file PATH --tun NAME --log-dir DIR\n"
    "                            [--tcp-server IP:PORT ...] [--wss-server IP:PORT[/NAME] ...]\n"
    "                            [--ca-folder DIR] [--transport-mode MODE] [--trace PATH]\n"
    "                            [--tun-offloads on|off] [--congestion-log-ms N] [--max-seconds N]\n"
    "Connects the engine's bonding channel to each peer UDP listener (--server), TCP listener\n"
    "(--tcp-server) and TLS WebSocket listener (--wss-server, whose certificate is checked for\n"
    "NAME, else for the IP, against DIR/cacert.pem; at least one listener) with the session token\n"
    "(first line of PATH, a 0600 file) over every network the adapter manager finds, and joins\n"
    "it to the TUN device NAME (it must exist; names start with \"brevanto\"). Log lines go to\n"
    "DIR/client_0, channel events to DIR/client_events.json; --trace writes one JSON line per\n"
    "user packet. --transport-mode sets the engine's transport mode (auto, udp, tcp, tcp-multi,\n"
    "https) before it starts. --tun-offloads on opens the TUN device with TCP and UDP offloads.\n"
    "--congestion-log-ms N logs each connection's congestion figures every N ms (\"Client: congestion\").\n"
    "Runs until SIGINT/SIGTERM or --max-seconds (default 600).\n";

// The engine reads its transport mode from the settings document.
void SetTransportMode(const std::string& mode) {
  brevanto::settings* store = brevanto::settings::Instance();
  rtc::CritScope lock(&store->_lock);
  Json::Value& section = (*store)[brevanto::brevantosettings::CONNECTION_SETTINGS];
  if (!section.isObject()) section = Json::Value(Json::objectValue);
  section[brevanto::brevantosettings::TRANSPORT_MODE] = mode;
}

// Gives the TUN device the channel's tunnel MTU whenever the channel announces it, as the
// engine does with its own device: a device MTU above what a connection carries in one
// datagram makes the channel split every full-size packet in two.
class TunMtuFollower : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit TunMtuFollower(std::string device) : device_(std::move(device)) {}
  void OnMtuChanged(unsigned long mtu) {
    const int value = mtu == 0 ? kDefaultMtu : static_cast<int>(mtu);
    if (value == applied_) return;
    std::string error;
    if (!brevanto_test::SetDeviceMtu(device_, value, &error)) {
      RTC_LOG(LS_ERROR) << "Client: cannot set the MTU of " << device_ << " to " << value << ": " << error;
      return;
    }
    applied_ = value;
    RTC_LOG(LS_INFO) << "Client: tunnel MTU " << value << " applied to " << device_;
  }

 private:
  static constexpr int kDefaultMtu = 1280;
  const std::string device_;
  int applied_ = 0;
};

// Logs every connection's congestion figures at a fixed period, for tracing a run.
class CongestionLogger : public rtc::MessageHandler {
 public:
  CongestionLogger(rtc::Thread* thread, brevanto::BrevantoTransportChannel* channel, int period_ms)
      : thread_(thread), channel_(channel), period_ms_(period_ms) {}
  ~CongestionLogger() override { thread_->Clear(this); }
  void Start() {
    if (period_ms_ > 0) thread_->PostDelayed(RTC_FROM_HERE, period_ms_, this);
  }
  void OnMessage(rtc::Message*) override {
    for (const auto& connection : channel_->connections()) {
      RTC_LOG(LS_INFO) << "Client: congestion {\"id\":" << static_cast<int>(connection->Id())
                       << brevanto_test::CongestionFields(*connection) << "}";
    }
    thread_->PostDelayed(RTC_FROM_HERE, period_ms_, this);
  }

 private:
  rtc::Thread* const thread_;
  brevanto::BrevantoTransportChannel* const channel_;
  const int period_ms_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<rtc::SocketAddress> servers, tcp_servers, wss_servers;
  std::string ca_folder;
  std::string transport_mode;
  std::string token_file, tun, log_dir, trace_path;
  long max_seconds = 600;
  bool tun_offloads = false;
  long congestion_log_ms = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return std::fputs(kUsage, stdout), 0;
    if (i + 1 >= argc) return std::fprintf(stderr, "missing value of %s\n%s", arg.c_str(), kUsage), 2;
    const std::string value = argv[++i];
    if (arg == "--server") {
      rtc::SocketAddress address;
      if (!brevanto_test::ParseSocketAddress(value, &address)) return std::fputs(kUsage, stderr), 2;
      servers.push_back(address);
    } else if (arg == "--tcp-server") {
      rtc::SocketAddress address;
      if (!brevanto_test::ParseSocketAddress(value, &address)) return std::fputs(kUsage, stderr), 2;
      tcp_servers.push_back(address);
    } else if (arg == "--wss-server") {
      // IP:PORT, optionally followed by "/NAME": the name the certificate is checked for.
      const size_t slash = value.find('/');
      rtc::SocketAddress address;
      if (!brevanto_test::ParseSocketAddress(value.substr(0, slash), &address)) return std::fputs(kUsage, stderr), 2;
      if (slash != std::string::npos) {
        if (slash + 1 >= value.size()) return std::fputs(kUsage, stderr), 2;
        rtc::SocketAddress named(value.substr(slash + 1), address.port());
        named.SetResolvedIP(address.ipaddr());
        address = named;
      }
      wss_servers.push_back(address);
    } else if (arg == "--ca-folder") {
      ca_folder = value;
    } else if (arg == "--transport-mode") {
      if (value != "auto" && value != "udp" && value != "tcp" && value != "tcp-multi" && value != "https") {
        return std::fputs(kUsage, stderr), 2;
      }
      transport_mode = value;
    } else if (arg == "--token-file") {
      token_file = value;
    } else if (arg == "--tun") {
      tun = value;
    } else if (arg == "--log-dir") {
      log_dir = value;
    } else if (arg == "--trace") {
      trace_path = value;
    } else if (arg == "--max-seconds") {
      max_seconds = std::strtol(value.c_str(), nullptr, 10);
    } else if (arg == "--congestion-log-ms") {
      congestion_log_ms = std::strtol(value.c_str(), nullptr, 10);
      if (congestion_log_ms < 10 || congestion_log_ms > 60000) return std::fputs(kUsage, stderr), 2;
    } else if (arg == "--tun-offloads" && (value == "on" || value == "off")) {
      tun_offloads = value == "on";
    } else {
      return std::fprintf(stderr, "unknown argument %s\n%s", arg.c_str(), kUsage), 2;
    }
  }
  if ((servers.empty() && tcp_servers.empty() && wss_servers.empty()) || token_file.empty() || tun.empty() || log_dir.empty() || max_seconds <= 0) {
    return std::fputs(kUsage, stderr), 2;
  }
  std::string token, error;
  if (!brevanto_test::ReadSecretFile(token_file, &token, &error)) {
    return std::fprintf(stderr, "brevanto_test_client: %s\n", error.c_str()), 1;
  }
  auto log_sink = brevanto_test::LogToFile(log_dir, "client");
  if (!log_sink) return std::fprintf(stderr, "brevanto_test_client: cannot write logs in %s\n", log_dir.c_str()), 1;
  brevanto_test::InstallStopHandlers();
  // Packets come from the pool, as the engine's do once its settings are read: without it
  // every packet and fragment is a heap allocation the engine does not make.
  brevanto::PacketManager.Init(true, brevanto::PacketPool::DEFAULT);
  // The WebSocket transport trusts the authorities in the resource folder's "cacert.pem".
  if (!ca_folder.empty()) setResourcePath(ca_folder.c_str());

  int status = 0;
  {
    rtc::AutoThread thread;
    std::string device_error;
    auto device = foundation::PacketTunnelFlow::OpenTunDevice(tun, &device_error, tun_offloads);
    if (!device) {
      std::fprintf(stderr, "brevanto_test_client: TUN device %s: %s\n", tun.c_str(), device_error.c_str());
      brevanto_test::StopLoggingToFile(log_sink.get());
      return 1;
    }
    FILE* trace = trace_path.empty() ? nullptr : std::fopen(trace_path.c_str(), "we");
    brevanto::JsonEventLogger events;
    events.Initialize(log_dir + "/client_events.json");
    {
      brevanto::BrevantoTransportChannel channel;
      if (!transport_mode.empty()) SetTransportMode(transport_mode);
      channel.Initialize(&events);
      TunMtuFollower mtu_follower(tun);
      channel.SignalMtuChanged.connect(&mtu_follower, &TunMtuFollower::OnMtuChanged);
      channel.SetIceRole(cricket::ICEROLE_CONTROLLED);
      for (const auto& server : servers) channel.AddRemoteCandidate(server, "udp", token, false, false, "");
      for (const auto& server : tcp_servers) channel.AddRemoteCandidate(server, "tcp", token, false, false, "");
      for (const auto& server : wss_servers) channel.AddRemoteCandidate(server, "https", token, false, false, "");
      channel.Connect();
      brevanto_test::TunChannelForwarder forwarder(&thread, &channel, std::move(device), trace);
      forwarder.Start();
      CongestionLogger congestion_log(&thread, &channel, static_cast<int>(congestion_log_ms));
      congestion_log.Start();
      std::printf("ready\n");
      std::fflush(stdout);
      const int64_t end_ms = rtc::TimeMillis() + max_seconds * 1000;
      while (!brevanto_test::StopRequested() && rtc::TimeMillis() < end_ms) thread.ProcessMessages(100);
      RTC_LOG(LS_INFO) << "Client: stopping; to channel " << forwarder.to_channel() << ", to device "
                       << forwarder.to_device();
      // The session ends as a user's disconnect ends it: the server hears of it first.
      channel.SendDisconnectMessage(brevanto::DISCONNECT_CLIENT);
      thread.ProcessMessages(100);
      channel.Reset();
      thread.ProcessMessages(0);
    }
    if (trace) std::fclose(trace);
  }
  brevanto_test::StopLoggingToFile(log_sink.get());
  return status;
}
