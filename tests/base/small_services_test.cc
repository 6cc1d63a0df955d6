#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/enum_names.h"
#include "base/heap_reclaimer.h"
#include "base/test_env.h"
#include "base/version_util.h"

namespace brevanto {
namespace {

TEST(EnumNamesTest, AdapterTypesHaveTextsAndTranslationKeys) {
  struct Case {
    int type;
    const char* text;
    const char* key;
  };
  const std::vector<Case> cases = {
      {1, "Ethernet", "{{ADAPTERTYPES.Ethernet}}"},
      {2, "Wi-Fi", "{{ADAPTERTYPES.Wi-Fi}}"},
      {4, "Cellular", "{{ADAPTERTYPES.Cellular}}"},
      {8, "VPN", "{{ADAPTERTYPES.VPN}}"},
      {16, "Loopback", "{{ADAPTERTYPES.Loopback}}"},
      {1024, "Bluetooth", "{{ADAPTERTYPES.Bluetooth}}"},
      {2048, "NetworkShare Client", "{{ADAPTERTYPES.NetworkShareClient}}"},
      {4096, "NetworkShare Host", "{{ADAPTERTYPES.NetworkShareHost}}"},
      {0, "Unknown", "{{ADAPTERTYPES.Unknown}}"},
      {32, "Unknown", "{{ADAPTERTYPES.Unknown}}"},
      {3, "Unknown", "{{ADAPTERTYPES.Unknown}}"},
      {-1, "Unknown", "{{ADAPTERTYPES.Unknown}}"},
      {1 << 20, "Unknown", "{{ADAPTERTYPES.Unknown}}"},
  };
  for (const Case& c : cases) {
    const auto type = static_cast<rtc::AdapterType>(c.type);
    EXPECT_STREQ(ToStr(type), c.text) << c.type;
    EXPECT_STREQ(ToLocalizableStr(type), c.key) << c.type;
  }
}

TEST(EnumNamesTest, LoginErrorsAndUserStatesHaveTheirNames) {
  const char* errors[] = {"OK_NO_ERROR",      "NETWORK_ERROR",       "SERVER_ERROR",
                          "CREDENTIAL_ERROR", "DIRECTORY_ERROR",     "ACCOUNT_ERROR",
                          "RATELIMITED_ERROR", "TOKEN_EXPIRED_ERROR", "VPN_ADAPTER_ERROR",
                          "SERVER_REGION",    "DEVICE_LIMIT",        "LOCK_TEAM",
                          "LOCK_ACCOUNT",     "INVALID_ARGUMENT"};
  for (int i = 0; i < 14; ++i) EXPECT_STREQ(ToStr(static_cast<LoginErrorType>(i)), errors[i]);
  EXPECT_STREQ(ToStr(SERVER_REGION), "SERVER_REGION");
  EXPECT_STREQ(ToStr(static_cast<LoginErrorType>(14)), "UNKNOWN");
  EXPECT_STREQ(ToStr(static_cast<LoginErrorType>(-1)), "UNKNOWN");

  const char* states[] = {"LOGGED_OUT", "LOGGING_IN",    "LOGGED_IN", "AUTO_CONNECTING",
                          "CONNECTING", "DISCONNECTING", "CONNECTED", "OVERLIMIT", "MAX"};
  for (int i = 0; i <= 8; ++i) EXPECT_STREQ(ToStr(static_cast<UserState>(i)), states[i]);
  EXPECT_STREQ(ToStr(OVERLIMIT), "OVERLIMIT");
  EXPECT_STREQ(ToStr(static_cast<UserState>(9)), "UNKNOWN");
}

TEST(VersionTest, ParsesDottedParts) {
  struct Case {
    const char* text;
    int n;
    bool full;
    std::vector<int> numbers;  // after parsing into {-7, -7, -7, -7}
  };
  const std::vector<Case> cases = {
      {"10.4.1.7", 4, true, {10, 4, 1, 7}},
      {"10.4", 4, false, {10, 4, -7, -7}},
      {"1.2.3", 3, true, {1, 2, 3, -7}},
      {"1.2", 3, false, {1, 2, -7, -7}},
      {"1.2.3.4", 2, true, {1, 2, -7, -7}},
      {"", 1, true, {0, -7, -7, -7}},
      {"", 2, false, {0, -7, -7, -7}},
      {"17.2.1-beta.5", 4, true, {17, 2, 1, 5}},
      {"a.b", 2, true, {0, 0, -7, -7}},
      {"1..3", 3, true, {1, 0, 3, -7}},
      {"99999999999.1", 2, true, {2147483647, 1, -7, -7}},
  };
  for (const Case& c : cases) {
    int out[4] = {-7, -7, -7, -7};
    EXPECT_EQ(ParseVersionString(c.text, c.n, out), c.full) << c.text;
    EXPECT_EQ(std::vector<int>(out, out + 4), c.numbers) << c.text;
  }
}

TEST(VersionTest, ComparesPartByPart) {
  const int a[] = {10, 4, 1};
  const int b[] = {10, 5, 0};
  const int huge[] = {2147483647, 0, 0};
  const int tiny[] = {-2147483647 - 1, 0, 0};
  EXPECT_LT(CompareVersions(a, b, 3), 0);
  EXPECT_GT(CompareVersions(b, a, 3), 0);
  EXPECT_EQ(CompareVersions(a, a, 3), 0);
  EXPECT_EQ(CompareVersions(a, b, 1), 0);
  EXPECT_GT(CompareVersions(huge, tiny, 3), 0) << "no overflow on extreme values";
  EXPECT_LT(CompareVersions(tiny, huge, 3), 0);
}

TEST(HeapReclaimerTest, ReclaimsOnlyLargeAmountsAndNotTooOften) {
  constexpr size_t kEnough = 16777216;
  constexpr int64_t kNow = 10'000'000;
  struct Case {
    bool short_interval;
    size_t bytes;
    int64_t since_last;  // -1: never reclaimed
    bool reclaim;
  };
  const std::vector<Case> cases = {
      {true, kEnough - 1, -1, false},     {false, kEnough - 1, 9'000'000, false},
      {true, kEnough, -1, true},          {false, kEnough, -1, true},
      {true, kEnough, 300'000, true},     {true, kEnough, 299'999, false},
      {false, kEnough, 3'600'000, true},  {false, kEnough, 3'599'999, false},
      {false, kEnough, 300'000, false},
  };
  for (const Case& c : cases) {
    const int64_t last = c.since_last < 0 ? 0 : kNow - c.since_last;
    EXPECT_EQ(HeapReclaimer::ShouldReclaim(c.short_interval, c.bytes, kNow, last), c.reclaim)
        << c.short_interval << " " << c.bytes << " " << c.since_last;
  }
}

TEST(TestEnvTest, SwitchIsSetByANonZeroNumber) {
  struct Case {
    const char* value;  // nullptr: unset
    bool set;
  };
  const std::vector<Case> cases = {{nullptr, false}, {"0", false}, {"1", true},
                                   {"2", true},      {"abc", false}, {"", false}};
  for (const Case& c : cases) {
    if (c.value != nullptr) {
      setenv("DOH_DEBUG", c.value, 1);
    } else {
      unsetenv("DOH_DEBUG");
    }
    TestEnv::InitializeTestVariables();
    EXPECT_EQ(TestEnv::Instance().dohDebug.load(), c.set) << (c.value ? c.value : "unset");
    EXPECT_EQ(TestEnv::isDoHVariableSet(), c.set);
    EXPECT_EQ(TestEnv::isEnvironmentTrue("DOH_DEBUG"), c.set);
  }
  unsetenv("DOH_DEBUG");
  TestEnv::InitializeTestVariables();
}

}  // namespace
}  // namespace brevanto
