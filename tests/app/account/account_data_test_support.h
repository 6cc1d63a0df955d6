/*
 * Gives the account tests a way into the engine's private state and a fixture to drive it. The
 * peer wraps an engine reference and hands out members by reference or forwards to methods, so
 * what a test writes is what the engine next reads. The fixture posts messages to main, runs them
 * at once and then lets the test look at the events that were sent.
 */
#ifndef TESTS_APP_ACCOUNT_ACCOUNT_DATA_TEST_SUPPORT_H_
#define TESTS_APP_ACCOUNT_ACCOUNT_DATA_TEST_SUPPORT_H_

// Engine tests of the account data, the usage notices, the network events, the per-adapter
// messages and the other sign-in ways: the connect-road engine (recording service client and
// transport channel, fake clock, API events) and a peer for the members no public call
// reaches.

#include <json/value.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/engine/brevanto.h"
#include "app/engine/post.h"
#include "app/settings/stats_reporting_threshold.h"
#include "base/message_ids.h"
#include "base/secret_encryption.h"
#include "settings/brevantosettings.h"
#include "tests/app/connect/connect_road_test_support.h"
#include "tests/app/service/service_test_support.h"

namespace brevanto {

// The references handed out here point into the engine, so they are valid only while it lives.
class AccountDataTestPeer {
 public:
  explicit AccountDataTestPeer(Brevanto& engine) : e_(engine) {}
  static std::string usageNoticeLevel(const Json::Value& data, uint64_t used) {
    return Brevanto::usageNoticeLevel(data, used);
  }
  static bool MarkStreamingConnectionIssues(const Json::Value& connections, Json::Value& stats) {
    return Brevanto::MarkStreamingConnectionIssues(connections, stats);
  }
  static const char* LocalApiAccountMark() { return Brevanto::kLocalApiAccountMark; }
  // Points into the LOCAL_ONLY_ACCOUNT string, so it stays valid as long as that string is
  // unchanged.
  static const char* LocalOnlyUserName() { return brevantosettings::LOCAL_ONLY_ACCOUNT.c_str(); }
  // Not a member of the engine, so a value set by one test stays for the next until it is put
  // back.
  static std::atomic<uint32_t>& StatsThreshold() { return UNREPORTED_STATS_REPORTING_THRESHOLD; }
  std::string& pendingNag() { return e_.pendingNag; }
  std::vector<std::pair<std::string, rtc::AdapterType>>& newAdapterMessages() { return e_.newAdapterMessages; }
  std::vector<Json::Value>& overlimitMessages() { return e_.overlimitMessages; }
  bool& autoAccountAllowed() { return e_.autoAccountAllowed; }
  bool& localOnlyLogin() { return e_.localOnlyLogin; }
  bool& loginOnStartup() { return e_.loginOnStartup; }
  bool& loginWaitingForNetwork() { return e_.loginWaitingForNetwork; }
  bool& pendingAutoConnect() { return e_.pendingAutoConnect; }
  std::string& pendingAutoConnectMethod() { return e_.pendingAutoConnectMethod; }
  bool& remoteConfigStarted() { return e_.remoteConfigStarted; }
  bool& statsSubscribed() { return e_.statsSubscribed; }
  LoginErrorType& lastErrorType() { return e_.lastErrorType; }
  int64_t& accountingStartTime() { return e_.accountingStartTime; }
  Json::Value& ulpContextData() { return e_.ulpContextData; }
  std::string& userFeedback() { return e_.userFeedback; }
  // This and the two below each ask getUlpUnreportedStats() anew, so the parts match only if
  // nothing changes between the calls.
  Json::Value UnreportedNetworkStats() { return e_.getUlpUnreportedStats().network; }
  Json::Value UnreportedTunnelStats() { return e_.getUlpUnreportedStats().tunnel; }
  brevanto::StatisticsMarks UnreportedStatsEnd() { return e_.getUlpUnreportedStats().marks; }
  // Replaces the whole queue and does not append to it.
  void SetUnreportedNetworkStats(Json::Value queue) { e_.unreportedNetworkStats = std::move(queue); }
  void QueueStatResults(const Json::Value& results, Json::Value report, uint64_t interval, bool force) {
    e_.QueueStatResults(results, std::move(report), interval, force);
  }
  void UpdateUserBrevantoObject(const std::string& json, bool fresh, bool product) {
    e_.UpdateUserBrevantoObject(json, fresh, product);
  }
  void UpdateAccountingData(Json::Value value, bool report, bool refresh) {
    e_.UpdateAccountingData(std::move(value), report, refresh);
  }
  void reportAccountingData() { e_.reportAccountingData(); }
  void forgetAccountingData() { e_.forgetAccountingData(); }
  void resendNagMessages() { e_.resendNagMessages(); }
  void UpdateNetworks() { e_.UpdateNetworks(); }
  void UpdateStreamingStats(bool force) { e_.UpdateStreamingStats(force); }
  void OnNetworksChanged() { e_.OnNetworksChanged(); }
  void PostCaptiveCheckIfSingleNetwork() { e_.PostCaptiveCheckIfSingleNetwork(); }
  void setBaseAnalytics(const Json::Value& value, bool persist) { e_.setBaseAnalytics(value, persist); }
  std::string getAutoAccountUuid() { return e_.getAutoAccountUuid(); }
  void checkForAutoAccount(bool force, bool report) { e_.checkForAutoAccount(force, report); }
  // Copies under the lock, so the caller can read the result without holding it.
  Json::Value BaseAnalytics() {
    rtc::CritScope lock(&e_.stateLock);
    return e_.baseAnalytics;
  }
  // Writes the field alone, so a test can put the engine into CONNECTED without making a
  // connection.
  void SetState(UserState state) {
    rtc::CritScope lock(&e_.stateLock);
    e_.current_state = state;
  }

 private:
  Brevanto& e_;
};

}  // namespace brevanto

namespace brevanto_test {

// Sent() goes through Events(), which hands out each event once, so a second Sent() for another
// name finds nothing left of the same batch. To check two names, keep one Events() result and pass
// it to Named() twice.
class AccountEngineFixture : public ConnectRoadFixture {
 protected:
  // A device key, so that the secure-storage records these flows keep can be made.
  AccountEngineFixture() { brevanto::setCryptoKeyFolder(SharedKeyFolder()); }
  // The key folder is set through a free function and not on the engine, so it would otherwise
  // stay at SharedKeyFolder() for the tests that follow.
  ~AccountEngineFixture() override { brevanto::setCryptoKeyFolder(""); }
  // Calls can be chained freely: each makes a new peer, but the state is all in the engine.
  brevanto::AccountDataTestPeer account() { return brevanto::AccountDataTestPeer(engine()); }

  // Posts `id` as the local API would and lets "main" handle it.
  void FromApi(uint32_t id, std::unique_ptr<rtc::MessageData> data = nullptr) {
    brevanto::PostToMainFromApi(id, std::move(data));
    Run(0);
  }
  // Posts through PostToMain() instead of PostToMainFromApi(), for messages that do not come from
  // a local client.
  void FromEngine(uint32_t id, std::unique_ptr<rtc::MessageData> data = nullptr) {
    brevanto::PostToMain(id, std::move(data));
    Run(0);
  }
  // The payloads of one event name sent since the last call of Events().
  std::vector<Json::Value> Sent(const std::string& name) { return Named(Events(), name); }
};

}  // namespace brevanto_test

#endif  // TESTS_APP_ACCOUNT_ACCOUNT_DATA_TEST_SUPPORT_H_
