#ifndef APP_ENGINE_MESSAGE_DATA_H_
#define APP_ENGINE_MESSAGE_DATA_H_

// The records that engine messages carry (base/message_ids.h). A record belongs to the
// message: whoever posts gives it up, the handler releases it (or hands it on when it posts
// it again), and removing a pending message releases it. Records are plain value holders,
// filled once by their constructor and read, or moved out, by the handler. Fields that hold
// secrets (passwords, tokens) must never be logged.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/service/request_error_behavior.h"
#include "base/enum_names.h"
#include "base/value_message_data.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/thread.h"
#include "urlfetcher/request_helper.h"
#include "webrtc/engine_message_poster.h"

namespace brevanto {

class JsonResultMsgData : public ValueMessageData<Json::Value> {
 public:
  using ValueMessageData::ValueMessageData;
};

// One server entry of the ranked server list.
class ConnectMessageData : public ValueMessageData<Json::Value> {
 public:
  using ValueMessageData::ValueMessageData;
};

// A sign-in request. For an OAuth sign-in `user_name` holds the refresh token (empty when
// there is none) and `password` the access token.
class LoginMessageData : public rtc::MessageData {
 public:
  LoginMessageData(std::string user_name, std::string password, bool auto_account, bool oauth,
                   bool start_login)
      : user_name(std::move(user_name)),
        password(std::move(password)),
        auto_account(auto_account),
        oauth(oauth),
        start_login(start_login) {}
  // A sign-in against a directory of the caller's choice: never an automatic account.
  LoginMessageData(std::string user_name, std::string password, std::string directory, bool oauth,
                   bool start_login)
      : user_name(std::move(user_name)),
        password(std::move(password)),
        oauth(oauth),
        directory_given(true),
        directory(std::move(directory)),
        start_login(start_login) {}

  std::string user_name;
  std::string password;
  bool auto_account = false;
  bool oauth = false;
  bool directory_given = false;
  std::string directory;
  bool start_login = false;
};

class ConnectSettingsData : public rtc::MessageData {
 public:
  ConnectSettingsData(std::string method, std::string argument)
      : method(std::move(method)), argument(std::move(argument)) {}
  std::string method;
  std::string argument;
};

class SendLogReportMessageData : public rtc::MessageData {
 public:
  SendLogReportMessageData(std::string email, std::string message, std::string filename,
                           std::string display_filename)
      : email(std::move(email)),
        message(std::move(message)),
        filename(std::move(filename)),
        display_filename(std::move(display_filename)) {}
  std::string GetEmail() const { return email; }
  std::string GetMessage() const { return message; }
  std::string GetFilename() const { return filename; }
  std::string GetDisplayFilename() const { return display_filename; }

  std::string email;
  std::string message;
  std::string filename;
  std::string display_filename;
};

// The directory domain (for MSG_SET_DIRECTORY_DOMAIN) or gateway URI (for
// MSG_SET_DIRECTORY_GATEWAY_URI).
class DirectoryOverrideData : public rtc::MessageData {
 public:
  DirectoryOverrideData(std::string directory, bool sign_in_again)
      : directory(std::move(directory)), sign_in_again(sign_in_again) {}
  std::string GetDirectory() const { return directory; }
  std::string directory;
  bool sign_in_again = false;
};

class WifiSsidMessageData : public rtc::MessageData {
 public:
  WifiSsidMessageData(std::string ssid, std::string bssid, std::string adapter)
      : ssid(std::move(ssid)), bssid(std::move(bssid)), adapter(std::move(adapter)) {}
  std::string ssid;
  std::string bssid;
  std::string adapter;
};

class LanguageMessageData : public rtc::MessageData {
 public:
  LanguageMessageData(std::string language, std::string system_language)
      : language_(std::move(language)), system_language_(std::move(system_language)) {}
  std::string language() const { return language_; }
  std::string systemLanguage() const { return system_language_; }

 private:
  std::string language_;
  std::string system_language_;
};

class PostMessageData : public rtc::MessageData {
 public:
  PostMessageData(std::string cmd, Json::Value data) : cmd(std::move(cmd)), data(std::move(data)) {}
  std::string GetCmd() const { return cmd; }
  std::string cmd;
  Json::Value data;
};

// The connect code (MSG_CONNECT_TO_NETWORKSHARE_CONNECTCODE) or peer UUID
// (MSG_RECONNECT_TO_NETWORKSHARE).
class NetworkShareConnectData : public rtc::MessageData {
 public:
  NetworkShareConnectData(std::string connect_code, std::string second)
      : connect_code(std::move(connect_code)), second(std::move(second)) {}
  std::string GetConnectCode() const { return connect_code; }
  std::string connect_code;
  std::string second;
};

class NetworkSharePeerAllowData : public rtc::MessageData {
 public:
  NetworkSharePeerAllowData(std::string uuid, bool allow) : uuid(std::move(uuid)), allow(allow) {}
  std::string GetUUID() const { return uuid; }
  std::string uuid;
  bool allow = false;
};

class SpeedtestMessageData : public rtc::MessageData {
 public:
  SpeedtestMessageData(bool streaming_test, std::string guid)
      : streaming_test(streaming_test), guid_(std::move(guid)) {}
  std::string guid() const { return guid_; }
  bool streaming_test = false;

 private:
  std::string guid_;
};

class SetNetworkPriorityData : public rtc::MessageData {
 public:
  SetNetworkPriorityData(std::string guid, int32_t priority) : guid(std::move(guid)), priority(priority) {}
  std::string guid;
  int32_t priority = 0;
};

class SetNetworkRateLimitData : public rtc::MessageData {
 public:
  SetNetworkRateLimitData(std::string guid, uint32_t download_bps, uint32_t upload_bps)
      : guid(std::move(guid)), download_bps(download_bps), upload_bps(upload_bps) {}
  std::string guid;
  uint32_t download_bps = 0;
  uint32_t upload_bps = 0;
};

class SetNetworkLimitData : public rtc::MessageData {
 public:
  SetNetworkLimitData(std::string guid, int64_t max_bytes, int32_t reset_day)
      : guid(std::move(guid)), max_bytes(max_bytes), reset_day(reset_day) {}
  std::string guid;
  // Signed: the network manager ignores a negative limit.
  int64_t max_bytes = 0;
  // 0 for the daily limit and the daily boost.
  int32_t reset_day = 0;
};

class SetEncryptionData : public rtc::MessageData {
 public:
  SetEncryptionData(std::string guid, bool enable) : guid(std::move(guid)), enable(enable) {}
  std::string guid;
  bool enable = false;
};

class SetNetworkParallelConnectionsData : public rtc::MessageData {
 public:
  SetNetworkParallelConnectionsData(std::string guid, uint32_t conns) : guid(std::move(guid)), conns(conns) {}
  std::string guid;
  uint32_t conns = 0;
};

class SetNetworkDirectionalModeData : public rtc::MessageData {
 public:
  SetNetworkDirectionalModeData(std::string guid, std::string upload, std::string download)
      : guid(std::move(guid)), upload(std::move(upload)), download(std::move(download)) {}
  std::string guid;
  std::string upload;
  std::string download;
};

class HistoricStatsRequestData : public rtc::MessageData {
 public:
  HistoricStatsRequestData(uint64_t data_since, int64_t request_time_ms)
      : data_since(data_since), request_time_ms(request_time_ms) {}
  uint64_t data_since = 0;
  // The platform's millisecond clock when the request arrived.
  int64_t request_time_ms = 0;
};

class TargetNumConnectionsMessageData : public rtc::MessageData {
 public:
  TargetNumConnectionsMessageData(uint32_t upload, uint32_t download) : upload(upload), download(download) {}
  uint32_t upload = 0;
  uint32_t download = 0;
};

class IPVersionData : public rtc::MessageData {
 public:
  IPVersionData(bool ipv4, bool ipv6) : ipv4(ipv4), ipv6(ipv6) {}
  bool ipv4 = false;
  bool ipv6 = false;
};

class CellularMessageData : public rtc::MessageData {
 public:
  CellularMessageData(bool enabled, std::string network) : enabled(enabled), network(std::move(network)) {}
  bool enabled = false;
  std::string network;
};

class StatSubscribeMessageData : public rtc::MessageData {
 public:
  StatSubscribeMessageData(bool enable, Json::Value periods) : enable(enable), periods(std::move(periods)) {}
  bool enable = false;
  Json::Value periods;
};

class IspActionMessageData : public rtc::MessageData {
 public:
  IspActionMessageData(std::string guid, std::string action_id, Json::Value value)
      : guid(std::move(guid)), action_id(std::move(action_id)), value(std::move(value)) {}
  std::string guid;
  std::string action_id;
  Json::Value value;
};

class DomainWatchlistEnableMsgData : public rtc::MessageData {
 public:
  DomainWatchlistEnableMsgData(std::string title, bool enabled) : title(std::move(title)), enabled(enabled) {}
  std::string title;
  bool enabled = false;
};

class VendorSettingsMsgData : public rtc::MessageData {
 public:
  VendorSettingsMsgData(Json::Value settings, bool merge) : settings(std::move(settings)), merge(merge) {}
  Json::Value settings;
  bool merge = false;
};

class TunFdMessageData : public rtc::MessageData {
 public:
  TunFdMessageData(std::string tunfd, std::string error) : tunfd(std::move(tunfd)), error(std::move(error)) {}
  std::string tunfd;
  std::string error;
};

class NetworkHandleMessageData : public rtc::MessageData {
 public:
  NetworkHandleMessageData(std::string ifname, std::string type, uint64_t handle)
      : ifname(std::move(ifname)), type(std::move(type)), handle(handle) {}
  std::string ifname;
  std::string type;
  uint64_t handle = 0;
};

class AccountManagerData : public rtc::MessageData {
 public:
  AccountManagerData(std::string user_name, std::string password, std::string third, bool create)
      : user_name(std::move(user_name)), password(std::move(password)), third(std::move(third)), create(create) {}
  std::string user_name;
  std::string password;
  // Empty when the local API fills the record.
  std::string third;
  bool create = false;
};

class LoginConnectErrorData : public rtc::MessageData {
 public:
  LoginConnectErrorData(LoginErrorType error, std::string message, ReqestErrorBehaviorFlags flags = {})
      : error(error), message(std::move(message)), flags(flags) {}
  LoginErrorType error;
  std::string message;
  ReqestErrorBehaviorFlags flags;
};

using ServerList = std::vector<Json::Value>;

// The servers of one automatic server selection (best first once ranked), and the networks
// its server tests may use (filled by the service client before the tests).
class ServerTestData : public rtc::MessageData {
 public:
  ServerTestData() = default;
  explicit ServerTestData(std::unique_ptr<ServerList> servers) : servers(std::move(servers)) {}
  std::unique_ptr<ServerList> servers;
  std::vector<RequestHelper::InterfaceEntry> interfaces;
  // The handler the record is posted to, kept alive while the record is queued or handled.
  std::shared_ptr<rtc::MessageHandler> handler;
};

// The result of a server allocation: candidate addresses per transport, the tunnel
// addresses and the session token. `tunnel_ipv6` is nil when the server gave none.
class ServerConnectData : public rtc::MessageData {
 public:
  std::vector<rtc::SocketAddress> udp_candidates;
  std::vector<rtc::SocketAddress> udp_candidates_v6;
  std::vector<rtc::SocketAddress> tcp_candidates;
  std::vector<rtc::SocketAddress> tcp_candidates_v6;
  std::vector<rtc::SocketAddress> https_candidates;
  std::vector<rtc::SocketAddress> https_candidates_v6;
  rtc::IPAddress tunnel_ipv6;
  rtc::IPAddress tunnel_ipv4;
  rtc::IPAddress tunnel_ipv4_gateway;
  rtc::IPAddress tunnel_ipv4_mask;
  std::string token;
};

// The outcome of a device sign-in code request, carried by a signal rather than a message.
class ActivationCodeMsgData : public rtc::MessageData {
 public:
  ActivationCodeMsgData(std::string code, std::string url) : code(std::move(code)), url(std::move(url)) {}
  ActivationCodeMsgData(LoginErrorType error, std::string message) : error(error), message(std::move(message)) {}
  std::string code;
  std::string url;
  LoginErrorType error = OK_NO_ERROR;
  std::string message;
};

}  // namespace brevanto

#endif  // APP_ENGINE_MESSAGE_DATA_H_
