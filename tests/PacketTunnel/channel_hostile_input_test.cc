// The provider channel of the real tunnel host against peers that mean harm: deeply nested
// JSON, lengths announced and never sent, crowds of idle connections, a host out of
// descriptors or of threads, commands with huge texts. The host must stay up and answer a
// fresh status request. The memory and thread figures are printed for the record, not
// asserted.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PacketTunnel/channel_test_client.h"
#include "PacketTunnel/provider_channel.h"
#include "PacketTunnel/provider_channel_protocol.h"
#include "base/jsonutil.h"
#include "daemon/host_process.h"
#include "support/json_text.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

namespace pc = brevanto::provider_channel;
using brevanto::ChannelFrame;
using brevanto_test::HostProcess;
using brevanto_test::kStartTimeout;
using brevanto_test::kStopTimeout;

// A text from a sender appears in a log line at most this long (the most of a document
// from a sender, such as a list of rules, that a line shows).
constexpr size_t kShownTextBytes = brevanto::kLoggedDocumentBytes + 1;

std::string HostileNesting(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A line of /proc/<pid>/status as a number ("Threads:", "VmRSS:").
int64_t ProcStatusNumber(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  }
  return -1;
}

size_t HostDescriptors(pid_t pid) {
  size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// Descriptors of the host that are sockets at `path`: the listening socket and the
// connections it accepted (the engine opens and closes others of its own meanwhile).
size_t HostSocketsAt(pid_t pid, const std::string& path) {
  std::set<std::string> inodes;
  std::ifstream unix_sockets("/proc/net/unix");
  for (std::string line; std::getline(unix_sockets, line);) {
    std::istringstream fields(line);
    std::string field;
    std::vector<std::string> all;
    while (fields >> field) all.push_back(field);
    if (all.size() == 8 && all[7] == path) inodes.insert("socket:[" + all[6] + "]");
  }
  size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code unreadable;
    count += inodes.count(std::filesystem::read_symlink(it->path(), unreadable).string());
  }
  return count;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

class ChannelHostileInputTest : public ::testing::Test {
 protected:
  // `environment` entries go to the host beside the sanitizer's options.
  void Start(const std::vector<std::string>& environment = {}) {
    HostProcess::Options options;
    options.args = {"--api-port",     std::to_string(port_), "--data-dir", data_.path(), "--log-dir", logs_.path(),
                    "--resource-dir", resources_.path(),     "--no-startup-connect"};
    // The sanitizer's quarantine keeps freed memory mapped for a while; a small one shows
    // what the host really holds.
    options.environment = {brevanto_test::InheritedWith("ASAN_OPTIONS",
                                                        "quarantine_size_mb=1:thread_local_quarantine_size_kb=64:"
                                                        "allocator_release_to_os_interval_ms=100")};
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    host_ = std::make_unique<HostProcess>(options);
    ASSERT_TRUE(host_->WaitForLine("daemonReady", kStartTimeout)) << host_->Stderr();
    ASSERT_TRUE(FreshStatusAnswered());
    rss_before_ = host_->ResidentKiB();
    threads_before_ = ProcStatusNumber(host_->pid(), "Threads:");
  }

  // A new connection gets the host's status.
  bool FreshStatusAnswered() {
    const int fd = brevanto_test::ConnectToChannel(host_->SocketPath());
    if (fd < 0) return false;
    const ChannelFrame reply = brevanto_test::AskChannel(fd, pc::kStatus, "");
    close(fd);
    return reply.kind == pc::kReplyData && brevanto_test::ParseJson(reply.payload)["status"].isInt();
  }

  // Prints the host's resident memory and threads against the start, for the record.
  void PrintFigures(const char* what) {
    std::printf("[ figures  ] %s: resident %lld KiB (start %lld, peak %lld), threads %lld (start %lld)\n", what,
                static_cast<long long>(host_->ResidentKiB()), static_cast<long long>(rss_before_),
                static_cast<long long>(host_->PeakResidentKiB()),
                static_cast<long long>(ProcStatusNumber(host_->pid(), "Threads:")),
                static_cast<long long>(threads_before_));
  }

  // The end of the host's log, for a failure message.
  std::string LogTail() const {
    const std::string log = host_->Stderr();
    return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }

  void StopHost() {
    const int fd = brevanto_test::ConnectToChannel(host_->SocketPath());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(brevanto_test::AskChannel(fd, pc::kStop, "1").kind, pc::kReplyDone);
    close(fd);
    const int status = host_->WaitExit(kStopTimeout);
    EXPECT_EQ(status, 0) << LogTail();
  }

  brevanto_test::TempDir data_;
  brevanto_test::TempDir logs_;
  brevanto_test::TempDir resources_;
  const int port_ = brevanto_test::FreeLoopbackPort();
  std::unique_ptr<HostProcess> host_;
  int64_t rss_before_ = 0;
  int64_t threads_before_ = 0;
};

TEST_F(ChannelHostileInputTest, DeeplyNestedMessagesAreRefusedAndTheHostAnswers) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string values = "[";
  while (values.size() < (60u << 20)) values += "1,";
  values += "1]";
  ASSERT_TRUE(host_->ResetPeakResident());
  for (const std::string& message : {HostileNesting(1001), HostileNesting(100000), values}) {
    SCOPED_TRACE(message.size());
    const int fd = brevanto_test::ConnectToChannel(host_->SocketPath());
    ASSERT_GE(fd, 0);
    const ChannelFrame reply = brevanto_test::AskChannel(fd, pc::kMessageWithReply, message);
    EXPECT_EQ(reply.kind, pc::kReplyData);
    EXPECT_EQ(reply.payload, "");
    // Without a reply it goes the same way, quietly.
    ASSERT_TRUE(brevanto::WriteChannelFrame(fd, pc::kMessageWithoutReply, message));
    close(fd);
    EXPECT_TRUE(FreshStatusAnswered()) << host_->Stderr().substr(0, 4000);
  }
  EXPECT_TRUE(host_->Running());
  // Those without a reply may still be on their way.
  EXPECT_TRUE(brevanto_test::WaitUntil([&] {
    const std::string log = host_->Stderr();
    return Occurrences(log, "Provider channel: refused a message of 2002 bytes: nesting deeper than 64") == 2 &&
           Occurrences(log, "bytes: longer than 1048576 bytes and no log bundle") == 2;
  })) << host_->Stderr().substr(0, 4000);
  EXPECT_TRUE(FreshStatusAnswered());
  PrintFigures("nested and 60 MiB messages");

  // Start options as deep: the host ends as after any start it refuses, not by an abort.
  const int fd = brevanto_test::ConnectToChannel(host_->SocketPath());
  ASSERT_GE(fd, 0);
  const ChannelFrame reply = brevanto_test::AskChannel(fd, pc::kStart, HostileNesting(1001));
  EXPECT_EQ(reply.kind, pc::kReplyError);
  EXPECT_EQ(brevanto_test::ParseJson(reply.payload)["code"].asInt(), 3);
  close(fd);
  EXPECT_EQ(host_->WaitExit(kStopTimeout), 0) << host_->Stderr().substr(0, 4000);
}

TEST_F(ChannelHostileInputTest, LengthsAnnouncedAndNeverSentTakeNoMemory) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(host_->ResetPeakResident());
  std::vector<int> senders;
  // Four messages that announce the largest length a message may have, and stop.
  for (int i = 0; i < 4; ++i) {
    senders.push_back(brevanto_test::ConnectToChannel(host_->SocketPath()));
    ASSERT_GE(senders.back(), 0);
    ASSERT_TRUE(brevanto_test::SendAllBytes(senders.back(), std::string("\x04\0\0\0\x01", 5)));
  }
  // Start options and a status that announce more than their kind takes are closed at once.
  for (const std::string& header : {std::string("\x04\0\0\0\x03", 5), std::string("\x04\0\0\0\x07", 5)}) {
    const int fd = brevanto_test::ConnectToChannel(host_->SocketPath());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(brevanto_test::SendAllBytes(fd, header));
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    close(fd);
  }
  EXPECT_TRUE(FreshStatusAnswered());
  EXPECT_TRUE(host_->Running());
  PrintFigures("four 64 MiB lengths announced");
  for (int fd : senders) close(fd);
  ASSERT_NO_FATAL_FAILURE(StopHost());
}

TEST_F(ChannelHostileInputTest, ThousandsOfIdleConnectionsHoldNeitherThreadsNorDescriptors) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string path = host_->SocketPath();
  // The listening socket alone, once the host has closed its end of the start's status question.
  ASSERT_TRUE(brevanto_test::WaitUntil([&] { return HostSocketsAt(host_->pid(), path) == 1; }))
      << HostSocketsAt(host_->pid(), path) << " sockets of the channel";
  const size_t descriptors_before = HostDescriptors(host_->pid());
  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    const int fd = brevanto_test::ConnectToChannel(host_->SocketPath());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  EXPECT_TRUE(FreshStatusAnswered());
  EXPECT_TRUE(host_->Running());
  PrintFigures("2,000 idle connections");
  std::printf("[ figures  ] descriptors: %zu with 2,000 idle connections, %zu before\n", HostDescriptors(host_->pid()),
              descriptors_before);
  EXPECT_LE(HostSocketsAt(host_->pid(), path), 1 + brevanto::ProviderChannel::kMaxConnections);
  for (int fd : idle) close(fd);
  // The host closes its ends as the peers go, without waiting for another connection.
  EXPECT_TRUE(brevanto_test::WaitUntil([&] { return HostSocketsAt(host_->pid(), path) == 1; }))
      << HostSocketsAt(host_->pid(), path) << " sockets of the channel";
  EXPECT_TRUE(FreshStatusAnswered());
  ASSERT_NO_FATAL_FAILURE(StopHost());
}

TEST_F(ChannelHostileInputTest, AHostOutOfDescriptorsBacksOffAndServesAgainOnceSomeAreFree) {
  // The undefined-behaviour sanitizer reads a vtable it has not seen yet through a pipe, which a
  // host without descriptors cannot open: it then reports a valid object as one of the wrong
  // type and ends the host. Its suppression of that check needs the object's type or the code's
  // symbols, which it cannot read then either, so this host goes on after a report (the
  // sanitized build lets vptr reports through where the run asks), and the test fails on any
  // other report itself (see below).
  // (The sanitizer reads the file at the host's start only.)
  const brevanto_test::TempDir scratch;
  const std::string suppressions = scratch.File("ubsan-suppressions");
  std::ofstream(suppressions) << "vptr_check:*\n";
  ASSERT_NO_FATAL_FAILURE(Start(
      {brevanto_test::InheritedWith("UBSAN_OPTIONS", "suppressions=" + suppressions + ":halt_on_error=0")}));
  // The engine's own start-up also needs descriptors; the channel is what is tried here.
  ASSERT_TRUE(brevanto_test::WaitUntil(
      [&] { return host_->Stderr().find("\"requestType\":\"featureflags\"") != std::string::npos; }, kStartTimeout,
      std::chrono::milliseconds(50)))
      << LogTail();
  rlimit original;
  ASSERT_EQ(prlimit(host_->pid(), RLIMIT_NOFILE, nullptr, &original), 0);
  // Room for two more descriptors, then a crowd.
  const rlimit tight = {HostDescriptors(host_->pid()) + 2, original.rlim_max};
  ASSERT_EQ(prlimit(host_->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<int> crowd;
  for (int i = 0; i < 10; ++i) {
    const int fd = brevanto_test::ConnectToChannel(host_->SocketPath(), false);
    if (fd >= 0) crowd.push_back(fd);
  }
  const std::string line = "Provider channel cannot accept connections: Too many open files; retrying every 250 ms";
  EXPECT_TRUE(brevanto_test::WaitUntil([&] { return host_->Stderr().find(line) != std::string::npos; }))
      << host_->Stderr().substr(0, 4000);
  ASSERT_EQ(prlimit(host_->pid(), RLIMIT_NOFILE, &original, nullptr), 0);
  for (int fd : crowd) close(fd);
  EXPECT_TRUE(FreshStatusAnswered()) << LogTail();
  EXPECT_TRUE(host_->Running());
  // Once per period, not once per try.
  EXPECT_LE(Occurrences(host_->Stderr(), "Provider channel cannot accept connections"), 2u);
  ASSERT_NO_FATAL_FAILURE(StopHost());
  std::istringstream output(host_->Stderr());
  for (std::string report; std::getline(output, report);) {
    if (report.find("runtime error:") == std::string::npos) continue;
    EXPECT_NE(report.find("which does not point to an object of type"), std::string::npos) << report;
  }
}

// Every command of the engine, each text it reads (and every other name a command reads)
// 4 KiB long, as text and as a list of one text, a payload that is such a text, and the
// command's further words such texts too: the engine handles them without a log line that
// shows such a text whole. Left out: "exit", "dev_crash" and "clear_settings" end or empty
// the engine, "erase_all_log_files" and "set_daemon_log_settings" would take away the lines
// looked at.
TEST_F(ChannelHostileInputTest, CommandsWithHugeTextsLeaveOnlyShortLogLines) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::vector<std::string> commands = {
      "account_check", "account_create", "account_link", "add_net_daily_limit_boost", "allow_auto_account",
      "allow_networksharing_pair", "cancel_speedtest", "check_captive_networks", "clear_streaming_stats",
      "connect_to_networkshare_connectcode", "dev_mode", "dev_request_image", "generate_logs",
      "get_isp_actions", "get_networksharing_discovery", "handle_nag", "handle_newadapter", "handle_overlimit",
      "handle_url_scheme", "ignore_overlimit", "kestoran_refresh_settings", "kestoran_refresh_stats",
      "kestoran_set_monitoring_ping_destination", "kestoran_set_routing_mode", "login", "login_auto",
      "login_local_only", "login_oauth", "logout", "perform_isp_action", "post_message", "reconnect_to_networkshare",
      "remove_adapter", "report_cell_network", "report_ext_speedtest_result", "report_external_disconnect_events",
      "report_network_handle", "report_network_share", "report_tun_fd", "report_wifi_ssid",
      "request_account_deletion", "request_accounting_data", "request_activation_code", "request_connected_server",
      "request_connection_settings", "request_connection_stats", "request_current_state", "request_debug_stats",
      "request_default_brevanto_settings", "request_dev_settings", "request_directory", "request_directory_url",
      "request_disconnect_reason", "request_dscp_settings", "request_feature_flags", "request_firewall_settings",
      "request_historic_connection_stats", "request_localproxy_settings", "request_log_settings",
      "request_login_params", "request_networks", "request_networksharing_pair", "request_networksharing_settings",
      "request_networksharing_sharesavailable", "request_non_vpn_apps", "request_privacy_settings",
      "request_proxied_network", "request_recent_apps", "request_referrer_data", "request_server_settings",
      "request_session_stats", "request_speedtest_results", "request_streaming_settings", "request_streaming_stats",
      "request_system_data", "request_system_error", "request_traffic_rules", "request_user_location",
      "request_vendor_local_settings", "request_vendor_remote_settings", "request_vendor_user_data",
      "request_version_data", "reset_network_usage", "send_feedback", "send_log_report", "server_auto_connect",
      "server_disconnect", "set_accounting_data", "set_advanced_isp_stats", "set_allow_chacha_encryption",
      "set_allow_connect", "set_allowed_ip_versions", "set_app_lookup_enabled", "set_app_name", "set_base_analytics",
      "set_bonding_filter_enabled", "set_connection_algorithm", "set_connection_enable_default_route",
      "set_connection_exclude_private_ip", "set_connection_forward_ports", "set_connection_transport",
      "set_cplogin_enable", "set_custom_exclude_ip_ranges", "set_daemon_log_settings",
      "set_default_brevanto_settings", "set_dev_jumbo_packets", "set_dev_limit_single_conn", "set_device_role",
      "set_directory_domain", "set_directory_gateway_uri", "set_disconnect_on_exit", "set_dns_servers",
      "set_do_not_store_credentials", "set_downstream_subnets", "set_dscp_monitoring_tags", "set_dscp_queues",
      "set_dummy_starlink_stats", "set_enable_automatic_connection_priority", "set_encryption_enabled",
      "set_fake_location", "set_firewall_domains", "set_firewall_ipv4", "set_firewall_ipv6", "set_firewall_mode",
      "set_firewall_ports", "set_fixed_delay", "set_global_retransmission", "set_header_compression",
      "set_isp_stats_fast_poll", "set_language", "set_localproxy_applications", "set_localproxy_bypass",
      "set_localproxy_domains", "set_localproxy_domainwatchlist", "set_localproxy_domainwatchlist_enable",
      "set_localproxy_enabled", "set_localproxy_ipv4", "set_localproxy_ipv6", "set_localproxy_matchmode",
      "set_localproxy_ports", "set_localproxy_reset_bypass", "set_max_redundant_sends", "set_maximum_connect_retry",
      "set_maximum_transport_retry", "set_network_daily_limit", "set_network_directional_modes", "set_network_limit",
      "set_network_overlimit_rate", "set_network_parallel_sockets", "set_network_priority", "set_network_ratelimit",
      "set_networksharing_always_on_discovery", "set_networksharing_auto_pair_behavior",
      "set_networksharing_client_enabled", "set_networksharing_display_name",
      "set_networksharing_ffvc_zthjtkj_behavior", "set_networksharing_p2p_enabled",
      "set_networksharing_peer_allow_as_client", "set_networksharing_peer_allow_as_host",
      "set_networksharing_peer_auto_reconnect", "set_non_vpn_apps", "set_obstruction_map_interest",
      "set_overflow_threshold", "set_packet_aggregation", "set_packet_pool_size", "set_priority_overflow_threshold",
      "set_privacy_accepted_policy", "set_privacy_api_protection", "set_privacy_app_analytics", "set_privacy_crash",
      "set_privacy_dnsleak", "set_privacy_ipleak", "set_privacy_killswitch", "set_privacy_ondemand",
      "set_reporting_key", "set_request_to_disable_doh", "set_residential_proxy_enabled", "set_server_connectbest",
      "set_share_facebooklike", "set_startup_connect", "set_streaming_domains", "set_streaming_ipv4",
      "set_streaming_ipv6", "set_streaming_ports", "set_target_num_connections", "set_tcp_cca", "set_traffic_rules",
      "set_transport_rotation_minutes", "set_ulp_context_data", "set_ulp_report_interval_seconds",
      "set_user_messagehandled", "set_vendor_local_settings", "set_vendor_user_data", "signal_power_state",
      "speedtest", "start_networksharing_discovery", "start_new_ulp_report", "stat_subscribe", "streamtest",
      "tun_closed", "unpair_networksharing_peer", "update_oauth", "wifi_low_signal"};
  const std::vector<std::string> fields = {
      "accepted_policy", "action_id", "adapter", "algorithm", "bssid", "cmd", "connect_code",
      "connect_to_best_method", "countryCode", "directory", "directoryDomain", "display_name", "domain", "domains",
      "download", "email", "error", "extendedDisconnectReason", "feedback", "filename", "guid", "handle", "id",
      "ifname", "ipv4", "ipv6", "key", "key128", "language", "matchMode", "message", "message_id", "mode",
      "monitoring_ping_destination", "name", "network", "oauth", "password", "ports", "refresh_token",
      "request_image", "role", "routing_mode", "rules", "server", "sessionUUID", "ssid", "system_language",
      "tcp_cca", "title", "transport_mode", "tunfd", "type", "upload", "url", "username", "uuid", "value",
      "vendorUserData", "auto_pair_behavior", "ffvc_zthjtkj_behavior", "apps", "names", "tags", "queues"};
  const std::string huge(4096, 'Q');
  Json::Value texts(Json::objectValue);
  Json::Value lists(Json::objectValue);
  for (const std::string& field : fields) {
    texts[field] = huge;
    lists[field].append(huge);
  }
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  const int fd = brevanto_test::ConnectToChannel(host_->SocketPath());
  ASSERT_GE(fd, 0);
  Json::Value text(huge);
  for (const std::string& name : commands) {
    for (const Json::Value* payload : {&texts, &lists, &text}) {
      Json::Value command(Json::arrayValue);
      command.append(name);
      command.append(*payload);
      command.append(huge);
      ASSERT_EQ(brevanto_test::AskChannel(fd, pc::kMessageWithReply, Json::writeString(compact, command)).kind,
                pc::kReplyData)
          << name;
    }
  }
  // The engine handles its messages in order: once this one is handled, all came before.
  ASSERT_EQ(brevanto_test::AskChannel(fd, pc::kMessageWithReply, R"(["handle_nag",{"type":"sweep-end"}])").kind,
            pc::kReplyData);
  close(fd);
  EXPECT_TRUE(brevanto_test::WaitUntil(
      [&] { return host_->Stderr().find("handleNagMessageFor sweep-end") != std::string::npos; },
      std::chrono::seconds(60), std::chrono::milliseconds(50)))
      << LogTail();
  EXPECT_TRUE(host_->Running()) << LogTail();
  // Every line that shows one of the texts, by where it was written.
  std::map<std::string, std::string> long_lines;
  auto scan = [&](const std::string& text) {
    std::istringstream lines(text);
    // A line of a document written over several lines counts for the line that began it.
    std::string where;
    for (std::string line; std::getline(lines, line);) {
      const size_t source = line.find(".cc:");
      if (source != std::string::npos) {
        where = line.substr(0, line.find(':', source + 4));
        where = where.substr(where.rfind(' ') + 1);
      }
      if (line.find(std::string(kShownTextBytes, 'Q')) != std::string::npos) {
        long_lines.emplace(where, line.substr(0, 160));
      }
    }
  };
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(logs_.path(), error)) {
    if (entry.path().filename().string().rfind("brevanto_", 0) == 0) scan(brevanto_test::ReadFileText(entry.path()));
  }
  scan(host_->Stderr());
  for (const auto& [where, line] : long_lines) ADD_FAILURE() << where << ": " << line;
  ASSERT_NO_FATAL_FAILURE(StopHost());
}

// A pids controller of cgroup v1 that the test made, holding the host; removed at the end.
class PidsGroup {
 public:
  explicit PidsGroup(pid_t pid) {
    const std::string root = "/sys/fs/cgroup/pids";
    path_ = root + "/brevanto-test-" + std::to_string(getpid()) + "-" + std::to_string(pid);
    if (mkdir(path_.c_str(), 0755) != 0) {
      path_.clear();
      return;
    }
    if (!Write("cgroup.procs", std::to_string(pid))) Remove();
  }
  ~PidsGroup() { Remove(); }
  bool ok() const { return !path_.empty(); }
  int64_t current() const {
    std::ifstream in(path_ + "/pids.current");
    int64_t value = -1;
    in >> value;
    return value;
  }
  bool Write(const std::string& file, const std::string& value) {
    std::ofstream out(path_ + "/" + file);
    out << value;
    out.flush();
    return out.good();
  }

 private:
  void Remove() {
    if (path_.empty()) return;
    // The host goes back to the root group first; a group with members cannot be removed.
    std::ifstream procs(path_ + "/cgroup.procs");
    for (std::string pid; std::getline(procs, pid);) {
      std::ofstream("/sys/fs/cgroup/pids/cgroup.procs") << pid;
    }
    rmdir(path_.c_str());
    path_.clear();
  }
  std::string path_;
};

TEST_F(ChannelHostileInputTest, AThreadThatCannotStartEndsNeitherTheHostNorTheChannel) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A host that has answered once has a request thread; this one must start the next.
  std::vector<int> waiting;
  PidsGroup group(host_->pid());
  if (!group.ok()) GTEST_SKIP() << "no writable pids cgroup (/sys/fs/cgroup/pids) to hold the host in";
  ASSERT_TRUE(group.Write("pids.max", std::to_string(group.current())));
  // Long polls hold the request thread there is; each further request needs a thread. Fewer
  // connections than the channel serves at once, so that none makes room for another.
  static_assert(brevanto::ProviderChannel::kMaxConnections > 20);
  for (int i = 0; i < 20; ++i) {
    const int fd = brevanto_test::ConnectToChannel(host_->SocketPath());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(brevanto::WriteChannelFrame(fd, pc::kStatus, i < 2 ? "3" : ""));
    waiting.push_back(fd);
  }
  EXPECT_TRUE(brevanto_test::WaitUntil([&] {
    return host_->Stderr().find("Provider channel: cannot start a request thread") != std::string::npos;
  })) << host_->Stderr().substr(0, 4000);
  EXPECT_TRUE(host_->Running());
  ASSERT_TRUE(group.Write("pids.max", "max"));
  // Every request is answered once threads can start again.
  for (size_t i = 2; i < waiting.size(); ++i) {
    ChannelFrame reply;
    EXPECT_EQ(brevanto::ReadChannelFrame(waiting[i], &reply), brevanto::FrameRead::kFrame) << i;
  }
  for (int fd : waiting) close(fd);
  EXPECT_TRUE(FreshStatusAnswered());
  PrintFigures("20 requests under a pids limit");
  ASSERT_NO_FATAL_FAILURE(StopHost());
}

}  // namespace
