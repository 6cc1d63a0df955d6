#ifndef TESTS_E2E_E2E_SETUP_H_
#define TESTS_E2E_E2E_SETUP_H_

#include <sys/types.h>

#include <json/value.h>

#include <string>
#include <vector>

#include "support/bonded_links.h"

namespace brevanto_test {

class NetnsHarness;

// The whole chain for one end-to-end run, on a bonded network of emulated links:
//
//   client namespace                        server namespace
//   brevanto_tunnel_host (ip netns exec)    brevanto_test_peer  udp 10.233.0.1:kPeerPort, TUN brevanto0
//                                             tcp 10.233.0.1:kPeerTcpPort, TLS WebSocket 10.233.0.1:443
//   eth1..ethN, TUN brevanto0 (the host's)  brevanto_fake_service
//   /etc/netns/<client>/resolv.conf           directory  https://10.233.0.2 (gateway URI)
//                                             tunnel API https://kTunnelHost:kTunnelApiPort on 10.233.0.1
//                                           dnsmasq on 10.202.0.1 (the test zone, no upstream)
//
// The fake's directory lists one server, kTunnelHost at 10.233.0.1; its allocation hands out
// the peer's UDP and TCP ports, its host name (the WebSocket on port 443), the token the peer
// was started with and 10.202.0.2/10.202.0.1/24. Every certificate (the peer's WebSocket one
// for kTunnelHost too) comes from the run's test CA, which is the host's cacert.pem. The user's password
// and the token live only in 0600 files of the run's folder.
//
// Everything it starts runs under the harness, which stops it and removes the namespaces; the
// set-up itself removes the resolv.conf it made (also those of runs that died). Not thread-safe.
class EndToEndSetup {
 public:
  static constexpr const char* kDirectoryIp = "10.233.0.2";
  // The fake's name on kDirectoryIp, in its certificate.
  static constexpr const char* kDirectoryName = "directory.e2e.test";
  static constexpr const char* kTunnelHost = "tunnel.e2e.test";
  static constexpr int kTunnelApiPort = 8443;
  static constexpr int kPeerPort = 40700;
  static constexpr int kPeerTcpPort = 40701;
  // The engine dials a server's WebSocket on this port.
  static constexpr int kPeerWebSocketPort = 443;
  static constexpr const char* kResolverIp = "10.202.0.1";
  // Known only to the resolver behind the tunnel.
  static constexpr const char* kTunnelOnlyName = "inside.e2e.test";
  static constexpr const char* kTunnelOnlyAddress = "10.202.0.53";
  static constexpr const char* kUser = "e2e-user@e2e.test";
  static constexpr int kApiPort = 8091;
  static constexpr const char* kHostTun = "brevanto0";

  explicit EndToEndSetup(NetnsHarness& harness);
  ~EndToEndSetup();
  EndToEndSetup(const EndToEndSetup&) = delete;
  EndToEndSetup& operator=(const EndToEndSetup&) = delete;

  // Builds the network with one link per shape, the resolv.conf, the host's folders and the
  // secrets, and starts the peer, the fake service and the resolver (when dnsmasq is there).
  // False, with error() naming the step, when any step failed.
  bool Build(const std::vector<EmulatedLinkSettings>& shapes);
  // The transport mode the host's first settings choose ("udp" unless set; empty: none, the
  // host's own default "auto"). Takes effect at the first StartHost.
  void set_transport_mode(const std::string& mode) { transport_mode_ = mode; }
  // The tcp_cca choice of the host's first settings and of the peer's connections (empty, the
  // default: none chosen, both on "auto"). Set before Build.
  void set_tcp_cca(const std::string& name) { tcp_cca_ = name; }
  // The host's API port (kApiPort unless set) and provider socket (in the run's folder unless
  // set), for a client that looks for the host where it would find an installed one. Take
  // effect at the next StartHost.
  void set_api_port(int port) { api_port_ = port; }
  void set_provider_socket(const std::string& path) { provider_socket_ = path; }
  int api_port() const { return api_port_; }
  // False: the host's first start finds its data folder empty, as a fresh install's is (the
  // test then gives it the directory gateway and transport through the client).
  void set_first_settings(bool write) { write_first_settings_ = write; }
  // Starts the host under "ip netns exec" and waits up to `timeout_ms` for "daemonReady".
  // Without `startup_connect` it starts as a reopened application does: no start-up connect.
  bool StartHost(int timeout_ms, bool startup_connect = false);
  // Waits up to `timeout_ms` for the host to end; its exit status, or -1.
  int WaitHostExit(int timeout_ms);
  // Stops the host (SIGTERM) if it runs.
  void StopHost();
  // Sends `signal` to the running host.
  bool SignalHost(int signal) const;
  // Runs the host's clean-up ("--cleanup") in the client namespace with the host's device and
  // data folder; its exit status.
  int CleanUpHost() const;

  // Runs the command-line client in the client namespace with `args` (words, no secrets),
  // standard input from `stdin_path` when given; its standard output, or empty after
  // `timeout_seconds` (then it is killed). `status` gets its exit status (-1: killed).
  std::string Cli(const std::vector<std::string>& args, int timeout_seconds, int* status = nullptr,
                  const std::string& stdin_path = "") const;
  // Signs in through the client, the password read from its 0600 file on standard input.
  bool SignIn(std::string* output) const;
  // Runs `command` (a shell command line) in `ns`; its standard output (empty on failure).
  static std::string RunIn(const std::string& ns, const std::string& command, int timeout_seconds,
                           int* status = nullptr);

  // The tails of the host's logs, the peer's output and trace, the resolver's log and the fake
  // service's request record, for a failure message.
  std::string FailureReport() const;
  // Every file of the run that a secret must never reach: the host's logs and event files,
  // its data folder, the peer's logs, the fake's and the resolver's output.
  std::vector<std::string> LogFiles() const;
  // The fake service's request record (one JSON document), read through its control port;
  // it holds every body, so late in a run it can take a while.
  std::string FakeRecord(int timeout_seconds = 5) const;
  // Adds the routes of `script` ({"routes": [...]}, the fake service's script form) through
  // its control port; false when the fake did not take them.
  bool ScriptFake(const Json::Value& script) const;
  // A JSON line that tells scripts what was built (namespaces, addresses, files).
  std::string Describe() const;

  const BondedNetwork& network() const { return network_; }
  const std::string& folder() const { return folder_; }
  const std::string& resolv_conf() const { return resolv_conf_; }
  const std::string& initial_resolv_conf() const { return initial_resolv_conf_; }
  const std::string& password() const { return password_; }
  const std::string& token() const { return token_; }
  const std::string& host_log_dir() const { return log_dir_; }
  const std::string& host_data_dir() const { return data_dir_; }
  const std::string& peer_admin() const { return admin_; }
  bool has_resolver() const { return resolver_ > 0; }
  pid_t host() const { return host_; }
  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& what);
  bool WriteFakeScript(const std::string& path) const;
  bool StartPeer();
  bool StartResolver();
  bool MakeResolvConf();
  void RemoveResolvConf();

  NetnsHarness& harness_;
  BondedNetwork network_;
  std::string folder_;
  std::string data_dir_;
  std::string log_dir_;
  std::string resource_dir_;
  std::string group_dir_;
  std::string password_path_;
  std::string token_path_;
  std::string peer_cert_path_;
  std::string peer_key_path_;
  std::string admin_;
  std::string password_;
  std::string token_;
  std::string resolv_dir_;
  std::string resolv_conf_;
  std::string initial_resolv_conf_;
  bool made_resolv_dir_ = false;
  int fake_control_port_ = 0;
  pid_t peer_ = -1;
  pid_t fake_ = -1;
  pid_t resolver_ = -1;
  pid_t host_ = -1;
  int host_starts_ = 0;
  std::string transport_mode_ = "udp";
  std::string tcp_cca_;
  int api_port_ = kApiPort;
  std::string provider_socket_;
  bool write_first_settings_ = true;
  std::string error_;
};

// The last `lines` lines of a file, for failure messages.
std::string FileTail(const std::string& path, int lines);

}  // namespace brevanto_test

#endif  // TESTS_E2E_E2E_SETUP_H_
