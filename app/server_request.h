/*
 * Declares the API client and the record that describes a failed server allocation. Requests
 * return void and the signals carry results, so a listener has to be connected before the request
 * it waits for. Credentials, the cached directory and the server records share lock_, while the
 * two switches are atomics and the network manager is a static shared by all instances. Initialize
 * creates the request threads, and StopThreads or the destructor ends them.
 */
#ifndef APP_SERVER_REQUEST_H_
#define APP_SERVER_REQUEST_H_

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/engine_message_data.h"
#include "app/request_error_behavior.h"
#include "base/enum_names.h"
#include "base/server_descriptor.h"
#include "rtc_base/sigslot.h"

namespace rtc {
class Thread;
}

namespace brevanto {

class AutoConnect;
class BrevantoNetworkManager;
class BrevantoTransportChannel;

// Why a server allocation failed (the argument of SignalServerAllocationError).
struct ServerAllocationError {
  // The server that was asked.
  ServerDescriptor server;
  LoginErrorType error = OK_NO_ERROR;
  std::string message;
  // Empty means that no transfer error was recorded, which is distinct from a recorded 0.
  std::optional<int32_t> transfer_error;
  std::optional<int32_t> http_status;
  ReqestErrorBehaviorFlags flags;
};

// The client of the service's HTTPS API: sign-in, directory, server allocation, account
// requests and reports. It works on its request threads "web-req-0" and "web-req-1" and
// raises its results on "main". Until the HTTPS client is built it keeps its credentials,
// caches and threads, and requests that need the service are accepted and do nothing.
class ServerRequest {
 public:
  // Defined in the source file, as the destructor is: the unique_ptr members need rtc::Thread
  // complete, and here it is only declared.
  ServerRequest();
  // Stops the threads. A subclass's own members are already destroyed by then, so one whose work
  // runs on these threads has to call StopThreads in its own destructor.
  virtual ~ServerRequest();
  ServerRequest(const ServerRequest&) = delete;
  ServerRequest& operator=(const ServerRequest&) = delete;

  // Creates and starts the request threads.
  void Initialize();
  // Stops the request threads and waits for them.
  void StopThreads();
  void SetRequestUUID(const std::string& uuid);
  std::string GetRequestUUID() const;
  // Applies to all instances at once. The pointer is stored without ownership or a lock, so the
  // manager must outlive its use here and be set before other threads read it.
  static void SetNetworkManager(BrevantoNetworkManager* network_manager) { network_manager_ = network_manager; }

  void SetUsername(const std::string& user_name);
  // Switches back to password sign-in; a token set earlier stays stored until ClearCredentials or
  // the next SetOauth.
  void SetPassword(const std::string& password);
  // Switches to token sign-in.
  void SetOauth(const std::string& token);
  bool IsUsingOauth() const;
  // Also drops the cached directory; the request UUID and the server records stay.
  void ClearCredentials();
  std::string GetStoredUsername() const;
  void ClearConnectionHandles(bool now);
  void completeUserReports(bool with_sign_out_report);
  void SendDisconnectEventReports();
  void NotifyNetStats();
  void SetULPDebugLoggingEnabled(bool enabled) { ulp_debug_logging_.store(enabled); }

  void RequestDirectoryList(bool force);
  bool IsCachedDirectoryEmpty() const;
  // Raises SignalDirectoryList with the cached directory.
  void SignalDirectory();
  // Shares the document instead of copying it: a change the caller makes later through its own
  // pointer shows in the cache and is not covered by lock_. Null empties the cache.
  void SetDirectoryCache(std::shared_ptr<Json::Value> directory);
  void ClearCachedDirectory();
  void RequestFeatureFlags();
  void AccountCheck(const std::string& user_name, bool automatic);
  void AccountCreate(const std::string& user_name, const std::string& password, bool automatic);
  void AccountLink(const std::string& user_name, const std::string& password, bool create);
  void AccountDelete();
  void RequestActivationCode(const std::string& device_id);
  void RequestActivationCodeCheck(const std::string& device_id, const std::string& code);
  void EndActivationCodeRequest();
  void SendUserMessageHandled(const Json::Value& message_ids);
  void SendShareFacebookLike();
  void ReportAcceptedPolicy(const std::string& date);

  void AllocateServer(const Json::Value& server);
  Json::Value getLastAllocatedServerJsonObj() const;
  std::string getLastAllocatedServerId() const;
  bool getLastAllocatedServerTorrentSupport() const;
  bool getLastAllocatedServerIsPrivate() const;
  void SetLastServer(const Json::Value& server);
  // Takes ownership of `test`.
  void RunAutoConnect(std::shared_ptr<AutoConnect> handler, ServerTestData* test);
  void RequestGeoipLocation(const Json::Value& connections);
  void CheckForCaptivePortal(BrevantoTransportChannel* channel, const std::string& guid);
  void SendLogReport(const std::string& url, const std::string& email, const std::string& message,
                     const std::string& filename, const std::string& display_filename);
  static std::string GetBypassRemoteUrl(const std::string& base);
  void DownloadBypassRemoteList(const std::string& base);

  // The pointer is null when SignalDirectory is called with nothing cached.
  sigslot::signal<std::shared_ptr<Json::Value>> SignalDirectoryList;
  sigslot::signal<std::string, bool> SignalUserObjectData;
  sigslot::signal<std::string, bool> SignalBrevantoObjectData;
  sigslot::signal<> SignalServerAllocating;
  sigslot::signal<Json::Value> SignalUserSuppressedMessageResult;
  sigslot::signal<ServerConnectData*> SignalServerAllocated;
  sigslot::signal<ServerAllocationError> SignalServerAllocationError;
  sigslot::signal<LoginErrorType, std::string, std::string, ReqestErrorBehaviorFlags> SignalLoginError;
  sigslot::signal<> SignalLoginSuccess;
  sigslot::signal<bool, std::string> SignalAccountDeleteResult;
  sigslot::signal<LoginErrorType, std::string, std::string> SignalAccountCheckResult;
  sigslot::signal<LoginErrorType, std::string, std::string> SignalAccountCreateResult;
  sigslot::signal<Json::Value> SignalDirectoryLocation;
  sigslot::signal<> SignalUlpNetStatSuccess;
  sigslot::signal<> SignalServerRequestActive;
  sigslot::signal<std::string> SignalSuccessfulDirectoryURL;
  sigslot::signal<Json::Value> SignalGeoipComplete;
  sigslot::signal<Json::Value> SignalDynamicConnectionDataComplete;
  sigslot::signal<Json::Value> SignalCaptivityResults;
  sigslot::signal<std::string> SignalForcedNag;
  sigslot::signal<ActivationCodeMsgData*> SignalActivationCodeResult;
  sigslot::signal<Json::Value> SignalFeatureFlagsResult;
  // Passed by non-const reference: a listener can edit the document, and a listener called after
  // it sees the edit.
  sigslot::signal<Json::Value&> SignalTeamSettings;
  sigslot::signal<Json::Value&> SignalVendorRemoteSettings;
  sigslot::signal<Json::Value> SignalRemoteBypassList;
  sigslot::signal<LoginErrorType, std::string, std::string> SignalLogReportResult;

 private:
  static BrevantoNetworkManager* network_manager_;

  mutable std::mutex lock_;  // guards the members below
  std::string request_uuid_;
  std::string user_name_;
  std::string password_;
  std::string oauth_token_;
  bool using_oauth_ = false;
  std::shared_ptr<Json::Value> directory_cache_;
  // Starts as null, for which the getters answer with a null value, an empty string and false.
  Json::Value last_allocated_server_;
  Json::Value last_server_;

  // Outside lock_: Initialize and StopThreads use these pointers without it, so the two calls must
  // not overlap.
  std::unique_ptr<rtc::Thread> request_thread_0_;
  std::unique_ptr<rtc::Thread> request_thread_1_;
  std::atomic<bool> threads_stopped_{false};
  std::atomic<bool> ulp_debug_logging_{false};
};

}  // namespace brevanto

#endif  // APP_SERVER_REQUEST_H_
