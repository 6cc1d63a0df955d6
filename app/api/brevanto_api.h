#ifndef APP_API_BREVANTO_API_H_
#define APP_API_BREVANTO_API_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include <json/value.h>

#include "base/enum_names.h"
#include "base/ws_api_sender.h"
#include "rtc_base/critical_section.h"
#include "rtc_base/network_constants.h"

namespace brevanto {

// The engine's end of the local control API. Its command side registers the table of
// named commands (brevanto_api.cc), each of which turns a client's command into an engine
// message; it keeps no state. Its event side frames the engine's reports as event texts
// ([name, payload] as compact JSON with sorted keys and a line feed), sends them to every
// client through the event protocol, and debounces bursts of settings reports into one
// event per name.
//
// Emitters are called on the engine's main thread; send and buildApiString on any thread.
// Lock order: the debounce lock, then the event protocol's locks.
class BrevantoAPI : public IWsApiSender {
 public:
  // Quiet time after the last report of a burst before a debounced event leaves.
  static constexpr int kDebounceIntervalMs = 100;
  // A repeated nag of the same type is dropped within this time.
  static constexpr int64_t kNagRepeatNs = 2000000000;

  // The host's user notices: the captive-portal notice (given the styled list of captive
  // networks) and the streaming-bypass notice (given the title of the watch-list entry).
  using HostNotice = void (*)(const std::string& message);

  // Commands in the table that Initialize registers.
  static constexpr size_t kCommandCount = 206;

  BrevantoAPI();
  ~BrevantoAPI() override;
  BrevantoAPI(const BrevantoAPI&) = delete;
  BrevantoAPI& operator=(const BrevantoAPI&) = delete;

  // Registers every command of the table with the event protocol, once, before the local
  // API server accepts its first client. The registrations refer to no module state and
  // last until the event protocol's service loop ends.
  void Initialize();

  // IWsApiSender.
  void send(const std::string& text) override;
  std::string buildApiString(const std::string& name) override;
  std::string buildApiString(const std::string& name, const std::string& payload) override;
  std::string buildApiString(const std::string& name, const Json::Value& payload) override;
  virtual std::string buildApiString(const std::string& name, Json::Value&& payload);

  // The event text that SendLoginError sends; callable from any thread.
  static std::string LoginErrorEvent(LoginErrorType type, const std::string& message);
  // The event text that ReportLogResult sends; callable from any thread.
  static std::string LogResultEvent(LoginErrorType type, const std::string& message, const std::string& ticket_id);

  // Holds `text` back until `interval_ms` pass without another call for `name`; only the
  // last text of a burst is sent. The flush comes back through the engine's main loop.
  void debounceEvent(const std::string& name, int interval_ms, const std::string& text);
  // The flush step, called by the engine's main loop for each debounce of `name`.
  void sendDebouncedEvent(const std::string& name);

  // The reduced server entry sent to clients; `full` adds the addresses.
  static Json::Value compressServerEntry(const Json::Value& entry, bool full);

  // Set by the host when it starts; without them only the events are sent.
  static void setHostNotices(HostNotice captive_portal, HostNotice streaming_bypass);

  // Emitters: each sends one event (see the names in api/events.cc).
  void UpdateState(int user_state, const std::string& session_uuid, bool pending_attempt, bool should_auto_connect,
                   int testing_speed);
  void ReportIspActions(const std::string& guid, const Json::Value& actions);
  void NotifyAppBlock(const Json::Value& app_details, bool was_dynamic, bool force_disconnect);
  void SendLoginError(LoginErrorType type, const std::string& message);
  void SendConnectError(LoginErrorType type, const std::string& message);
  void ReportSystemError(const std::string& message);
  void SignalNewAdapterDetected(const std::string& guid, rtc::AdapterType adapter_type);
  // `usage` is the network's usage-limit record in its JSON form.
  void NotifyOverlimit(const std::string& guid, const std::string& name, rtc::AdapterType adapter_type,
                       unsigned int overlimit_rate, const Json::Value& usage);
  void SignalNag(const std::string& type, const Json::Value& accounting);
  void ReportAccountCheckResult(LoginErrorType type, const std::string& message, const std::string& create_type);
  void ReportAccountCreateResult(LoginErrorType type, const std::string& message, const std::string& create_type);
  void ReportAccountDeletionResult(bool success, const std::string& message);
  void ReportActivationCodeResult(LoginErrorType type, const std::string& message, const std::string& code,
                                  const std::string& url);
  void ReportLogResult(LoginErrorType type, const std::string& message, const std::string& ticket_id);
  void SendSettingsError(const std::string& setting, LoginErrorType type, const std::string& message);
  void OnSuccessfulDirectoryURL(const std::string& url);
  void UpdateDirectoryOverride(const std::string& domain, const std::string& gateway_uri);
  void UpdateVendorUserData(const std::string& vendor_user_data);
  void ReportCPLoginNetwork(bool enabled, const std::string& network);
  void ReportLPDomainWatchlistHit(const std::string& title);
  void StartExtSpeedTest(const std::string& guid);
  void StartExtStreamTest();
  void CancelExtSpeedTest();
  void ReportGeneratedLogs();
  void NotifyKillSwitch();
  void DefaultBrevantoSettingsDone();

  // `servers` null: an empty list.
  void UpdateDirectoryList(const Json::Value* servers);
  void UpdateConnectedServer(Json::Value server);
  void UpdateNonVpnApps(Json::Value apps);
  void ReportCaptiveNetworks(Json::Value networks);
  void UpdateUserLocation(Json::Value location);
  // The samples newer than `since` (their "time"), always ending with the newest one.
  void UpdateHistoricTunnelConnections(const std::deque<Json::Value>& history, uint64_t since);
  void UpdatePrivacySettings(const Json::Value& settings, bool immediate);

  void UpdateConnectionStats(const Json::Value& stats);
  void UpdateDebugStats(const Json::Value& stats);
  void UpdateNetworks(const Json::Value& networks);
  void UpdateAccountingData(const Json::Value& data);
  void UpdateVersionData(const Json::Value& data);
  void UpdateSystemData(const Json::Value& data);
  void UpdateReferrerData(const Json::Value& data);
  void UpdateRequestPostData(const Json::Value& data);
  void UpdateServerSettings(const Json::Value& settings);
  void UpdateDevSettings(const Json::Value& settings);
  void UpdateLogSettings(const Json::Value& settings);
  void UpdateConnectionSettings(const Json::Value& settings);
  void UpdateDSCPSettings(const Json::Value& settings);
  void UpdateTrafficRules(const Json::Value& rules);
  void UpdateRecentApps(const Json::Value& apps);
  void ReportLoginParams(const Json::Value& params);
  void ReportSessionStats(const Json::Value& stats);
  void ReportStreamingStats(const Json::Value& stats);
  void UpdateLocalProxySettings(const Json::Value& settings);
  void UpdateFirewallSettings(const Json::Value& settings);
  void UpdateStreamingSettings(const Json::Value& settings);
  void UpdateDefaultBrevantoSettings(const Json::Value& settings);
  void UpdateVendorRemoteSettings(const Json::Value& settings);
  void UpdateVendorLocalSettings(const Json::Value& settings);
  void ReportLastDisconnectReason(const Json::Value& reason);
  void ReportSpeedtestResults(const Json::Value& results);
  void ReportNetworkSharingSettings(const Json::Value& settings);
  void UpdateFeatureFlags(const Json::Value& flags);
  void UpdateKestoranSettings(const Json::Value& settings);

 protected:
  // Has the engine's main loop call sendDebouncedEvent(name) after `delay_ms` (engine
  // message 497). Without a running engine nothing is posted and the event stays pending.
  virtual void PostDebounceFlush(const std::string& name, int delay_ms);

 private:
  struct debounceObject {
    std::string text;
    int32_t count = 0;  // flushes still to come
  };

  void SendEvent(const std::string& name, const Json::Value& payload);
  void DebounceEvent(const std::string& name, const Json::Value& payload);

  rtc::RecursiveCriticalSection debounce_lock_;
  std::map<std::string, debounceObject> debounce_table_;  // guarded by debounce_lock_
  std::string last_nag_type_;     // main thread only
  int64_t last_nag_time_ns_ = 0;  // main thread only

  static std::atomic<HostNotice> captive_portal_notice_;
  static std::atomic<HostNotice> streaming_bypass_notice_;
};

}  // namespace brevanto

#endif  // APP_API_BREVANTO_API_H_
