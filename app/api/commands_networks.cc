// Local API commands about the networks (adapters) that the engine bonds: priorities,
// directional modes, rate and usage limits, the notices about over-limit and new adapters,
// platform observations (Wi-Fi, cellular, power, descriptors and handles of other
// platforms) and the captive-portal sign-in of one network. "request_networks",
// "tun_closed", "request_proxied_network" and "check_captive_networks" post through
// post_only_cb.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "app/api/commands.h"
#include "base/message_ids.h"
#include "settings/stat_keys.h"

namespace brevanto {
namespace api_commands {

namespace {

// A real number of bytes cut toward zero; beyond the signed 64-bit range it saturates, so
// a huge limit stays huge and a huge negative one stays negative (the engine ignores those).
int64_t WholeBytes(double bytes) {
  if (std::isnan(bytes)) return 0;
  // 2^63 is exactly representable; every double below it converts without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  if (bytes >= kLimit) return std::numeric_limits<int64_t>::max();
  if (bytes <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(bytes));
}

// The handle's decimal text: blanks, an optional sign and the digits up to the first other
// character. Empty text, text without leading digits and values beyond 64 bits give 0.
int64_t HandleNumber(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) return 0;
  return static_cast<int64_t>(value);
}

void PostNetworkName(uint32_t id, const Json::Value& command, const char* key) {
  PostToMainFromApi(id, std::make_unique<StringMessageData>(ReadTextField(CommandPayload(command), key)));
}

void PostLimit(uint32_t id, const Json::Value& command, const char* bytes_key, bool with_reset_day) {
  const Json::Value& payload = CommandPayload(command);
  std::string network = ReadTextField(payload, "network");
  const int64_t bytes = WholeBytes(ReadRealField(payload, bytes_key));
  const int32_t reset_day = with_reset_day ? ReadIntField(payload, "resetDay") : 0;
  PostToMainFromApi(id, std::make_unique<SetNetworkLimitData>(std::move(network), bytes, reset_day));
}

}  // namespace

void handle_overlimit_cb(Json::Value command) { PostNetworkName(MSG_HANDLE_OVERLIMIT, command, "guid"); }

void handle_newadapter_cb(Json::Value command) { PostNetworkName(MSG_HANDLE_NEWADAPTER, command, "guid"); }

void set_net_priority_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  std::string network = ReadTextField(payload, "network");
  // Read unsigned; a value that the record's signed field cannot hold keeps the default.
  const uint32_t priority = ReadUIntField(payload, "priority");
  const int32_t kept =
      priority > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ? 0 : static_cast<int32_t>(priority);
  PostToMainFromApi(MSG_SET_NET_PRIORITY, std::make_unique<SetNetworkPriorityData>(std::move(network), kept));
}

void set_net_directional_modes_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  std::string network = ReadTextField(payload, "network");
  std::string upload = ReadTextField(payload, "upload");
  std::string download = ReadTextField(payload, "download");
  PostToMainFromApi(MSG_SET_NET_DIRECTIONAL_MODES, std::make_unique<SetNetworkDirectionalModeData>(
                                                       std::move(network), std::move(upload), std::move(download)));
}

void set_net_rate_limit_cb(Json::Value command) {
  // The payload keys are the statistics keys of the two rates.
  static const StatKeys keys;
  const Json::Value& payload = CommandPayload(command);
  std::string network = ReadTextField(payload, "network");
  const uint32_t download = ReadUIntField(payload, keys.downloadBps.c_str());
  const uint32_t upload = ReadUIntField(payload, keys.uploadBps.c_str());
  PostToMainFromApi(MSG_SET_NET_RATE_LIMIT,
                    std::make_unique<SetNetworkRateLimitData>(std::move(network), download, upload));
}

void set_net_limit_cb(Json::Value command) { PostLimit(MSG_SET_NET_LIMIT, command, "max", true); }

void set_net_daily_limit_cb(Json::Value command) { PostLimit(MSG_SET_NET_DAILY_LIMIT, command, "max", false); }

void add_net_daily_limit_boost_cb(Json::Value command) {
  PostLimit(MSG_ADD_NET_DAILY_LIMIT_BOOST, command, "value", false);
}

void tunfd_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  std::string tunfd = ReadTextField(payload, "tunfd");
  std::string error = ReadTextField(payload, "error");
  PostToMainFromApi(MSG_TUNFD, std::make_unique<TunFdMessageData>(std::move(tunfd), std::move(error)));
}

void networkhandle_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  std::string ifname = ReadTextField(payload, "ifname");
  const int64_t handle = HandleNumber(ReadTextField(payload, "handle"));
  std::string type = ReadTextField(payload, "type");
  PostToMainFromApi(MSG_NETWORKHANDLE, std::make_unique<NetworkHandleMessageData>(std::move(ifname), std::move(type),
                                                                                  static_cast<uint64_t>(handle)));
}

void ignore_overlimit_cb(Json::Value command) { PostNetworkName(MSG_IGNORE_OVERLIMIT, command, "guid"); }

void wifi_low_signal_cb(Json::Value command) {
  PostToMainFromApi(MSG_WIFI_LOW_SIGNAL,
                    std::make_unique<BoolMessageData>(ReadBoolField(CommandPayload(command), "low_signal")));
}

void wifi_ssid_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  std::string ssid = ReadTextField(payload, "ssid");
  std::string bssid = ReadTextField(payload, "bssid");
  // "*" stands for any adapter.
  std::string adapter = ReadTextField(payload, "adapter", "*");
  PostToMainFromApi(MSG_WIFI_SSID,
                    std::make_unique<WifiSsidMessageData>(std::move(ssid), std::move(bssid), std::move(adapter)));
}

void cell_network_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  std::string network = ReadTextField(payload, "network");
  const bool enabled = ReadBoolField(payload, "enabled", true);
  PostToMainFromApi(MSG_CELL_NETWORK, std::make_unique<CellularMessageData>(enabled, std::move(network)));
}

void remove_adapter_cb(Json::Value command) { PostNetworkName(MSG_REMOVE_ADAPTER, command, "guid"); }

void reset_network_usage_cb(Json::Value command) { PostNetworkName(MSG_RESET_NETWORK_USAGE, command, "guid"); }

void set_network_overlimit_rate_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  std::string network = ReadTextField(payload, "network");
  const uint32_t bps = ReadUIntField(payload, "bps");
  PostToMainFromApi(MSG_SET_NETWORK_OVERLIMIT_RATE,
                    std::make_unique<SetNetworkRateLimitData>(std::move(network), bps, bps));
}

void set_cplogin_enable_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  const bool enable = ReadBoolField(payload, "enable");
  std::string network = ReadTextField(payload, "network");
  if (enable) {
    PostToMainFromApi(MSG_SET_CPLOGIN_ENABLE, std::make_unique<StringMessageData>(std::move(network)));
  } else {
    PostToMainFromApi(MSG_SET_CPLOGIN_DISABLE);
  }
}

void set_network_parallel_sockets_cb(Json::Value command) {
  const Json::Value& payload = CommandPayload(command);
  std::string network = ReadTextField(payload, "guid");
  const uint32_t conns = ReadUIntField(payload, "conns");
  PostToMainFromApi(MSG_SET_NETWORK_PARALLEL_SOCKETS,
                    std::make_unique<SetNetworkParallelConnectionsData>(std::move(network), conns));
}

void set_enable_automatic_connection_priority_cb(Json::Value command) {
  const bool enable = ReadBoolField(CommandPayload(command), "enable_automatic_priority", true);
  PostToMainFromApi(MSG_SET_ENABLE_AUTOMATIC_CONNECTION_PRIORITY, std::make_unique<BoolMessageData>(enable));
}

void signal_power_state_cb(Json::Value command) {
  PostToMainFromApi(MSG_SIGNAL_POWER_STATE,
                    std::make_unique<BoolMessageData>(ReadBoolField(CommandPayload(command), "pluggedIn")));
}

}  // namespace api_commands
}  // namespace brevanto
