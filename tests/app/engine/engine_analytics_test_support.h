#ifndef TESTS_APP_ENGINE_ENGINE_ANALYTICS_TEST_SUPPORT_H_
#define TESTS_APP_ENGINE_ENGINE_ANALYTICS_TEST_SUPPORT_H_

// Engine tests of the analytics record, the URL-scheme links and the last-used settings
// file: the account-data engine (recording service client, fake clock, API events, a device
// key) and a peer for the members no public call reaches.

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "app/engine/brevanto.h"
#include "base/secret_encryption.h"
#include "rtc_base/thread.h"
#include "support/json_text.h"
#include "tests/app/account/account_data_test_support.h"

namespace brevanto {

class AnalyticsTestPeer {
 public:
  explicit AnalyticsTestPeer(Brevanto& engine) : e_(engine) {}
  void SetExiting(bool exiting) {
    rtc::CritScope lock(&e_.stateLock);
    e_.exiting = exiting;
  }
  // Replaces the base-analytics record as it stands, without the checks of setBaseAnalytics.
  void SetBaseAnalytics(const Json::Value& analytics) {
    rtc::CritScope lock(&e_.stateLock);
    e_.baseAnalytics = analytics;
  }
  Json::Value ReferrerRecord() {
    rtc::CritScope lock(&e_.stateLock);
    return e_.referrerData;
  }
  Json::Value UlpContextData() {
    rtc::CritScope lock(&e_.stateLock);
    return e_.ulpContextData;
  }
  void OnSavedSettings(Json::Value document) { e_.OnSavedSettings(document); }
  rtc::RecursiveCriticalSection& StateLock() { return e_.stateLock; }

 private:
  Brevanto& e_;
};

}  // namespace brevanto

namespace brevanto_test {

// One engine message as it waits on "main": its id, origin and record.
struct QueuedMessage {
  uint32_t id = 0;
  uint32_t origin = 0;
  std::shared_ptr<rtc::MessageData> record;
};

class AnalyticsEngineFixture : public AccountEngineFixture {
 protected:
  brevanto::AnalyticsTestPeer analytics() { return brevanto::AnalyticsTestPeer(engine()); }

  // Takes the engine's messages that are due now off "main", unhandled, in order.
  std::vector<QueuedMessage> TakeQueued() {
    std::vector<QueuedMessage> taken;
    rtc::Message msg;
    for (int i = 0; i < 1000 && main_.Get(&msg, 0, false); ++i) {
      if (msg.phandler == &engine()) {
        taken.push_back({msg.message_id, msg.origin, std::shared_ptr<rtc::MessageData>(msg.pdata)});
      } else {
        delete msg.pdata;
      }
    }
    return taken;
  }

  // The record's "brevantoData" deciphered with `key` (empty: the built-in key) and parsed.
  static Json::Value Deciphered(const Json::Value& record, const std::string& key) {
    const std::string text = record["brevantoData"].asString();
    const std::string plain = key.empty() ? decryptString(text) : decryptString(text, key);
    return ParseJson(plain);
  }
};

}  // namespace brevanto_test

#endif  // TESTS_APP_ENGINE_ENGINE_ANALYTICS_TEST_SUPPORT_H_
