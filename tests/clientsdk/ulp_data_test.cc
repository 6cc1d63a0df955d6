// The base analytics record: the environment from uname and the locale, the referrer from the
// standard defaults, and the notification permission from a private session bus.
#include "clientsdk/analytics/ulp_data.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "clientsdk/client_loop_fixture.h"
#include "foundation/user_notification_center.h"
#include "support/json_text.h"
#include "support/private_session_bus.h"

namespace brevanto::client {
namespace {

using brevanto_test::ParseJson;
using brevanto_test::PrivateSessionBus;

// Builds the analytics record from injected system names, variables, defaults and a bus address,
// then compares its parts as JSON. Record does the whole round: it fills the environment, starts
// the creation and waits for the completion from the loop. The defaults belong to the fixture, so
// the referrer test fills them before it asks for a record. For the notification permission a
// second bus connection takes the service name on a private bus.
class UlpDataTest : public brevanto_test::ClientLoopFixture {
 protected:
  // The record built with these inputs; null when none came.
  Json::Value Record(const ULPData::SystemName& system, const std::map<std::string, std::string>& variables,
                     const std::string& busAddress) {
    ULPData::Environment env;
    env.loop = &loop_;
    env.defaults = defaults_;
    env.systemName = [system] { return system; };
    // Tells a variable that is not set (nullopt) from one set to an empty text. The row with an
    // empty LANGUAGE depends on that difference reaching the code under test.
    env.variable = [variables](const char* name) -> std::optional<std::string> {
      const auto found = variables.find(name);
      if (found == variables.end()) return std::nullopt;
      return found->second;
    };
    env.sessionBusAddress = busAddress;
    brevanto_test::Inbox<Json::Value> records;
    brevanto_test::Inbox<bool> on_loop;
    ULPData::create(std::move(env))->createULPData(std::nullopt, [&](const Json::Value& record) {
      // Added before the record, so once a record has arrived the first item of on_loop is sure to
      // be there.
      on_loop.Add(loop_.isCurrent());
      records.Add(record);
    });
    // A timeout yields a null value, whose members are null too, so the comparisons in the tests
    // fail instead of the access.
    if (!records.WaitFor(1)) return Json::Value();
    EXPECT_TRUE(on_loop.Items()[0]) << "the completion runs on the main loop";
    return records.Items()[0];
  }
  // Names a socket in the test's own folder that nothing here creates, so no bus can be reached
  // there.
  std::string NoBus() { return "unix:path=" + dir_.File("no-bus"); }
};

TEST_F(UlpDataTest, EnvironmentComesFromTheKernelAndTheLocale) {
  struct Case {
    ULPData::SystemName system;
    std::map<std::string, std::string> variables;
    // Always three numbers: "5.15" is filled up to "5.15.0", an empty release gives "0.0.0", and a
    // suffix such as "-18-amd64" is cut off.
    const char* osVersion;
    // Several machine names share one value, as i386 and i686 both give x86. An unlisted one such
    // as riscv64 gives an empty text.
    const char* architecture;
    const char* language;
    const char* country;
  };
  // The rows fix the order of the locale variables: LANGUAGE wins over LANG, an empty LANGUAGE is
  // passed over for LC_ALL, and LC_MESSAGES also beats LANG. Of the list "de_AT:en" the first
  // entry counts. Codeset and modifier are dropped, so "fr_CA.UTF-8@euro" gives fr and CA.
  // "zh-Hans-CN" keeps its language but has no country, and C and POSIX have neither.
  const std::vector<Case> cases = {
      {{"6.1.0-18-amd64", "x86_64"}, {{"LANG", "en_US.UTF-8"}}, "6.1.0", "x86_64", "en", "US"},
      {{"5.15", "aarch64"}, {{"LANGUAGE", "de_AT:en"}, {"LANG", "en_US.UTF-8"}}, "5.15.0", "ARM64", "de", "AT"},
      {{"6", "i686"}, {{"LANGUAGE", ""}, {"LC_ALL", "fr_CA.UTF-8@euro"}, {"LANG", "en_US"}}, "6.0.0", "x86", "fr", "CA"},
      {{"4.19.128-v7l+", "armv7l"}, {{"LC_MESSAGES", "pt_BR"}, {"LANG", "en_US"}}, "4.19.128", "ARMV7", "pt", "BR"},
      {{"3.10.0", "armv6l"}, {{"LANG", "sr_RS@latin"}}, "3.10.0", "ARM", "sr", "RS"},
      {{"6.8.0-rc1", "riscv64"}, {{"LANG", "zh-Hans-CN"}}, "6.8.0", "", "zh", ""},
      {{"2.6.32", "i386"}, {{"LANG", "de"}}, "2.6.32", "x86", "de", ""},
      {{"6.1.0", "x86_64"}, {{"LANG", "C.UTF-8"}}, "6.1.0", "x86_64", "", ""},
      {{"6.1.0", "x86_64"}, {{"LC_ALL", "POSIX"}}, "6.1.0", "x86_64", "", ""},
      {{"", ""}, {}, "0.0.0", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system.release + " " + c.system.machine + " " + ::testing::PrintToString(c.variables));
    const Json::Value environment = Record(c.system, c.variables, NoBus())["environment"];
    EXPECT_EQ(environment["osVersion"], c.osVersion);
    EXPECT_EQ(environment["architecture"], c.architecture);
    // The machine text goes in unchanged, so riscv64 is still reported here when the architecture
    // is empty.
    EXPECT_EQ(environment["modelName"], c.system.machine);
    EXPECT_EQ(environment["iso2Language"], c.language);
    EXPECT_EQ(environment["iso2Country"], c.country);
    EXPECT_EQ(environment["permissions"], ParseJson(R"({"notifications":false})"));
  }
}

TEST_F(UlpDataTest, TheReferrerKeepsWhatTheDefaultsHoldOfAnyType) {
  struct Case {
    std::map<std::string, std::string> stored;  // key -> JSON text
    const char* referrer;
  };
  // A missing key becomes an empty text, while a stored value keeps its JSON type: 42 stays a
  // number and a list stays a list. The key sourceID appears as "source" in the record.
  const std::vector<Case> cases = {
      {{}, R"({"campaign":"","source":"","term":""})"},
      {{{"campaign", R"("spring")"}, {"sourceID", "42"}, {"term", R"(["vpn","bond"])"}},
       R"({"campaign":"spring","source":42,"term":["vpn","bond"]})"},
      {{{"campaign", R"({"id":7})"}, {"sourceID", "true"}, {"term", "1.5"}},
       R"({"campaign":{"id":7},"source":true,"term":1.5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.referrer);
    // All rows share one defaults store, so values of the previous row are removed before the new
    // ones are set.
    for (const char* key : {ULPData::kCampaignKey, ULPData::kSourceKey, ULPData::kTermKey}) defaults_->remove(key);
    for (const auto& [key, json] : c.stored) ASSERT_TRUE(defaults_->set(key, ParseJson(json)));
    EXPECT_EQ(Record({"6.1.0", "x86_64"}, {}, NoBus())["referrer"], ParseJson(c.referrer));
  }
}

// Takes `name` on a connection of its own to the bus at `address`; the name goes with it.
class NameOwner {
 public:
  NameOwner(const std::string& address, const char* name) {
    // The steps stop at the first failure and leave owned_ false. The connection must be marked as
    // a bus client before it starts, since that makes it say Hello to the bus, without which it
    // cannot own a name.
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
      return;
    }
    // With no flags the request neither queues nor replaces, so it fails if another connection
    // holds the name.
    owned_ = sd_bus_request_name(bus_, name, 0) >= 0;
  }
  ~NameOwner() {
    // Closing the connection gives the name back. After an early failure bus_ may be set though no
    // name is owned, so the pointer is tested and not owned_.
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  // A copy would close and release the same connection a second time.
  NameOwner(const NameOwner&) = delete;
  NameOwner& operator=(const NameOwner&) = delete;
  bool owned() const { return owned_; }

 private:
  sd_bus* bus_ = nullptr;
  bool owned_ = false;
};

TEST_F(UlpDataTest, NotificationsAreAllowedWhenTheSessionBusHasANotificationServer) {
  if (system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs dbus-daemon; skipped";
  PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok()) << bus.reason();
  const char* service = foundation::UserNotificationCenter::kNotificationsService;
  // Taken before the name has an owner, so the true below can only come from the connection made
  // next.
  EXPECT_FALSE(foundation::UserNotificationCenter::notificationServerPresent(bus.address())) << "no owner yet";
  // Declared after the bus, so it is destroyed first and disconnects while the daemon is still
  // there.
  NameOwner owner(bus.address(), service);
  ASSERT_TRUE(owner.owned());
  EXPECT_EQ(Record({"6.1.0", "x86_64"}, {}, bus.address())["environment"]["permissions"],
            ParseJson(R"({"notifications":true})"));
  // The name is still owned on the private bus, yet the answer is false: only the bus at the given
  // address counts.
  EXPECT_EQ(Record({"6.1.0", "x86_64"}, {}, NoBus())["environment"]["permissions"],
            ParseJson(R"({"notifications":false})"));
}

}  // namespace
}  // namespace brevanto::client
