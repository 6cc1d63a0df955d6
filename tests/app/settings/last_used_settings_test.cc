#include <gtest/gtest.h>

#include <json/value.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "base/process_paths.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tests/app/engine/engine_analytics_test_support.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::LogCapture;
using brevanto_test::ParseJson;
using brevanto_test::ReadFileText;

class LastUsedSettingsTest : public brevanto_test::AnalyticsEngineFixture {
 protected:
  LastUsedSettingsTest() {
    peer().shouldAutoConnect() = false;
    // No save left over from the start writes the file behind the test's back.
    BrevantoDb::_instance.load()->thread()->Clear(&engine());
  }

  std::string FilePath() const { return folders_.dir().File("lastUsedSettings.txt"); }
  bool FileExists() const { return std::filesystem::exists(FilePath()); }
  void RemoveFile() { std::filesystem::remove(FilePath()); }
  // The document written, parsed; null when there is no file.
  Json::Value Written() {
    const std::string text = ReadFileText(FilePath());
    return text.empty() ? Json::Value() : ParseJson(text);
  }
  // A verified write of the settings store, which raises its saved signal on this thread.
  void SaveNow() {
    // A changed document: a write of unchanged text is skipped, and with it the signal.
    {
      settings* store = settings::Instance();
      rtc::CritScope lock(&store->_lock);
      (*store)[kSaveCount] = (*store)[kSaveCount].asInt() + 1;
    }
    ASSERT_TRUE(settings::Instance()->saveImmediate(std::string(), true));
  }
  static inline const Json::StaticString kSaveCount{"last_used_test_saves"};
};

TEST_F(LastUsedSettingsTest, EachRedactionRowTakesMissingNullAndPresentMembers) {
  const char* kAbsent = "absent";
  struct Case {
    const char* what;
    const char* document;  // members besides "keep"
    const char* member;    // the member looked at
    const char* written;   // its JSON in the file, or kAbsent
  };
  const Case cases[] = {
      {"no account data", "{}", "accounting", kAbsent},
      {"null account data", R"({"accounting":null})", "accounting", "null"},
      {"account data", R"({"accounting":{"email":"a@b.example","userId":7,"token":"t"}})", "accounting",
       R"({"email":"a@b.example"})"},
      {"account data without an e-mail", R"({"accounting":{"userId":7}})", "accounting", R"({"email":null})"},
      {"no analytics cache", "{}", "data_cache", "false"},
      {"null analytics cache", R"({"data_cache":null})", "data_cache", "false"},
      {"no gateway", "{}", "directory_gateway_uri", "false"},
      {"empty gateway", R"({"directory_gateway_uri":""})", "directory_gateway_uri", "false"},
      {"gateway", R"({"directory_gateway_uri":"https://gw.example"})", "directory_gateway_uri", "true"},
      {"gateway of the wrong type", R"({"directory_gateway_uri":7})", "directory_gateway_uri", "false"},
      {"no domain", "{}", "directory_domain", "false"},
      {"null domain", R"({"directory_domain":null})", "directory_domain", "false"},
      {"domain", R"({"directory_domain":"dev.example"})", "directory_domain", "true"},
      {"no geoip cache", "{}", "geoip_location_cache", kAbsent},
      {"geoip cache",
       R"({"geoip_location_cache":{"city":"Berlin","latitude":52.5,"longitude":13.4,"metroCode":1,
           "subdivisions":["BE"],"timeZone":"Europe/Berlin","countryCode":"DE","lastRequest":5}})",
       "geoip_location_cache", R"({"countryCode":"DE","lastRequest":5})"},
      {"geoip cache of the wrong type", R"({"geoip_location_cache":"Berlin"})", "geoip_location_cache", R"("Berlin")"},
      {"watch list",
       R"({"local_proxy_settings_v3":{"enabled":true,"domain_watchlist":[
           {"id":"s1","enabled":true,"proxiedDomains":["a.example"],"watchedDomains":["b.example"],
            "proxiedApplications":["app"]},"odd"]}})",
       "local_proxy_settings_v3", R"({"enabled":true,"domain_watchlist":[{"id":"s1","enabled":true},"odd"]})"},
      {"local proxy without a watch list", R"({"local_proxy_settings_v3":{"enabled":false}})",
       "local_proxy_settings_v3", R"({"enabled":false})"},
      {"no feature flags", "{}", "feature_flags", kAbsent},
      {"feature flags",
       R"({"feature_flags":{"crashReportSettings":{"dsn":"x"},"logSubmissionSettings":{"url":"y"},"other":1}})",
       "feature_flags", R"({"other":1})"},
      {"null feature flags", R"({"feature_flags":null})", "feature_flags", "null"},
      {"directory cache", R"({"directory_cache":[{"id":1}]})", "directory_cache", kAbsent},
      {"secure storage", R"({"secure_storage":{"k":{"scheme":2,"value":"v"}}})", "secure_storage", kAbsent},
      {"successful directory addresses", R"({"successful_dir_ip":{"h":"1.2.3.4"}})", "successful_dir_ip", kAbsent},
      {"last server", R"({"server_settings":{"connect_country":"de","last_server":{"longName":"Berlin 1",
           "torrent":false,"publicIP":["192.0.2.1"]}}})",
       "server_settings", R"({"connect_country":"de","last_server":{"longName":"Berlin 1","torrent":false}})"},
      {"last server without its members", R"({"server_settings":{"last_server":{}}})", "server_settings",
       R"({"last_server":{"longName":null,"torrent":null}})"},
      {"null last server", R"({"server_settings":{"last_server":null}})", "server_settings",
       R"({"last_server":null})"},
      {"no last server", R"({"server_settings":{"connect_country":"de"}})", "server_settings",
       R"({"connect_country":"de"})"},
      {"vendor local settings", R"({"vendor_local_settings":{"a":1}})", "vendor_local_settings", kAbsent},
      {"vendor remote settings", R"({"vendor_remote_settings":{"a":1}})", "vendor_remote_settings", kAbsent},
      {"vendor user data", R"({"vendor_user_data":"{}"})", "vendor_user_data", kAbsent},
      {"team document",
       R"({"default_brevanto_settings":{"sqsGeneralReporting":{"value":"x"},"eventLogReporting":{"value":"y"},
           "killswitch":{"value":true}}})",
       "default_brevanto_settings", R"({"killswitch":{"value":true}})"},
      {"dynamic network data", R"({"cached_dynamic_network_data":{"a":1}})", "cached_dynamic_network_data", kAbsent},
      {"application lookup", R"({"app_lookup_enabled":true})", "app_lookup_enabled", kAbsent},
      {"any other member", R"({"connection_settings":{"algorithm":"speed"}})", "connection_settings",
       R"({"algorithm":"speed"})"},
  };
  for (const Case& c : cases) {
    Json::Value document = ParseJson(c.document);
    document["keep"] = ParseJson(R"({"a":[1,"two"]})");
    RemoveFile();
    engine().WriteLastUsedSettings(document);
    const Json::Value written = Written();
    ASSERT_TRUE(written.isObject()) << c.what;
    EXPECT_EQ(written["keep"], ParseJson(R"({"a":[1,"two"]})")) << c.what;
    if (std::string(c.written) == kAbsent) {
      EXPECT_FALSE(written.isMember(c.member)) << c.what;
    } else {
      ASSERT_TRUE(written.isMember(c.member)) << c.what;
      EXPECT_EQ(written[c.member], ParseJson(c.written)) << c.what;
    }
  }
}

TEST_F(LastUsedSettingsTest, TheAnalyticsCacheBecomesTheEncipheredRecordOfThisMoment) {
  Json::Value document = ParseJson(R"({"data_cache":{"environment":{"uuid":"cached-secret"}}})");
  engine().WriteLastUsedSettings(document);
  const Json::Value written = Written();
  ASSERT_TRUE(written["data_cache"].isString());
  Json::Value record(Json::objectValue);
  record["brevantoData"] = written["data_cache"];
  EXPECT_EQ(Deciphered(record, ""), engine().getBaseAnalytics(Json::Value(), false)["brevantoData"]);
  EXPECT_EQ(ReadFileText(FilePath()).find("cached-secret"), std::string::npos);
}

TEST_F(LastUsedSettingsTest, TheFileIsOneLineReadableByItsOwnerOnly) {
  Json::Value document = ParseJson(R"({"b":"ü","a":1})");
  engine().WriteLastUsedSettings(document);
  EXPECT_EQ(ReadFileText(FilePath()),
            "{\"a\":1,\"b\":\"\\u00fc\",\"data_cache\":false,\"directory_domain\":false,\"directory_gateway_uri\":false}\n");
  EXPECT_EQ(std::filesystem::status(FilePath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A shorter document leaves nothing of the longer one behind.
  Json::Value empty(Json::objectValue);
  engine().WriteLastUsedSettings(empty);
  EXPECT_EQ(ReadFileText(FilePath()), "{\"data_cache\":false,\"directory_domain\":false,\"directory_gateway_uri\":false}\n");
}

TEST_F(LastUsedSettingsTest, AnOrdinarySaveIsWrittenOnTheDatabaseThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  BrevantoDb::_instance.load()->thread()->PostTask([released, &holding] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  RemoveFile();
  SaveNow();
  EXPECT_FALSE(FileExists()) << "the saving thread does not write it";
  release.set_value();
  // Every settings write rewrites the file in place, so each look reads it once.
  EXPECT_TRUE(brevanto_test::WaitUntil([&] { return Written().isMember("settings_version"); }));
}

TEST_F(LastUsedSettingsTest, DuringTheExitTheSavingThreadWritesItAtOnce) {
  RemoveFile();
  analytics().SetExiting(true);
  SaveNow();
  EXPECT_TRUE(Written().isObject());
  analytics().SetExiting(false);
}

TEST_F(LastUsedSettingsTest, ASaveDuringTheExitWaitsForNoStateLockWhileItHoldsTheSettingsLock) {
  RemoveFile();
  analytics().SetExiting(true);
  settings* store = settings::Instance();
  std::thread other;
  {
    rtc::CritScope settings_lock(&store->_lock);
    SaveNow();
    EXPECT_TRUE(Written().isObject()) << "the state lock is free: the file is written";

    // Another thread takes the state lock and then waits for the settings lock held here.
    RemoveFile();
    std::promise<void> has_state;
    other = std::thread([&] {
      rtc::CritScope state_lock(&analytics().StateLock());
      has_state.set_value();
      rtc::CritScope waits(&store->_lock);
    });
    has_state.get_future().wait();
    SaveNow();
    EXPECT_FALSE(FileExists()) << "left to the exit's own settings write";
  }
  other.join();
  analytics().SetExiting(false);
}

TEST_F(LastUsedSettingsTest, WithoutTheDatabaseNothingIsWritten) {
  RemoveFile();
  BrevantoDb* db = BrevantoDb::_instance.exchange(nullptr);
  SaveNow();
  BrevantoDb::_instance.store(db);
  db->thread()->BlockingCall([] {});
  EXPECT_FALSE(FileExists());
}

TEST_F(LastUsedSettingsTest, AFolderThatCannotTakeTheFileIsSkippedSilently) {
  const std::string folder = folders_.dir().File("gone");
  setTemporaryDataPath(folder.c_str());
  LogCapture log(rtc::LS_WARNING);
  Json::Value document = ParseJson(R"({"a":1})");
  engine().WriteLastUsedSettings(document);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(log.Lines().empty());
  setTemporaryDataPath(folders_.dir().path().c_str());
  engine().WriteLastUsedSettings(document);
  EXPECT_TRUE(Written().isObject()) << "the next write goes through";
}

TEST_F(LastUsedSettingsTest, NoSecretOfTheSettingsReachesTheFile) {
  const std::vector<std::string> secrets = {"Pw-7f3a91", "oauth-tok-5e2b", "refresh-tok-c0d4", "vendor-9a8b",
                                            "remote-vendor-1c2d", "user-vendor-3e4f", "sqs-key-77aa"};
  engine().setSecureStorage(keys::Secure::PASSWORD, secrets[0]);
  engine().setSecureStorage(engine().GetOauthSessionTokenKey(), secrets[1]);
  engine().setSecureStorage(engine().GetOauthRefreshTokenKey(), secrets[2]);
  Store(keys::VENDOR_LOCAL_SETTINGS, R"({"apiKey":")" + secrets[3] + R"("})");
  Store(keys::VENDOR_REMOTE_SETTINGS, R"({"apiKey":")" + secrets[4] + R"("})");
  Store(keys::VENDOR_USER_DATA, R"("{\"apiKey\":\")" + secrets[5] + R"(\"}")");
  Store(keys::DEFAULT_BREVANTO_SETTINGS, R"({"sqsGeneralReporting":{"value":")" + secrets[6] + R"("}})");
  Store(keys::ANALYTICS_CACHE, R"({"vendor":")" + secrets[3] + R"("})");
  const Json::Value stored_records = Stored(keys::SECURE_STORAGE);
  ASSERT_GE(stored_records.size(), 3u);

  RemoveFile();
  analytics().SetExiting(true);
  SaveNow();
  analytics().SetExiting(false);
  const std::string text = ReadFileText(FilePath());
  ASSERT_FALSE(text.empty());
  for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  for (const std::string& name : stored_records.getMemberNames()) {
    EXPECT_EQ(text.find(stored_records[name]["value"].asString()), std::string::npos) << "the envelope of " << name;
    EXPECT_EQ(text.find(name), std::string::npos) << "the record name " << name;
  }
}

}  // namespace
}  // namespace brevanto
