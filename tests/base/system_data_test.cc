#include "base/system_data.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/device_name.h"
#include "base/env_file.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace {

using brevanto::settings;
namespace keys = brevanto::brevantosettings;

// A settings store without a file, whose save requests are only counted.
class StoreFixture {
 public:
  StoreFixture() : store(*settings::Instance()) {
    settings::overrideSaveHandler([this](bool) {
      ++saves;
      return true;
    });
    resetDeviceInfoForTesting();
  }
  ~StoreFixture() {
    resetDeviceInfoForTesting();
    settings::overrideSaveHandler(nullptr);
    settings::Deinit();
  }

  void Set(const Json::StaticString& key, const std::string& value) {
    rtc::CritScope lock(&store._lock);
    store[key] = value;
  }
  void Clear() {
    rtc::CritScope lock(&store._lock);
    store.removeMember(keys::DEVICE_ROLE_NATURAL);
    store.removeMember(keys::DEVICE_ROLE_OVERRIDE);
  }
  Json::Value Get(const Json::StaticString& key) {
    rtc::CritScope lock(&store._lock);
    return store.isMember(key) ? store[key] : Json::Value();
  }

  settings& store;
  std::atomic<int> saves{0};
};

class DeviceRoleTest : public ::testing::Test {
 protected:
  StoreFixture settings_;
};

TEST(DeviceRoleTextTest, RoleTexts) {
  EXPECT_STREQ(ToStr(device_info::DEVICE_ROLE_CLIENT), "client");
  EXPECT_STREQ(ToStr(device_info::DEVICE_ROLE_ROUTER), "router");
  EXPECT_STREQ(ToStr(device_info::DEVICE_ROLE_TEVAREL), "tevarel");
  EXPECT_STREQ(ToStr(static_cast<device_info::device_role>(7)), "client");
  struct Case {
    std::string text;
    device_info::device_role role;
  };
  for (const Case& c : std::vector<Case>{{"tevarel", device_info::DEVICE_ROLE_TEVAREL},
                                         {"router", device_info::DEVICE_ROLE_ROUTER},
                                         {"client", device_info::DEVICE_ROLE_CLIENT},
                                         {"Router", device_info::DEVICE_ROLE_CLIENT},
                                         {"router ", device_info::DEVICE_ROLE_CLIENT},
                                         {"", device_info::DEVICE_ROLE_CLIENT}}) {
    EXPECT_EQ(deviceRoleFromStr(c.text), c.role) << c.text;
  }
}

TEST_F(DeviceRoleTest, SettlesFromNaturalRoleAndOverride) {
  struct Case {
    std::optional<std::string> natural, override_role;
    std::string role;
    std::string stored_natural;
    int saves;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, "client", "client", 1},
           {"", "", "client", "client", 1},
           {std::nullopt, "router", "router", "client", 1},
           {"router", "tevarel", "router", "router", 0},  // the override is not consulted
           {"client", "tevarel", "tevarel", "client", 0},
           {"client", "nothing", "client", "client", 0},
           {"tevarel", std::nullopt, "tevarel", "tevarel", 0},
       }) {
    const std::string name = c.natural.value_or("(absent)") + "/" + c.override_role.value_or("(absent)");
    resetDeviceInfoForTesting();
    settings_.Clear();
    if (c.natural) settings_.Set(keys::DEVICE_ROLE_NATURAL, *c.natural);
    if (c.override_role) settings_.Set(keys::DEVICE_ROLE_OVERRIDE, *c.override_role);
    settings_.saves = 0;
    EXPECT_EQ(systemdata_get_role(false), c.role) << name;
    EXPECT_EQ(settings_.Get(keys::DEVICE_ROLE_NATURAL), c.stored_natural) << name;
    EXPECT_EQ(settings_.saves, c.saves) << name;
    // Reading a setting that is absent does not add it to the document.
    EXPECT_EQ(settings_.store.isMember(keys::DEVICE_ROLE_OVERRIDE), c.override_role.has_value()) << name;
  }
}

TEST_F(DeviceRoleTest, NonTextSettingsCountAsEmpty) {
  {
    rtc::CritScope lock(&settings_.store._lock);
    settings_.store[keys::DEVICE_ROLE_NATURAL] = Json::Value(Json::objectValue);
    settings_.store[keys::DEVICE_ROLE_OVERRIDE] = 2;
  }
  EXPECT_EQ(systemdata_get_role(false), "client");
  EXPECT_EQ(settings_.Get(keys::DEVICE_ROLE_NATURAL), "client");
}

TEST_F(DeviceRoleTest, SettledRoleIsKeptUntilRefresh) {
  settings_.Set(keys::DEVICE_ROLE_NATURAL, "client");
  EXPECT_EQ(systemdata_get_role(false), "client");
  settings_.Set(keys::DEVICE_ROLE_NATURAL, "router");
  EXPECT_EQ(systemdata_get_role(false), "client");
  EXPECT_FALSE(systemdata_role_is_router());
  EXPECT_EQ(systemdata_get_role(true), "router");
  EXPECT_TRUE(systemdata_role_is_router());
  EXPECT_FALSE(systemdata_role_is_tevarel());
}

TEST_F(DeviceRoleTest, RouterRoleStaysAndIsWrittenBack) {
  settings_.Set(keys::DEVICE_ROLE_NATURAL, "router");
  EXPECT_EQ(systemdata_get_role(false), "router");
  settings_.Set(keys::DEVICE_ROLE_NATURAL, "client");
  settings_.Set(keys::DEVICE_ROLE_OVERRIDE, "tevarel");
  EXPECT_EQ(systemdata_get_role(true), "router");
  EXPECT_EQ(settings_.Get(keys::DEVICE_ROLE_NATURAL), "router");
  EXPECT_EQ(settings_.saves, 1);
  const device_info device = retrieveDeviceInfo(false);
  EXPECT_EQ(device.role, device_info::DEVICE_ROLE_ROUTER);
  EXPECT_EQ(device.vendor, "");
  EXPECT_EQ(device.model, "");
}

TEST_F(DeviceRoleTest, ConcurrentFirstRequestsSettleOnce) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { retrieveDeviceInfo(false); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(settings_.saves, 1);
}

TEST(UuidTest, Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {"123e4567-e89b-12d3-a456-426614174000", true},
           {"123E4567-E89B-12D3-A456-426614174000", true},
           {"00000000-0000-0000-0000-000000000001", true},
           {"00000000-0000-0000-0000-000000000000", false},
           {"123e4567-e89b-12d3-a456-42661417400", false},    // 35
           {"123e4567-e89b-12d3-a456-4266141740000", false},  // 37
           {"123e4567e-89b-12d3-a456-426614174000", false},
           {"123e4567-e89b-12d3-a456-42661417400g", false},
           {"123e4567-e89b-12d3-a456_426614174000", false},
           {"", false},
       }) {
    EXPECT_EQ(isUuidValid(c.text), c.valid) << c.text;
  }
}

TEST(UuidTest, FromBytesMarksVersion8AndTheVariant) {
  uint8_t counting[16];
  for (int i = 0; i < 16; ++i) counting[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(uuidFromBytes(counting), "00010203-0405-8607-8809-0a0b0c0d0e0f");
  uint8_t ones[16];
  std::fill(std::begin(ones), std::end(ones), 0xFF);
  EXPECT_EQ(uuidFromBytes(ones), "ffffffff-ffff-8fff-bfff-ffffffffffff");
}

TEST(UuidTest, PerInstanceUuidIsValidAndStable) {
  const std::string uuid = generatePerInstanceUuid();
  EXPECT_TRUE(isUuidValid(uuid)) << uuid;
  EXPECT_EQ(generatePerInstanceUuid(), uuid);
}

TEST(UuidTest, DeviceUuidIsStableAndHidesTheMachineId) {
  const std::string uuid = systemdata_get_mobo();
  ASSERT_TRUE(isUuidValid(uuid)) << uuid;
  EXPECT_EQ(systemdata_get_mobo(), uuid);
  std::ifstream in("/etc/machine-id");
  std::string machine_id;
  if (in && std::getline(in, machine_id) && machine_id.size() == 32) {
    EXPECT_EQ(uuid[14], '8') << "derived from the machine id: " << uuid;
    EXPECT_NE(uuid, generatePerInstanceUuid());
    std::string plain = uuid;
    std::erase(plain, '-');
    EXPECT_NE(plain.substr(0, 12), machine_id.substr(0, 12));
    EXPECT_EQ(uuid.find(machine_id.substr(0, 8)), std::string::npos);
  } else {
    EXPECT_EQ(uuid, generatePerInstanceUuid());
  }
}

TEST(SystemDataTest, PlatformFacts) {
  EXPECT_EQ(systemdata_get_os(), "mac");
  EXPECT_EQ(systemdata_get_platform_name(), "MacSysExt");
  utsname names;
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(systemdata_get_arch(), names.machine);
  EXPECT_FALSE(systemdata_get_os_version().empty());

  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  const std::string hostname = host;
  EXPECT_EQ(systemdata_get_hostname(), hostname.substr(0, hostname.find('.')));
  const std::string device_name = brevanto::getAppleDeviceName();
  EXPECT_FALSE(device_name.empty());
  EXPECT_EQ(systemdata_get_hostnamelike(), device_name.substr(0, device_name.find('.')));
}

TEST(SystemDataTest, BaseAnalyticsDocument) {
  StoreFixture settings;
  settings.Set(keys::DEVICE_ROLE_NATURAL, "router");
  const Json::Value analytics = systemdata_get_baseAnalytics();
  ASSERT_EQ(analytics.size(), 1u);
  const Json::Value& environment = analytics["environment"];
  EXPECT_EQ(environment.getMemberNames(),
            (std::vector<std::string>{"architecture", "isVM", "osPlatform", "osVersion", "platform", "role", "uuid",
                                      "vendor"}));
  EXPECT_EQ(environment["osVersion"], systemdata_get_os_version());
  EXPECT_EQ(environment["architecture"], systemdata_get_arch());
  EXPECT_EQ(environment["uuid"], systemdata_get_mobo());
  EXPECT_EQ(environment["isVM"], false);
  EXPECT_EQ(environment["osPlatform"], "mac");
  EXPECT_EQ(environment["platform"], "MacSysExt");
  EXPECT_EQ(environment["role"], "router");
  EXPECT_EQ(environment["vendor"], "");
}

TEST(EnvFileTest, ReadsShellStyleValues) {
  const std::string text =
      "# comment\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "VERSION_ID=\"12\"\n"
      "  PRETTY_HOSTNAME = 'Anna''s \"box\"'  \n"
      "ID=debian\n"
      "ESCAPED=\"a \\\"quoted\\\" \\\\ word\"\n"
      "EMPTY=\n"
      "ID=ubuntu\n"
      "BROKEN LINE\n";
  struct Case {
    std::string key;
    std::optional<std::string> value;
  };
  for (const Case& c : std::vector<Case>{{"NAME", "Debian GNU/Linux"},
                                         {"VERSION_ID", "12"},
                                         {"PRETTY_HOSTNAME", "Annas \"box\""},
                                         {"ID", "ubuntu"},
                                         {"ESCAPED", "a \"quoted\" \\ word"},
                                         {"EMPTY", ""},
                                         {"MISSING", std::nullopt},
                                         {"# comment", std::nullopt}}) {
    EXPECT_EQ(brevanto::ParseEnvFileValue(text, c.key), c.value) << c.key;
  }
  EXPECT_EQ(brevanto::ReadEnvFileValue("/nonexistent/os-release", "ID"), std::nullopt);
}

}  // namespace
