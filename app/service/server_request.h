#ifndef APP_SERVICE_SERVER_REQUEST_H_
#define APP_SERVICE_SERVER_REQUEST_H_

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/engine/message_data.h"
#include "app/engine/service_engine.h"
#include "app/service/request_error_behavior.h"
#include "base/enum_names.h"
#include "base/server_descriptor.h"
#include "rtc_base/critical_section.h"
#include "rtc_base/location.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"
#include "ulp/ulp_messages.h"
#include "urlfetcher/request_helper.h"

namespace brevanto {

class AutoConnect;
class BrevantoNetworkManager;
class BrevantoTransportChannel;
class IPBank;
class RequestNetworkSource;
class SessionReportSource;

// Why a server allocation failed (the argument of SignalServerAllocationError).
struct ServerAllocationError {
  // The server that was asked.
  ServerDescriptor server;
  LoginErrorType error = OK_NO_ERROR;
  std::string message;
  std::optional<int32_t> transfer_error;
  std::optional<int32_t> http_status;
  ReqestErrorBehaviorFlags flags;
};

// The client of the service's HTTPS API: sign-in and the server directory, server
// allocation, account requests, reports and lookups.
//
// Entry points run on the engine thread "main". Each posts a request record to one of the
// client's request threads, "web-req-0" (sign-in, directory, allocation, accounts,
// activation, server tests), "web-req-1" (reports, lookups, log upload) or, for captive-portal
// checks, "captiveRequest" (made on demand), where a worker carries out the blocking HTTPS
// exchange and posts its result back to "main" through the engine; the client's OnMessage
// turns it into a signal there. Every signal is raised on "main".
//
// Locks, all recursive: `state_lock_` guards the credentials, the directory cache and its
// time, the directory-request flag and the last allocated server; `active_requests_lock_`
// the request UUID and the live requests; `captive_lock_` the captive check's flag;
// `activation_lock_` the activation-code state. `state_lock_` is taken before the settings
// lock, never after it. No lock is held while a request runs.
//
// The owner calls StopThreads before it destroys the client (the destructor does when the
// owner has not); unsent connection-attempt reports are then discarded.
class ServerRequest : public sigslot::has_slots<>, public rtc::MessageHandler {
 public:
  // What a request authenticates with.
  enum AuthSourceType {
    NO_AUTH = 0,
    // The OAuth token when there is one, else the service account of the settings.
    SERVICE_AUTH = 1,
    // The OAuth token when there is one, else the user's own name and password.
    USER_AUTH = 2,
  };
  enum RequestType {
    GET = 0,
    POST = 1,
    PUT = 2,
  };

  // Request and result records; see server_request_records.h.
  class RequestData;
  class DirectoryRequest;
  class AllocateRequest;
  class ActivationCodeRequestData;
  class UserDataRequestData;
  class NotifyUserMessageHandledRequest;
  class NotifyShareFacebookLikeRequest;
  class NotifyAcceptedPolicyRequest;
  class BypassListRequest;
  class AccountLinkRequest;
  class AccountCheckRequest;
  class AccountCreateRequest;
  class FeatureFlagsRequest;
  class LogReportRequest;
  class GeopipRequest;
  class CaptivePortalRequest;
  class ActivationCodePollData;
  class ReqNetsMsgData;
  class ServerRequestProxyData;

  ServerRequest();
  // Stops the threads when the owner has not.
  ~ServerRequest() override;
  ServerRequest(const ServerRequest&) = delete;
  ServerRequest& operator=(const ServerRequest&) = delete;

  // The engine the client posts to and reads from; set on "main" before Initialize. Without
  // one, results are dropped and the engine's values read as empty.
  void SetEngine(ServiceEngine* engine) { engine_.store(engine); }
  ServiceEngine* engine() const { return engine_.load(); }
  static void SetNetworkManager(BrevantoNetworkManager* network_manager) { network_manager_ = network_manager; }
  // Where the request networks come from (the adapter manager, or a test's list).
  static void SetRequestNetworkSource(RequestNetworkSource* source) { request_network_source_.store(source); }
  // With no source handed in, the adapter manager given to SetNetworkManager supplies the
  // request networks. The host program turns this on; in-process engine tests leave it off.
  static void UseNetworkManagerForRequests(bool use) { use_network_manager_.store(use); }
  // Where the disconnect-event report reads the finished sessions (the usage database).
  void SetSessionReportSource(SessionReportSource* source);
  // Fills `networks` from the request-network source; false, and `networks` untouched, when
  // there is none.
  static bool GetRequestNetworks(std::vector<RequestHelper::InterfaceEntry>& networks, bool allow_ipv6);

  // ---- Threads and connections ("main").

  // Applies the "service_client" settings, then creates "web-req-0" and "web-req-1".
  virtual void Initialize();
  // Drops pending work, cancels running requests and stops both threads; afterwards the
  // client posts nothing.
  virtual void StopThreads();
  // Drops the request threads' kept connections: now, or 10 s later (a later call moves the
  // time).
  virtual void ClearConnectionHandles(bool now);
  // Removes every pending message of the client from the request threads.
  virtual void ClearPendingMessages();

  // ---- Credentials and state (any thread).

  virtual void SetRequestUUID(const std::string& uuid);
  std::string GetRequestUUID() const;
  virtual void SetUsername(const std::string& user_name);
  virtual std::string GetStoredUsername() const;
  // Switches to password sign-in: the token is emptied.
  virtual void SetPassword(const std::string& password);
  // Switches to token sign-in: the password is emptied.
  virtual void SetOauth(const std::string& token);
  virtual bool IsUsingOauth() const;
  // Forgets the credentials, the directory and the last server and drops pending work;
  // ends with SignalDirectoryList(null).
  virtual void ClearCredentials();
  virtual void SetULPDebugLoggingEnabled(bool enabled) { ulp_debug_logging_.store(enabled); }

  // ---- Sign-in and directory.

  // Signs in and fetches the directory unless a request runs or (without `force`) a
  // directory younger than 900 s is cached, which is announced again instead.
  virtual void RequestDirectoryList(bool force);
  virtual bool IsCachedDirectoryEmpty() const;
  // True while a directory request is on its way.
  virtual bool IsDirectoryRequestRunning() const;
  // Raises SignalDirectoryList with the cached directory (null when none).
  virtual void SignalDirectory();
  virtual void SetDirectoryCache(std::shared_ptr<Json::Value> directory);
  virtual void ClearCachedDirectory();
  // Keeps the entries whose "currentState" is "ONLINE", without the members the client has
  // no use for; spaces in "city" become "_".
  static void FilterServerList(Json::Value* list);

  // ---- Allocation.

  // Asks the server of this directory entry for a session; SignalServerAllocated or
  // SignalServerAllocationError tells the outcome. Ignored while an allocation runs.
  virtual void AllocateServer(const Json::Value& server);
  virtual Json::Value getLastAllocatedServerJsonObj() const;
  virtual std::string getLastAllocatedServerHostname() const;
  virtual std::string getLastAllocatedServerName() const;
  virtual std::string getLastAllocatedServerId() const;
  // Only the text "yes" counts for these two.
  virtual bool getLastAllocatedServerTorrentSupport() const;
  virtual bool getLastAllocatedServerIsPrivate() const;
  virtual void SetLastServer(const Json::Value& server);
  bool IsAllocationRunning() const { return allocation_running_.load(); }

  // ---- Entry points ("main"). Each takes the request networks, posts a request record to a
  // request thread and raises SignalServerRequestActive; without a request network it reports
  // at once as its result would, and once stopping (or before Initialize) it posts nothing.
  // Called on one of the client's own threads, its signals are raised on "main" instead.

  // Reports; the two statistics reports are queued 5 s ahead, each call its own.
  virtual void completeUserReports(bool with_sign_out_report);
  virtual void SendDisconnectEventReports();
  virtual void NotifyNetStats();
  virtual void RequestFeatureFlags();
  // Accounts; without a request network they report NETWORK_ERROR through their result
  // signal (the link through the create result).
  virtual void AccountCheck(const std::string& email, bool auto_account);
  virtual void AccountCreate(const std::string& email, const std::string& password, bool auto_account);
  virtual void AccountLink(const std::string& email, const std::string& password, bool auto_account);
  virtual void AccountDelete();
  virtual void RequestActivationCode(const std::string& device_id);
  virtual void RequestActivationCodeCheck(const std::string& device_id, const std::string& code);
  // Ends any activation: no further check, the settings entry removed. Any thread.
  virtual void EndActivationCodeRequest();
  // Resumes polling of a code kept in the settings (called by Initialize).
  void RestoreActivationCodeRequest();
  virtual void SendUserMessageHandled(const Json::Value& message_ids);
  virtual void SendShareFacebookLike();
  virtual void ReportAcceptedPolicy(const std::string& date);
  // Hands the server tests to `handler` on "web-req-0" (message 440), with the request
  // networks as the record's interfaces. The posted record holds `handler` until it has been
  // handled or removed, so the selector outlives its message. Takes ownership of `test`.
  virtual void RunAutoConnect(std::shared_ptr<AutoConnect> handler, ServerTestData* test);
  // The newest lookup replaces one still queued.
  virtual void RequestGeoipLocation(const Json::Value& network_info);
  // Probes the networks that do not carry the tunnel (cellular and shared networks left out;
  // only `network_name` when it is not empty) for a captive portal on "captiveRequest";
  // SignalCaptivityResults tells the outcome. A check under way is not repeated.
  virtual void CheckForCaptivePortal(BrevantoTransportChannel* channel, const std::string& network_name);
  virtual void ReportNoCaptiveNetworksResult();
  // Uploads a log file. An empty e-mail, a missing file or a file no log report may send
  // (see log_report_file.h) is refused with INVALID_ARGUMENT, also while stopping.
  virtual void SendLogReport(const std::string& url, const std::string& email, const std::string& message,
                             const std::string& file_path, const std::string& display_name);
  static std::string GetBypassRemoteUrl(const std::string& host);
  virtual void DownloadBypassRemoteList(const std::string& host);
  // Queues a connection-attempt report (a copy; the caller's stays as it was). A burst of
  // reports is sent one by one, oldest first, 1 s after the last; a report that got no
  // answer waits for the next report. Dropped without a request network.
  virtual void SendUlpClientConnectsRequest(ulp::Message&& message);

  // Service paths of the account requests.
  std::string GetAccountLinkEndpoint() const;
  static std::string GetAccountCheckEndpoint(const AccountCheckRequest& request);
  // Service paths of the notices, with the stored user name.
  std::string GetAcceptedPolicyEndpoint() const;
  std::string GetShareFacebookLikeEndpoint() const;

  // The captive check's flag: a check is running or waiting for its retry.
  bool OngoingCaptivityCheck() const;
  void SetOngoingCaptivityCheck(bool ongoing);

  // ---- Directory hosts (any thread).

  std::string getDirectoryGatewayUri() const;
  int getNumDirectoryUrls() const;
  std::string getDirectoryHostname(int index) const;
  std::string getDirectoryUrl(int index) const;
  // The address pinned for the directory host: its last good answer, the built-in fallback
  // of the default host, or the remote configuration's "directory_ips".
  std::string getDirectoryIp(int index) const;
  std::string getDirectoryIpv6(int index) const;
  void setDirectoryIp(RequestHelper* request, uint32_t index) const;
  bool isDirectoryProduction() const;
  std::string getVersionTag(bool use_image_name) const;

  // ---- Server entries of the directory.

  static bool isServerAuth(const Json::Value& server);
  static bool isServerSelfHosted(const Json::Value& server);
  static bool isServerPrivate(const Json::Value& server);
  // The first address of `family` in "publicIP" from index `first` on; empty when none.
  static std::string getServerIP(const Json::Value& server, int family, uint32_t first);
  static std::string getServerHost(const Json::Value& server);
  static int getServerPort(const Json::Value& server);
  static std::string getServerUrl(const Json::Value& server);

  // ---- Building requests (request threads).

  // A new request, registered as live so that StopThreads can cancel it, enriched by the
  // engine and carrying the connection-attempt header while a UUID is set. The caller ends
  // it with ReleaseRequestHelper.
  RequestHelper* CreateRequestHelper();
  // Unregisters and deletes a request made by CreateRequestHelper.
  void ReleaseRequestHelper(RequestHelper* request);
  // Unregisters it only (a repeat is on its way; the request is still deleted later).
  void UnregisterRequestHelper(RequestHelper* request);
  // A request to every directory host.
  void ConfigureDirectoryRequest(RequestHelper* request, const std::string& path, const std::string& tag,
                                 Json::Value* body, RequestData* data, RequestType type, const std::string& user_name,
                                 AuthSourceType auth, bool short_timeouts);
  // A request to a server's own API.
  void ConfigureSSRequest(RequestHelper* request, const Json::Value& server, const std::string& path,
                          const std::string& tag, Json::Value* body, RequestData* data, RequestType type,
                          const std::string& user_name, AuthSourceType auth, bool short_timeouts);
  void ConfigureAuth(RequestHelper* request, AuthSourceType auth);

  // ---- Errors.

  // Reads the answer's "errorBehaviorHints" into `flags` and its "errorType" into `code`.
  static void parseServerErrorBehaviorHints(const Json::Value& answer, ReqestErrorBehaviorFlags& flags,
                                            LoginErrorType& code);
  // The answer's "error" text, else its "message" text, else `fallback`.
  static std::string retreiveErrorMessage(const Json::Value& answer, const std::string& fallback);
  // One warning line "Request Error | " with the request's outcome as compact JSON.
  static void requestErrorPrint(const std::string& request_type, RequestHelper* request,
                                const std::string& user_message);

  // ---- OAuth token.

  // Refreshes a token that expires within 300 s before a request; false only when it has
  // expired and could not be refreshed (then `code`, `message` and `flags` say why).
  bool PreemptiveTokenRefresh(RequestData* data, LoginErrorType& code, std::string& message,
                              ReqestErrorBehaviorFlags& flags);
  bool RunRefreshOAuthTokenRequest(RequestData* data, LoginErrorType& code, std::string& message,
                                   ReqestErrorBehaviorFlags& flags);
  // The expiry ("exp") of a three-part token, read from its middle part in either Base64
  // alphabet; false when there is none.
  static bool TokenExpiry(const std::string& token, int64_t* expiry);
  // The bytes of a token's payload (the part between its first and last "."; with one "."
  // what follows it; with none the whole token), decoded from Base64 in either alphabet up to
  // the first other character.
  static std::string TokenPayload(const std::string& token);
  // Adds the device fields of a device request to `body`.
  static void GetBaseActivationRequestFields(Json::Value& body, const std::string& device_uuid);

  // ---- Workers (request threads).

  void RunDirectoryRequest(DirectoryRequest* request);
  void RunAllocateRequest(AllocateRequest* request);
  // "captiveRequest": probes every network of the record over plain HTTP and posts the
  // classification (116); when no network answered the first time, tries once more 5 s later.
  void RunCaptivePortalCheckRequest(CaptivePortalRequest* request);
  // "web-req-1": sends one connection-attempt report; true when any HTTP status came back.
  // "web-req-1": the user reports. A record marked `deferred` (a sign-out) captures the
  // credentials and the body and is posted again 5 s later through "main" (message 302).
  void RunDisconnectEventRequest(UserDataRequestData* record);
  void RunNetStatReportRequest(UserDataRequestData* record);
  void RunLogoutRequest(UserDataRequestData* record);
  // The captured credentials of a deferred report replace the configured ones; a prepared
  // body is not enriched again.
  void applyDelayedLastUserAuth(RequestHelper* request, const UserDataRequestData& record);
  // Appends `body` as one compact line to the day's ULP debug file (mode 0600) in the
  // temporary-data folder. Any thread.
  static void LogToUlpDebug(const Json::Value& body);
  // "ulpdebug_MMDDYY.txt" of the current UTC day.
  static std::string UlpDebugFilePath();
  // "web-req-0": the account workers. The creation returns whether the status was 200; with
  // `post_result` false (inside a link) it posts its failures only.
  void RunAccountCheckRequest(AccountCheckRequest* record);
  bool RunAccountCreateRequest(AccountCreateRequest* record, bool post_result);
  void RunAccountLinkRequest(AccountLinkRequest* record);
  void RunAccountDeletionRequest();
  // "web-req-0": the activation-code request (305) and one check of the code (126).
  void RunActivationCodeRequest(RequestData* record, const std::string& device_uuid);
  void RunActivationCodeCheckRequest(const std::string& device_uuid, const std::string& code);
  bool RunUlpClientConnectsRequest(const ulp::Message& message,
                                   const std::vector<RequestHelper::InterfaceEntry>& networks);
  // "web-req-1": the account notices; only a success reports.
  void RunNotifyAcceptedPolicy(NotifyAcceptedPolicyRequest* request);
  void RunNotifyUserMessageHandled(NotifyUserMessageHandledRequest* request);
  void RunNotifyShareFacebookLike(NotifyShareFacebookLikeRequest* request);
  // "web-req-1": uploads a log report (an https URL only) and reports once (125).
  void RunLogReportRequest(LogReportRequest* request);
  // "web-req-1": the lookups.
  void RunGeoipLocationRequest(GeopipRequest* request);
  void RunFeatureFlagsRequest(FeatureFlagsRequest* request);
  void RunBypassRemoteListRequest(BypassListRequest* request);

  void OnMessage(rtc::Message* msg) override;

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
  sigslot::signal<StatisticsMarks> SignalUlpNetStatSuccess;
  sigslot::signal<> SignalServerRequestActive;
  sigslot::signal<std::string> SignalSuccessfulDirectoryURL;
  sigslot::signal<Json::Value> SignalGeoipComplete;
  sigslot::signal<Json::Value> SignalDynamicConnectionDataComplete;
  sigslot::signal<Json::Value> SignalCaptivityResults;
  sigslot::signal<std::string> SignalForcedNag;
  sigslot::signal<ActivationCodeMsgData*> SignalActivationCodeResult;
  sigslot::signal<Json::Value> SignalFeatureFlagsResult;
  sigslot::signal<Json::Value&> SignalTeamSettings;
  sigslot::signal<Json::Value&> SignalVendorRemoteSettings;
  sigslot::signal<Json::Value> SignalRemoteBypassList;
  sigslot::signal<LoginErrorType, std::string, std::string> SignalLogReportResult;

 protected:
  // Posts a result to "main" with the client as handler. Once the client is stopping,
  // results are dropped: a request that StopThreads cancelled reports nothing.
  void PostResult(uint32_t id, std::unique_ptr<rtc::MessageData> data,
                  const webrtc::Location& posted_from = webrtc::Location::Current());
  // Posts to "main" with the client as handler whether or not the client is stopping.
  void PostToMain(uint32_t id, std::unique_ptr<rtc::MessageData> data, int32_t delay_ms,
                  const webrtc::Location& posted_from = webrtc::Location::Current());
  // Posts to a request thread; the record is released when the thread does not exist.
  void PostToThread(rtc::Thread* thread, uint32_t id, rtc::MessageData* data, int32_t delay_ms,
                    const webrtc::Location& posted_from = webrtc::Location::Current());
  bool stopping() const { return stopping_.load(); }
  rtc::Thread* request_thread() const { return request_thread_.get(); }
  rtc::Thread* secondary_request_thread() const { return secondary_request_thread_.get(); }
  // Whether the calling thread is one of the client's request threads; signals of an entry
  // point called there are raised on "main" instead.
  bool OnOwnThread() const;
  // SignalServerRequestActive, on "main".
  void RaiseRequestActive();
  // The request networks as an entry point takes them; empty without a source.
  static std::vector<RequestHelper::InterfaceEntry> RequestNetworks();

 private:
  friend class ServerRequestTestPeer;
  using MessageHandlerMethod = void (ServerRequest::*)(rtc::Message* msg);
  struct MessageRoute {
    uint32_t id;
    const char* name;
    MessageHandlerMethod handle;
  };
  static const MessageRoute* FindRoute(uint32_t id);

  void CreateRequestThread(std::unique_ptr<rtc::Thread>& thread, const std::string& name);
  // Stops and deletes "captiveRequest" once nothing is queued on it (at once when stopping).
  void StopCaptivePortalThread();
  // The captive check among the request networks, given the tunnel's connections.
  void CheckForCaptivePortalAmong(const Json::Value& tunnel_connections, const std::string& network_name);
  // An account entry point without a request network: `id`'s result, on "main".
  void ReportNoNetworkForAccount(uint32_t id);
  // Schedules the emptying of the fallback-address bank after a URL of a directory or
  // allocation request went unanswered (connected to the request's SignalUrlAttemptDone).
  void ipShuffleCallback(RequestHelper* request);
  // The service account of the settings; false while it is unset.
  bool ServiceAccount(std::string* user, std::string* password) const;

  // Directory worker steps.
  void HandleDirectoryAnswer(DirectoryRequest* request, RequestHelper* helper, Json::Value& answer, bool parsed);
  void HandleDirectoryFailure(DirectoryRequest* request, RequestHelper* helper, const Json::Value& answer, bool parsed);
  // Refreshes the token and queues the one repeat of a sign-in; true when it is queued.
  bool RepeatDirectoryAfterRefresh(DirectoryRequest* request, RequestHelper* helper, LoginErrorType& code,
                                   std::string& message, ReqestErrorBehaviorFlags& flags);
  // Allocation worker steps.
  void HandleAllocationAnswer(RequestHelper* helper, const Json::Value& answer, bool parsed);
  void HandleAllocationFailure(AllocateRequest* request, RequestHelper* helper, const Json::Value& answer, bool parsed);

  // Queues the next check of `code` 10 s ahead while it is still the pending code.
  void RepostActivationCodeCheck(const std::string& device_uuid, const std::string& code);
  static std::string MaskActivationCode(const std::string& code);
  void DeferUserReport(uint32_t id, const UserDataRequestData& record);
  // The directory requests go to now: the gateway URI and the override host.
  std::string DirectoryIdentity() const;
  static void ForgetCapturedCredentials(UserDataRequestData* record);
  // Engine message 303: sign in with a name and a password.
  void PostSignIn(const std::string& user, const std::string& password, bool auto_account);

  // Rows of the dispatch table (server_request_dispatch.cc).
  void HandleLater(rtc::Message* msg);
  void IgnoreMessage(rtc::Message* msg);
  void OnDirectoryApplied(rtc::Message* msg);
  void OnLoginErrorResult(rtc::Message* msg);
  void OnServerAllocatedResult(rtc::Message* msg);
  void OnAllocationErrorResult(rtc::Message* msg);
  void OnUserObjectResult(rtc::Message* msg);
  void OnBrevantoObjectResult(rtc::Message* msg);
  void OnAccountCreateResult(rtc::Message* msg);
  void OnAccountCheckResult(rtc::Message* msg);
  void OnDirectoryLocationResult(rtc::Message* msg);
  void OnAppBlockListResult(rtc::Message* msg);
  void OnNetStatSuccessResult(rtc::Message* msg);
  void OnSuccessfulDirectoryUrlResult(rtc::Message* msg);
  void OnGeoipResult(rtc::Message* msg);
  void OnCaptivityResult(rtc::Message* msg);
  void OnTeamSettingsResult(rtc::Message* msg);
  void OnVendorSettingsResult(rtc::Message* msg);
  void OnClearBackupIps(rtc::Message* msg);
  void OnForcedNagResult(rtc::Message* msg);
  void OnDynamicConnectionDataResult(rtc::Message* msg);
  void OnRemoteBypassListResult(rtc::Message* msg);
  void OnActivationCodeResult(rtc::Message* msg);
  void OnFeatureFlagsResult(rtc::Message* msg);
  void OnLogReportResult(rtc::Message* msg);
  void OnRaiseServerAllocating(rtc::Message* msg);
  void OnRaiseRequestActive(rtc::Message* msg);
  void OnDirectoryRequestMessage(rtc::Message* msg);
  void OnAllocateRequestMessage(rtc::Message* msg);
  void OnResetConnectionHandles(rtc::Message* msg);
  void OnProxyMessage(rtc::Message* msg);
  void OnAccountDeleteResult(rtc::Message* msg);
  void OnUserMessageHandledResult(rtc::Message* msg);
  void OnCaptivePortalCheckMessage(rtc::Message* msg);
  void OnUlpDrainMessage(rtc::Message* msg);
  void OnActivationCodeRequestMessage(rtc::Message* msg);
  void OnAccountLinkMessage(rtc::Message* msg);
  void OnUserReportMessage(rtc::Message* msg);
  void OnAccountCheckMessage(rtc::Message* msg);
  void OnAccountCreateMessage(rtc::Message* msg);
  void OnAccountDeletionMessage(rtc::Message* msg);
  void OnActivationCodePollMessage(rtc::Message* msg);
  void OnAcceptedPolicyMessage(rtc::Message* msg);
  void OnUserMessageHandledMessage(rtc::Message* msg);
  void OnShareFacebookLikeMessage(rtc::Message* msg);
  void OnLogReportMessage(rtc::Message* msg);
  void OnGeoipRequestMessage(rtc::Message* msg);
  void OnFeatureFlagsMessage(rtc::Message* msg);
  void OnBypassListMessage(rtc::Message* msg);

  static BrevantoNetworkManager* network_manager_;
  static std::atomic<RequestNetworkSource*> request_network_source_;
  static std::atomic<bool> use_network_manager_;

  std::atomic<ServiceEngine*> engine_{nullptr};
  std::atomic<SessionReportSource*> session_report_source_{nullptr};

  // Declared in the order in which they may go: the last ones are released first, so the
  // report queue and the address bank go before the threads, the threads before the
  // credentials and the signals.
  std::string username_;                                   // guarded by state_lock_
  std::string password_;                                   // guarded by state_lock_
  std::string oauth_token_;                                // guarded by state_lock_
  int64_t directory_time_ = 0;                             // seconds since the epoch; guarded by state_lock_
  std::shared_ptr<Json::Value> directory_cache_;           // guarded by state_lock_
  Json::Value last_server_;                                // guarded by state_lock_
  std::unique_ptr<rtc::Thread> request_thread_;            // changed on "main" only
  std::unique_ptr<rtc::Thread> secondary_request_thread_;  // changed on "main" only
  // "captiveRequest": exists while a captive check is queued or running.
  std::unique_ptr<rtc::Thread> captive_thread_;  // changed on "main" only
  std::set<RequestHelper*> active_requests_;     // guarded by active_requests_lock_
  bool directory_request_running_ = false;       // guarded by state_lock_
  // Set by the allocation worker on "web-req-0", read and cleared on "main".
  std::atomic<bool> allocation_running_{false};
  std::atomic<uint32_t> directory_index_{0};
  mutable rtc::RecursiveCriticalSection state_lock_;
  mutable rtc::RecursiveCriticalSection active_requests_lock_;
  mutable rtc::RecursiveCriticalSection captive_lock_;
  mutable rtc::RecursiveCriticalSection activation_lock_;
  std::string request_uuid_;  // guarded by active_requests_lock_
  std::atomic<bool> ulp_debug_logging_{false};
  std::atomic<bool> stopping_{false};
  // Seconds a feature-flag connection may take to be set up, DNS and TLS included; a
  // resolver or host that never answers would otherwise hold the lookup for its whole limit.
  std::atomic<int64_t> feature_flags_connect_timeout_s_{10};
  bool captive_check_ongoing_ = false;  // guarded by captive_lock_
  bool activation_polling_ = false;     // guarded by activation_lock_
  std::string activation_uuid_;         // guarded by activation_lock_
  std::string activation_code_;         // guarded by activation_lock_
  std::string activation_url_;          // guarded by activation_lock_
  std::unique_ptr<IPBank> ip_bank_;
  // Connection-attempt reports not sent yet, oldest first. Used on "web-req-1" only.
  std::list<ulp::Message> ulp_queue_;
};

}  // namespace brevanto

#endif  // APP_SERVICE_SERVER_REQUEST_H_
