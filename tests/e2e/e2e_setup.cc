/*
 * Sets up, drives and tears down a client and a server network namespace in which the tunnel host
 * talks to a test peer, a fake directory and API service, and a small resolver. Build must come
 * first, and its order matters: the network yields the run's folder, the token goes into the fake
 * service's script, and the fake's ready line yields the certificate files the peer needs.
 * StartHost may then run several times against the same data folder. Commands inside a namespace
 * go through RunIn, while a failing build or host start leaves its reason in error_.
 */
#include "e2e/e2e_setup.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/build_program.h"
#include "support/netns_harness.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/wait_until.h"

namespace brevanto_test {
namespace {

// "ip netns exec NAME" mounts the files found in this folder's NAME subfolder over their namesakes
// in /etc, which is how the client namespace gets a resolv.conf of its own.
constexpr const char* kEtcNetns = "/etc/netns";
// RemoveDeadRunsResolvConf reads the digits right after this prefix as a process id, so the names
// of the namespaces must keep that form.
constexpr const char* kHarnessPrefixHead = "brvt";
// The longest any program of the set-up runs; the harness stops them earlier.
constexpr int kProgramSeconds = 900;
// Where the client namespace's resolv.conf points before the host changes it: the server end
// of link 1, where no resolver listens, so that names fail fast.
constexpr const char* kInitialNameserver = "10.233.1.1";

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The first executable candidate wins, so the order of the list is the order of preference; an
// empty result means that none was found.
std::string FindProgram(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates)
    if (access(path.c_str(), X_OK) == 0) return path;
  return std::string();
}

std::string IpProgram() { return FindProgram({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}); }

// Hex text from the kernel's random source; empty when it cannot be read.
std::string RandomHex(size_t bytes) {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string raw(bytes, '\0');
  // A short read counts as a failure, so a caller never gets fewer random digits than it asked
  // for.
  if (!random.read(raw.data(), static_cast<std::streamsize>(bytes))) return std::string();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  // The bytes are taken as unsigned so that the shift gives an index from 0 to 15: 0xaf yields 'a'
  // and then 'f', two digits for each byte.
  for (unsigned char c : raw) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

// An empty indentation puts the whole document on one line. No newline is added at the end;
// callers that write a file add their own.
std::string JsonLine(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

// A path that already exists counts as success and keeps the mode it has; a new folder is open to
// its owner alone.
bool MakeFolder(const std::string& path) { return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

// Folders under /etc/netns named by harnesses whose process is gone: a run that died before
// it could remove its resolv.conf.
void RemoveDeadRunsResolvConf() {
  std::error_code ec;
  // With the error code passed in, a missing /etc/netns gives an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(kEtcNetns, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kHarnessPrefixHead, 0) != 0) continue;
    // atol stops at the first character that is no digit, so "brvt1234-c" gives 1234, and a name
    // without digits gives 0, which the next line skips.
    const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + std::strlen(kHarnessPrefixHead)));
    // The sign test has to come before kill, which takes 0 and negative numbers as process groups.
    // Signal 0 delivers nothing and just checks that the process exists; a failure other than
    // ESRCH, such as EPERM, means that it does, so its folder stays.
    if (owner <= 0 || owner == getpid() || kill(owner, 0) == 0 || errno != ESRCH) continue;
    std::filesystem::remove_all(entry.path(), ec);
  }
}

}  // namespace

std::string FileTail(const std::string& path, int lines) {
  std::istringstream in(ReadFileText(path));
  std::deque<std::string> tail;
  std::string line;
  while (std::getline(in, line)) {
    tail.push_back(line);
    if (static_cast<int>(tail.size()) > lines) tail.pop_front();
  }
  std::string text;
  for (const std::string& kept : tail) text += kept + "\n";
  return text;
}

// The harness is kept by reference and used again in the destructor, so it must outlive this
// object.
EndToEndSetup::EndToEndSetup(NetnsHarness& harness) : harness_(harness) { RemoveDeadRunsResolvConf(); }

// The host goes first, so that it no longer runs in the client namespace when the folder with its
// resolv.conf is deleted.
EndToEndSetup::~EndToEndSetup() {
  StopHost();
  RemoveResolvConf();
}

// Returns false in every case, so that a step can end with "return Fail(...)". The text replaces
// any earlier error, and the harness's own message, if there is one, follows in parentheses.
bool EndToEndSetup::Fail(const std::string& what) {
  error_ = what;
  if (!harness_.error().empty()) error_ += " (" + harness_.error() + ")";
  return false;
}

bool EndToEndSetup::Build(const std::vector<EmulatedLinkSettings>& shapes) {
  if (!BuildBondedNetwork(harness_, shapes, &network_)) return Fail("bonded network");
  // Every path below derives from this folder, so nothing can be written before the network is
  // built.
  folder_ = network_.folder;
  // The directory lives on an address of its own; the host opens its own TUN device.
  if (!harness_.Ip(network_.server, std::string("addr add ") + kDirectoryIp + "/32 dev lo"))
    return Fail("directory address");
  if (!harness_.Ip(network_.client, std::string("link del ") + BondedNetwork::kClientTun))
    return Fail("free the client's tunnel name");

  data_dir_ = folder_ + "/data";
  log_dir_ = folder_ + "/logs";
  resource_dir_ = folder_ + "/resources";
  group_dir_ = folder_ + "/group";
  for (const std::string& dir : {data_dir_, log_dir_, resource_dir_, group_dir_, folder_ + "/peer", folder_ + "/fake"})
    if (!MakeFolder(dir)) return Fail("make " + dir);

  // 16 random bytes make a token of 32 hex digits.
  token_ = RandomHex(16);
  password_ = "pw-" + RandomHex(12);
  token_path_ = folder_ + "/peer.token";
  password_path_ = folder_ + "/password";
  if (token_.empty() || password_.empty() || !WritePrivateFile(token_path_, token_ + "\n") ||
      !WritePrivateFile(password_path_, password_ + "\n"))
    return Fail("write the run's secrets");

  admin_ = folder_ + "/peer-admin.sock";
  const std::string script = folder_ + "/fake-script.json";
  // The script carries the token, so it is written after the token is drawn, and before the fake
  // service starts, which gets its path as an argument.
  if (!WriteFakeScript(script)) return Fail("write the fake service's script");
  fake_ = harness_.StartProcess(network_.server,
                                {BuildProgramPath("brevanto_fake_service"), "--work-dir", folder_ + "/fake",
                                 "--resource-dir", resource_dir_, "--script", script, "--run-seconds",
                                 std::to_string(kProgramSeconds)},
                                folder_ + "/fake.out");
  // The quotes belong to the text that is awaited: the fake reports in JSON, and the key "ready"
  // marks the line that is parsed below.
  if (fake_ <= 0 || !WaitForFileText(folder_ + "/fake.out", "\"ready\"", std::chrono::milliseconds(20000)))
    return Fail("start the fake service: " + FileTail(folder_ + "/fake.out", 10));
  {
    std::istringstream lines(ReadFileText(folder_ + "/fake.out"));
    std::string line;
    while (std::getline(lines, line)) {
      Json::Value ready;
      std::istringstream in(line);
      Json::CharReaderBuilder builder;
      std::string errors;
      // Other output may surround the ready line, so anything that is not a JSON object is passed
      // over. If several lines parse, the last one decides.
      if (line.empty() || line[0] != '{' || !Json::parseFromStream(builder, in, &ready, &errors)) continue;
      fake_control_port_ = ready["control_port"].asInt();
      // The peer's WebSocket certificate, the one the script asked for.
      peer_cert_path_ = ready["certificates"][0]["cert"].asString();
      peer_key_path_ = ready["certificates"][0]["key"].asString();
    }
  }
  // A missing key reads as 0 or as an empty string in JsonCpp, so these two checks also catch a
  // ready line that lacks the port or the certificate paths.
  if (fake_control_port_ <= 0) return Fail("read the fake service's control port");
  if (peer_cert_path_.empty() || peer_key_path_.empty()) return Fail("read the peer's certificate files");
  // The peer comes after the fake service because its certificate and key paths were read from the
  // fake's output. StartPeer, StartResolver and MakeResolvConf set error_ themselves, so their
  // result is passed on as it is.
  if (!StartPeer()) return false;

  if (!StartResolver()) return false;
  return MakeResolvConf();
}

bool EndToEndSetup::StartPeer() {
  // A Unix socket cannot be bound to a path that exists, so a leftover is removed first.
  unlink(admin_.c_str());
  // The token is passed as a file name, not as a value, because other processes on the machine can
  // read a command line.
  std::vector<std::string> argv = {
      BuildProgramPath("brevanto_test_peer"), "--udp", std::string(BondedNetwork::kServerIp) + ":" +
      std::to_string(kPeerPort), "--tcp", std::string(BondedNetwork::kServerIp) + ":" + std::to_string(kPeerTcpPort),
      "--wss", std::string(BondedNetwork::kServerIp) + ":" + std::to_string(kPeerWebSocketPort), "--cert",
      peer_cert_path_, "--key", peer_key_path_, "--token-file", token_path_, "--tun", BondedNetwork::kServerTun, "--log-dir",
      folder_ + "/peer", "--admin", admin_, "--trace", folder_ + "/peer/trace.json", "--max-seconds",
      std::to_string(kProgramSeconds)};
  // The peer receives the choice on its command line here, so a set_tcp_cca call after Build no
  // longer reaches it.
  if (!tcp_cca_.empty()) argv.insert(argv.end(), {"--tcp-cca", tcp_cca_});
  peer_ = harness_.StartProcess(network_.server, argv, folder_ + "/peer.out");
  // A big program, started while other tests load the machine, may take many seconds.
  if (peer_ <= 0 || !WaitForFileText(folder_ + "/peer.out", "ready", std::chrono::milliseconds(60000)))
    return Fail("start the peer: " + FileTail(folder_ + "/peer.out", 10));
  return true;
}

// Describes the fake service's listeners, certificates and routes in one JSON document. Names,
// addresses and ports come from the same constants that the peer and the host are started with, so
// the answers lead the host to processes that really listen.
bool EndToEndSetup::WriteFakeScript(const std::string& path) const {
  Json::Value script(Json::objectValue);
  Json::Value directory(Json::objectValue);
  directory["name"] = "directory";
  directory["address"] = kDirectoryIp;
  directory["port"] = 443;
  directory["names"].append(kDirectoryName);
  directory["addresses"].append(kDirectoryIp);
  Json::Value api(Json::objectValue);
  api["name"] = "tunnel-api";
  api["address"] = BondedNetwork::kServerIp;
  api["port"] = kTunnelApiPort;
  api["names"].append(kTunnelHost);
  script["listeners"].append(directory);
  script["listeners"].append(api);
  // The peer's WebSocket listener answers for the tunnel server's name.
  Json::Value peer_certificate(Json::objectValue);
  peer_certificate["names"].append(kTunnelHost);
  // Build takes element 0 of the certificates in the ready line as the peer's, so an entry added
  // to this list should go after this one.
  script["certificates"].append(peer_certificate);

  // The directory's one server: its name is in the tunnel API's certificate, its address
  // leads to the peer.
  Json::Value server(Json::objectValue);
  server["id"] = "e2e-1";
  server["hostName"] = kTunnelHost;
  server["longName"] = "End-to-end peer";
  server["dc"] = "e2e";
  server["city"] = "Loopback";
  server["currentState"] = "ONLINE";
  server["publicIP"].append(BondedNetwork::kServerIp);
  server["apiPort"] = kTunnelApiPort;
  server["selfHosted"] = "no";
  server["private"] = "no";
  server["distance"] = 10;
  Json::Value login(Json::objectValue);
  login["userData"]["email"] = kUser;
  login["userData"]["plan"] = "e2e";
  login["loginDetails"]["brevanto"]["canLogin"] = true;
  login["userLocation"]["latitude"] = 52.52;
  login["userLocation"]["longitude"] = 13.405;
  login["userLocation"]["countryCode"] = "DE";
  // The explicit types make these members appear as [] and {}; a default Json::Value would be
  // written as null.
  login["apps"] = Json::Value(Json::arrayValue);
  login["defaultSettings"] = Json::Value(Json::objectValue);
  login["vendorSettings"] = Json::Value(Json::objectValue);
  login["speedservers"].append(server);

  // The allocation: the peer's ports, its host name (the engine dials the WebSocket there, on
  // port 443, at the allocated address) and the token it was started with.
  Json::Value allocation(Json::objectValue);
  // Must be the same text as in the peer's token file, since the host presents what it is handed
  // here.
  allocation["token"] = token_;
  allocation["host"] = kTunnelHost;
  Json::Value udp_port(Json::objectValue);
  udp_port["HostPort"] = std::to_string(kPeerPort);
  // The port is sent as text inside a list, so the UDP entry reads [{"HostPort":"40700"}].
  allocation["ports"]["9331/udp"].append(udp_port);
  Json::Value tcp_port(Json::objectValue);
  tcp_port["HostPort"] = std::to_string(kPeerTcpPort);
  allocation["ports"]["9331/tcp"].append(tcp_port);
  allocation["ipAddress"].append(BondedNetwork::kServerIp);
  allocation["tun_ipv4"] = "10.202.0.2";
  allocation["tun_ipv4_gw"] = "10.202.0.1";
  allocation["tun_ipv4_mask"] = "255.255.255.0";
  allocation["brevantoData"]["plan"] = "e2e";

  // Wraps a body as the default answer of one route, with status 200.
  auto route = [](const char* method, const char* path, const Json::Value& body) {
    Json::Value r(Json::objectValue);
    r["method"] = method;
    r["path"] = path;
    r["default"]["status"] = 200;
    r["default"]["json"] = body;
    return r;
  };
  script["routes"].append(route("POST", "/api/v1/users/login/*", login));
  script["routes"].append(route("POST", "/api/create", allocation));
  // The script holds the token: 0600 like the token file.
  return WritePrivateFile(path, JsonLine(script) + "\n");
}

bool EndToEndSetup::StartResolver() {
  const std::string dnsmasq = FindProgram({"/usr/sbin/dnsmasq", "/sbin/dnsmasq", "/usr/bin/dnsmasq"});
  // resolver_ stays -1 in this case, so has_resolver() is false although Build succeeds.
  if (dnsmasq.empty()) return true;  // the name steps say they cannot run
  // No configuration file, no upstream, no /etc/hosts: only the test zone, on the tunnel's
  // server address alone.
  resolver_ = harness_.StartProcess(
      network_.server,
      {dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--no-poll",
       "--bind-interfaces", std::string("--listen-address=") + kResolverIp, "--except-interface=lo",
       "--pid-file=", "--log-queries", "--log-facility=-", "--local=/e2e.test/",
       std::string("--address=/") + kTunnelOnlyName + "/" + kTunnelOnlyAddress},
      folder_ + "/dnsmasq.log");
  // dnsmasq stays in the foreground, so the process the harness started remains the resolver, and
  // "--log-facility=-" sends its log to standard error, where its "started" line is awaited.
  if (resolver_ <= 0 || !WaitForFileText(folder_ + "/dnsmasq.log", "started", std::chrono::milliseconds(5000)))
    return Fail("start dnsmasq: " + FileTail(folder_ + "/dnsmasq.log", 10));
  return true;
}

// Creates the client namespace's folder itself and fails if it is already there, so that
// RemoveResolvConf never deletes a folder this object did not make.
bool EndToEndSetup::MakeResolvConf() {
  resolv_dir_ = std::string(kEtcNetns) + "/" + network_.client;
  resolv_conf_ = resolv_dir_ + "/resolv.conf";
  std::error_code ec;
  // An error here is not looked at, because the mkdir below fails too if the parent is missing.
  std::filesystem::create_directories(kEtcNetns, ec);
  if (mkdir(resolv_dir_.c_str(), 0755) != 0) return Fail("make " + resolv_dir_);
  // Set before the file is written, so that the folder is removed even when the writing fails.
  made_resolv_dir_ = true;
  // Kept as a string so that a test can compare the file with it after the host has changed and
  // restored it.
  initial_resolv_conf_ = std::string("# the end-to-end run's client namespace\nnameserver ") + kInitialNameserver + "\n";
  std::ofstream file(resolv_conf_);
  file << initial_resolv_conf_;
  // Closing flushes the buffer, so the stream is checked after it; a full disk may show up no
  // earlier than this.
  file.close();
  if (!file || chmod(resolv_conf_.c_str(), 0644) != 0) return Fail("write " + resolv_conf_);
  return true;
}

void EndToEndSetup::RemoveResolvConf() {
  // The flag makes a second call do nothing, and so does a call when Build never got as far as the
  // folder.
  if (!made_resolv_dir_) return;
  std::error_code ec;
  std::filesystem::remove_all(resolv_dir_, ec);
  made_resolv_dir_ = false;
}

// Can be called again after the host has ended. The data folder is kept between starts, so a later
// start runs on the settings the host already has.
bool EndToEndSetup::StartHost(int timeout_ms, bool startup_connect) {
  const std::string ip = IpProgram();
  if (ip.empty()) return Fail("no ip program");
  // The fake directory is the host's directory gateway from its first start on.
  Json::Value settings(Json::objectValue);
  settings["directory_gateway_uri"] = std::string("https://") + kDirectoryIp;
  // The end-to-end test chooses UDP, as a user who picked it, so that most of it runs on the
  // datagram path; TCP and the WebSocket stay the engine's fall-backs, and a test picks them,
  // or "auto" and "tcp-multi", with the client's "transport" command.
  if (!transport_mode_.empty()) settings["connection_settings"]["transport_mode"] = transport_mode_;
  if (!tcp_cca_.empty()) settings["connection_settings"]["tcp_cca"] = tcp_cca_;
  // Settings are written just when the file does not exist yet; on a later start the host's own
  // file wins, and a changed transport mode or tcp_cca has no effect.
  if (write_first_settings_ && access((data_dir_ + "/settings.txt").c_str(), F_OK) != 0 &&
      !WritePrivateFile(data_dir_ + "/settings.txt", JsonLine(settings) + "\n"))
    return Fail("write the host's first settings");
  // "ip netns exec" gives the host a mount namespace in which /etc/resolv.conf is the
  // namespace's own file; entering the network namespace alone would show it the machine's.
  std::vector<std::string> argv = {ip, "netns", "exec", network_.client, BuildProgramPath("brevanto_tunnel_host"),
                                   "--api-port", std::to_string(api_port_), "--data-dir", data_dir_, "--log-dir",
                                   log_dir_, "--resource-dir", resource_dir_, "--group-dir", group_dir_,
                                   "--provider-socket",
                                   provider_socket_.empty() ? folder_ + "/provider.sock" : provider_socket_, "--tun-name", kHostTun};
  if (!startup_connect) argv.push_back("--no-startup-connect");
  // Each start its own output, so that "daemonReady" is this start's.
  const std::string out = folder_ + "/host" + std::to_string(++host_starts_) + ".out";
  // "ip netns exec" replaces itself with the program it runs, so this process id is the host's own
  // and signals sent to it reach the host.
  host_ = harness_.StartProcess(network_.client, argv, out);
  if (host_ <= 0) return Fail("start the host");
  // After a timeout host_ stays set, so StopHost, or the destructor, still ends the process.
  if (!WaitForFileText(out, "daemonReady", std::chrono::milliseconds(timeout_ms)))
    return Fail("the host did not report daemonReady: " + FileTail(out, 20));
  return true;
}

// The test of host_ matters: kill with -1, its value when no host runs, would signal every process
// the caller may signal.
bool EndToEndSetup::SignalHost(int signal) const { return host_ > 0 && kill(host_, signal) == 0; }

// Both output streams are appended to cleanup.out, so repeated clean-ups add up there for
// FailureReport. The status stays -1 if the command cannot be run or is killed after 30 seconds.
int EndToEndSetup::CleanUpHost() const {
  int status = -1;
  RunIn(network_.client,
        Quote(BuildProgramPath("brevanto_tunnel_host")) + " --cleanup --tun-name " + kHostTun + " --data-dir " +
            Quote(data_dir_) + " >>" + Quote(folder_ + "/cleanup.out") + " 2>&1",
        30, &status);
  return status;
}

int EndToEndSetup::WaitHostExit(int timeout_ms) {
  if (host_ <= 0) return -1;
  const int status = harness_.WaitProcess(host_, timeout_ms);
  // Cleared whatever the wait returned, so SignalHost and StopHost do nothing from here on and
  // cannot hit a process that has since been given the same number.
  host_ = -1;
  return status;
}

void EndToEndSetup::StopHost() {
  if (host_ > 0) harness_.StopProcess(host_);
  host_ = -1;
}

// Two shells read the command. The one popen starts sees `command` as a single quoted word, and
// the "sh -c" inside the namespace then interprets its redirections and pipes. Standard error is
// not captured unless the command redirects it.
std::string EndToEndSetup::RunIn(const std::string& ns, const std::string& command, int timeout_seconds,
                                 int* status) {
  const std::string line = "timeout -s KILL " + std::to_string(timeout_seconds) + " " + IpProgram() +
                           " netns exec " + Quote(ns) + " sh -c " + Quote(command);
  std::string output;
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) {
    if (status) *status = -1;
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  const int raw = pclose(pipe);
  const int code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  // A command killed by "timeout -s KILL" shows as 137, which is 128 + 9, and is reported as -1. A
  // command that itself exits with 137 cannot be told apart from that.
  if (status) *status = code == 137 ? -1 : code;
  return output;
}

std::string EndToEndSetup::Cli(const std::vector<std::string>& args, int timeout_seconds, int* status,
                               const std::string& stdin_path) const {
  std::string command = Quote(BuildProgramPath("brevanto_cli")) + " -p " + std::to_string(api_port_);
  // Quoting each word keeps spaces and shell characters in an argument from being interpreted.
  // Without an input file the client reads /dev/null, so a prompt meets the end of input instead
  // of waiting on the test's terminal.
  for (const std::string& arg : args) command += " " + Quote(arg);
  command += stdin_path.empty() ? " </dev/null" : " <" + Quote(stdin_path);
  return RunIn(network_.client, command, timeout_seconds, status);
}

bool EndToEndSetup::SignIn(std::string* output) const {
  int status = -1;
  *output = Cli({"login", kUser}, 30, &status, password_path_);
  return status == 0;
}

std::string EndToEndSetup::FakeRecord(int timeout_seconds) const {
  if (fake_control_port_ <= 0) return std::string();
  return RunIn(network_.server,
               "curl -s --max-time " + std::to_string(timeout_seconds) + " http://127.0.0.1:" +
                   std::to_string(fake_control_port_) + "/record",
               timeout_seconds + 5);
}

bool EndToEndSetup::ScriptFake(const Json::Value& script) const {
  if (fake_control_port_ <= 0) return false;
  // Handing curl a file keeps the JSON out of the shell's command line. Each call overwrites the
  // file of the one before.
  const std::string path = folder_ + "/fake-script-extra.json";
  if (!WritePrivateFile(path, JsonLine(script) + "\n")) return false;
  int status = -1;
  const std::string answer =
      RunIn(network_.server,
            "curl -s --max-time 10 -X POST --data-binary @" + Quote(path) + " http://127.0.0.1:" +
                std::to_string(fake_control_port_) + "/script",
            20, &status);
  // curl without "-f" exits with 0 on an HTTP error too, so the answer itself must confirm that
  // the routes were applied.
  return status == 0 && answer.find("\"applied\":true") != std::string::npos;
}

// The files that hold the password, the token and the fake's script are left out, because secrets
// belong in them.
std::vector<std::string> EndToEndSetup::LogFiles() const {
  std::vector<std::string> files;
  std::error_code ec;
  for (const std::string& dir : {log_dir_, data_dir_, group_dir_, folder_ + "/peer"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec))
      if (entry.is_regular_file(ec)) files.push_back(entry.path().string());
  }
  // These names are added without a look at the disk, so a path may not exist, such as dnsmasq.log
  // on a machine without dnsmasq.
  for (const char* name : {"peer.out", "fake.out", "dnsmasq.log", "cleanup.out"}) files.push_back(folder_ + "/" + name);
  for (int start = 1; start <= host_starts_; ++start) files.push_back(folder_ + "/host" + std::to_string(start) + ".out");
  return files;
}

std::string EndToEndSetup::FailureReport() const {
  std::string report;
  auto section = [&report](const std::string& title, const std::string& text) {
    report += "----- " + title + "\n" + text;
  };
  for (int start = 1; start <= host_starts_; ++start) {
    section("host output " + std::to_string(start), FileTail(folder_ + "/host" + std::to_string(start) + ".out", 30));
  }
  section("clean-up output", FileTail(folder_ + "/cleanup.out", 10));
  std::error_code ec;
  std::vector<std::string> logs;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir_, ec)) logs.push_back(entry.path().string());
  // A directory is listed in no particular order; sorting keeps the reports of two runs
  // comparable.
  std::sort(logs.begin(), logs.end());
  for (const std::string& log : logs) section("host log " + log, FileTail(log, 60));
  section("peer output", FileTail(folder_ + "/peer.out", 20));
  section("peer log", FileTail(folder_ + "/peer/peer_0", 30));
  section("peer trace", FileTail(folder_ + "/peer/trace.json", 10));
  section("dnsmasq", FileTail(folder_ + "/dnsmasq.log", 10));
  std::string record = FakeRecord();
  // Keeps the end of a long record: from 10000 characters the first 4000 are dropped, and the dots
  // mark the cut.
  if (record.size() > 6000) record = "..." + record.substr(record.size() - 6000);
  section("fake service record", record + "\n");
  return report;
}

// The password is given as the path of its file and the token is left out, so the line can be
// printed or stored without exposing either.
std::string EndToEndSetup::Describe() const {
  Json::Value d(Json::objectValue);
  d["ready"] = true;
  d["client"] = network_.client;
  d["server"] = network_.server;
  d["folder"] = folder_;
  d["api_port"] = api_port_;
  d["user"] = kUser;
  d["password_file"] = password_path_;
  d["host_log_dir"] = log_dir_;
  d["tunnel_server_ip"] = kResolverIp;
  d["tunnel_only_name"] = kTunnelOnlyName;
  // Tells a script whether lookups of tunnel_only_name can work at all in this run.
  d["resolver"] = has_resolver();
  d["directory_gateway"] = std::string("https://") + kDirectoryIp;
  for (const BondedNetwork::Link& link : network_.links) {
    Json::Value l(Json::objectValue);
    l["device"] = link.client_device;
    l["gateway"] = link.gateway_ip;
    l["control"] = link.control_path;
    d["links"].append(l);
  }
  return JsonLine(d);
}

}  // namespace brevanto_test
