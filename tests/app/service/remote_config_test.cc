// The remote configuration's value layers: stored or fetched values over built-in defaults.

#include "app/service/remote_config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/secure_storage_provider.h"
#include "settings/brevantosettings.h"
#include "tests/support/log_capture.h"

namespace brevanto {
namespace {

class MapStorage : public ISecureStorageProvider {
 public:
  std::string getSecureStorage(const std::string&) override { return std::string(); }
  void setSecureStorage(const std::string&, const std::string&) override {}
  Json::Value getSecureStorageObject(const std::string& name) override { return objects[name]; }
  void setSecureStorageObject(const std::string& name, const Json::Value& value) override { objects[name] = value; }
  std::map<std::string, Json::Value> objects;
};

Json::Value Defaults() {
  Json::Value defaults(Json::objectValue);
  defaults["directory_url"] = "default.fake.test";
  defaults["directory_ips"].append("192.0.2.1");
  return defaults;
}

TEST(RemoteConfigTest, ValuesFallBackToTheDefaults) {
  MapStorage storage;
  Json::Value stored(Json::objectValue);
  stored["directory_url"] = "stored.fake.test";
  stored["extra"] = 1;
  struct Case {
    const char* what;
    Json::Value in_storage;
    bool use_stored;
    Json::Value directory_url;
    Json::Value directory_ips;
    Json::Value extra;
  };
  const std::vector<Case> cases = {
      {"defaults only", Json::Value(), true, "default.fake.test", Defaults()["directory_ips"], Json::Value()},
      {"stored copy over the defaults", stored, true, "stored.fake.test", Defaults()["directory_ips"], 1},
      {"stored copy not asked for", stored, false, "default.fake.test", Defaults()["directory_ips"], Json::Value()},
      {"a stored copy that is no object", Json::Value("text"), true, "default.fake.test", Defaults()["directory_ips"],
       Json::Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    storage.objects[brevantosettings::Secure::REMOTE_CONFIG] = c.in_storage;
    RemoteConfig config;
    config.SetSecureStorageProvider(&storage);
    config.SetDefaults(Defaults(), c.use_stored);
    EXPECT_EQ(config.GetValue("directory_url"), c.directory_url);
    EXPECT_EQ(config.GetValue("directory_ips"), c.directory_ips);
    EXPECT_EQ(config.GetValue("extra"), c.extra);
    EXPECT_TRUE(config.GetValue("directory_urls").isNull());
  }
}

TEST(RemoteConfigTest, AStoredCopyIsNotActivatedAsAFetchedDocument) {
  MapStorage storage;
  storage.objects[brevantosettings::Secure::REMOTE_CONFIG]["directory_url"] = "stored.fake.test";
  RemoteConfig config;
  config.SetSecureStorageProvider(&storage);
  brevanto_test::LogCapture log;
  config.SetDefaults(Defaults(), true);
  config.ActivateFetched();
  EXPECT_TRUE(log.Contains("No fetched data yet, not activating data"));
  EXPECT_EQ(config.GetValue("directory_url"), "stored.fake.test");
}

}  // namespace
}  // namespace brevanto
