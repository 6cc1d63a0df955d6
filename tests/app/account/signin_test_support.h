#ifndef TESTS_APP_ACCOUNT_SIGNIN_TEST_SUPPORT_H_
#define TESTS_APP_ACCOUNT_SIGNIN_TEST_SUPPORT_H_

// The connect-road engine with a device key, so that secure-storage records can be made, and
// a peer that reaches the members of disconnect, sign-in and sign-out.

#include <json/value.h>

#include <memory>
#include <string>

#include "app/engine/brevanto.h"
#include "app/engine/message_data.h"
#include "app/usage/disconnect_reason_store.h"
#include "base/message_ids.h"
#include "base/secret_encryption.h"
#include "settings/brevantosettings.h"
#include "tests/app/connect/connect_road_test_support.h"
#include "tests/app/service/service_test_support.h"

namespace brevanto {

class SignInTestPeer {
 public:
  explicit SignInTestPeer(Brevanto& engine) : e_(engine) {}
  bool& loginRequestPending() { return e_.loginRequestPending; }
  bool& initialLoginCall() { return e_.initialLoginCall; }
  bool& loginWaitingForNetwork() { return e_.loginWaitingForNetwork; }
  bool& autoAccountAllowed() { return e_.autoAccountAllowed; }
  int32_t& featureFlagsRetryStep() { return e_.featureFlagsRetryStep; }
  int32_t& torrentDisconnectCount() { return e_.torrentDisconnectCount; }
  int32_t& tunAttachError() { return e_.tunAttachError; }
  int64_t& lastAccountingUpdate() { return e_.lastAccountingUpdate; }
  bool& powerPluggedIn() { return e_.powerPluggedIn; }
  bool& statsSubscribed() { return e_.statsSubscribed; }
  std::atomic<bool>& authTokenMetadataStale() { return e_.authTokenMetadataStale; }
  const Json::Value& authTokenMetadataCache() { return e_.authTokenMetadataCache; }
  std::vector<Json::Value>& overlimitMessages() { return e_.overlimitMessages; }
  Json::Value connectionStats() {
    rtc::CritScope lock(&e_.connectionStatsLock);
    return e_.currentConnectionStats;
  }
  void setConnectionStats(const Json::Value& stats) {
    rtc::CritScope lock(&e_.connectionStatsLock);
    e_.currentConnectionStats = stats;
  }
  rtc::RecursiveCriticalSection& stateLock() { return e_.stateLock; }

  // Hands message `id` to the engine's dispatch at once, as the loop would, and releases
  // what the handler left of the record.
  void Handle(uint32_t id, std::unique_ptr<rtc::MessageData> data = nullptr, uint32_t origin = kMessageOriginEngine) {
    rtc::Message msg;
    msg.phandler = &e_;
    msg.message_id = id;
    msg.pdata = data.release();
    msg.origin = origin;
    e_.OnMessage(&msg);
    delete msg.pdata;
  }
  void addDisconnectEvent(const std::string& reason, bool forced, const std::string& uuid, const std::string& ext) {
    e_.addDisconnectEvent(reason, forced, uuid, ext);
  }
  void Disconnect(bool retrying) { e_.Disconnect(retrying); }
  bool doConnectRetry(int step, int max_retries) { return e_.doConnectRetry(step, max_retries); }
  int setupNextLoginConnect() { return e_.setupNextLoginConnect(); }
  void Logout(bool clear) { e_.Logout(clear); }
  void OnLoginError(LoginErrorType type, const std::string& message, ReqestErrorBehaviorFlags flags) {
    e_.OnLoginError(type, message, "", flags);
  }
  void OnTransportChannelStateChange() { e_.OnTransportChannelStateChange(); }
  void OnDisconnectMessage(disconnect_message_type type) { e_.OnDisconnectMessage(type); }
  void OnTunnelConnectionStatsUpdated() { e_.OnTunnelConnectionStatsUpdated(); }
  void OnOverlimitChanged(const std::string& guid, bool over) { e_.OnOverlimitChanged(guid, over); }

 private:
  Brevanto& e_;
};

}  // namespace brevanto

namespace brevanto_test {

// Files every disconnect reason and answers the reason request from what it holds.
class RecordingReasonStore : public brevanto::DisconnectReasonStore {
 public:
  void setDisconnectReason(const std::string& uuid, const std::string& reason, const std::string& extended) override {
    Json::Value record(Json::objectValue);
    record["sessionUUID"] = uuid;
    record["disconnectReason"] = reason;
    record["extendedDisconnectReason"] = extended;
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }
  Json::Value getDisconnectReason(const std::string& uuid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      if (uuid.empty() || (*it)["sessionUUID"].asString() == uuid) return *it;
    }
    Json::Value none(Json::objectValue);
    none["sessionUUID"] = uuid;
    none["disconnectReason"] = "NONE";
    return none;
  }
  std::vector<Json::Value> Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<Json::Value> records_;
};

class SignInFixture : public ConnectRoadFixture {
 protected:
  SignInFixture() {
    brevanto::setCryptoKeyFolder(SharedKeyFolder());
    store_ = std::make_shared<RecordingReasonStore>();
    brevanto::setDisconnectReasonStore(store_);
  }
  ~SignInFixture() override {
    brevanto::setDisconnectReasonStore(nullptr);
    brevanto::setCryptoKeyFolder("");
  }

  brevanto::SignInTestPeer sign_in() { return brevanto::SignInTestPeer(engine()); }
  // A completed sign-in with a user name and password through the local API; its events and
  // service calls are taken, so the next user sign-in may follow at once.
  void SignedIn(const std::string& user, const std::string& password) {
    PostToMainFromApi(brevanto::MSG_USER_LOGIN,
                      std::make_unique<brevanto::LoginMessageData>(user, password, false, false, true));
    Run(1);
    ASSERT_EQ(engine().GetUserState(), brevanto::LOGGING_IN);
    service().SignalLoginSuccess();
    ASSERT_EQ(engine().GetUserState(), brevanto::LOGGED_IN);
    Run(1300);
    Events();
    service().ClearCalls();
  }
  // The members of "secure_storage" as they are in the document.
  Json::Value SecureMembers() { return Stored(brevanto::brevantosettings::SECURE_STORAGE); }
  // The disconnect events the engine has filed so far, as [reason, extended reason].
  std::vector<std::pair<std::string, std::string>> Filed() {
    std::vector<std::pair<std::string, std::string>> filed;
    for (const Json::Value& record : store_->Records()) {
      filed.emplace_back(record["disconnectReason"].asString(), record["extendedDisconnectReason"].asString());
    }
    return filed;
  }

  std::shared_ptr<RecordingReasonStore> store_;
};

}  // namespace brevanto_test

#endif  // TESTS_APP_ACCOUNT_SIGNIN_TEST_SUPPORT_H_
