// The appliers that run at start-up and sign-in: the device role and the remote-config
// switch.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/engine/brevanto.h"
#include "base/message_ids.h"
#include "base/system_data.h"
#include "settings/brevantosettings.h"
#include "support/json_text.h"
#include "tests/app/privacy/engine_privacy_test_support.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::ParseJson;

// Settles the system's device role from the settings again when made and when gone.
class SettledDeviceRole {
 public:
  SettledDeviceRole() { resetDeviceInfoForTesting(); }
  ~SettledDeviceRole() { resetDeviceInfoForTesting(); }
  // A copy would bring a second destructor and so settle the role again at an unexpected moment.
  SettledDeviceRole(const SettledDeviceRole&) = delete;
  SettledDeviceRole& operator=(const SettledDeviceRole&) = delete;
};

// Adds a way to see what the engine posts to itself for a router without letting those messages
// take effect.
class PrivacyAppliersTest : public brevanto_test::PrivacyEngineFixture {
 protected:
  // Runs what is due on "main", and returns, in order, the settings messages a router gets
  // (id and record text) instead of handling them.
  std::vector<std::string> TakeRouterMessages() {
    std::vector<std::string> taken;
    rtc::Message msg;
    // A wait of 0 makes Get return false as soon as nothing is due. The bound of 1000 ends the
    // loop even if handlers keep posting new messages.
    for (int i = 0; i < 1000 && main_.Get(&msg, 0, false); ++i) {
      const uint32_t id = msg.message_id;
      // The handler is compared as well as the id, so a message with the same number meant for
      // another object is still dispatched.
      const bool router_message = msg.phandler == &engine() &&
                                  (id == MSG_SET_STARTUP_CONNECT || id == MSG_SET_APP_LOOKUP_ENABLED ||
                                   id == MSG_SET_NETWORKSHARING_FFVC_ZTHJTKJ_BEHAVIOR ||
                                   id == MSG_SET_NETWORKSHARING_ALWAYS_ON_DISCOVERY ||
                                   id == MSG_SET_NETWORKSHARING_CLIENT_ENABLED);
      if (!router_message) {
        main_.Dispatch(&msg);
        continue;
      }
      std::string text = std::to_string(id) + " ";
      // Both casts give null for a missing or different record, so such a message is listed as its
      // id and a space and fails the comparison instead of crashing.
      if (auto* flag = dynamic_cast<BoolMessageData*>(msg.pdata)) text += flag->data ? "true" : "false";
      if (auto* word = dynamic_cast<StringMessageData*>(msg.pdata)) text += word->data;
      taken.push_back(text);
      // Dispatch is skipped for this message, so its record has to be freed here. Deleting a null
      // record does nothing.
      delete msg.pdata;
    }
    return taken;
  }
};

TEST_F(PrivacyAppliersTest, DeviceRoleIsAppliedOnceAndARouterGetsItsSettings) {
  // Compared as a whole list, so the order in which the engine posts these settings is part of the
  // check.
  const std::vector<std::string> router_messages = {
      std::to_string(MSG_SET_STARTUP_CONNECT) + " true",
      std::to_string(MSG_SET_APP_LOOKUP_ENABLED) + " false",
      std::to_string(MSG_SET_NETWORKSHARING_FFVC_ZTHJTKJ_BEHAVIOR) + " accept",
      std::to_string(MSG_SET_NETWORKSHARING_ALWAYS_ON_DISCOVERY) + " true",
      std::to_string(MSG_SET_NETWORKSHARING_CLIENT_ENABLED) + " true",
  };
  struct Case {
    const char* system_role;  // as the settings name the natural role
    const char* stored_json;  // "device_role" before
    const char* role;
    bool changed;
    bool posts;
  };
  // A change is judged against the last applied role: a stored 7 is not a role name, so even
  // "client" counts as new. Messages go out just for a change to "router"; "tevarel" is recorded
  // but posts none.
  const std::vector<Case> cases = {
      {"client", R"("client")", "client", false, false},
      {"client", R"("client")", "tevarel", true, false},
      {"client", "7", "client", true, false},
      {"router", R"("router")", "router", false, false},
      {"router", R"("client")", "router", true, true},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.system_role) + " " + c.stored_json + " -> " + c.role;
    Store(keys::DEVICE_ROLE_NATURAL, std::string("\"") + c.system_role + "\"");
    Store(keys::DEVICE_ROLE_LAST_APPLIED, c.stored_json);
    // Must come after the two Store calls, because it settles the role from the settings. It ends
    // with the loop body, so each case gets a fresh role.
    SettledDeviceRole settled;
    // Runs and discards whatever is already due, so the list taken after applyDeviceRole holds
    // that call's messages alone.
    TakeRouterMessages();
    service().ClearCalls();

    EXPECT_EQ(engine().applyDeviceRole(c.role), c.changed) << name;

    settings* store = settings::Instance();
    {
      // The lock covers just the read and is released before TakeRouterMessages dispatches other
      // messages.
      rtc::CritScope lock(&store->_lock);
      // An unchanged role must leave the stored value exactly as it was, while a change writes the
      // new role as a string.
      EXPECT_EQ((*store)[keys::DEVICE_ROLE_LAST_APPLIED], c.changed ? Json::Value(c.role) : ParseJson(c.stored_json))
          << name;
    }
    EXPECT_EQ(TakeRouterMessages(), c.posts ? router_messages : std::vector<std::string>()) << name;
    const std::vector<std::string> calls = service().CallNames();
    // A changed role ends a pending activation code request once; applying the same role again
    // must leave such a request alone.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "EndActivationCodeRequest"), c.changed ? 1 : 0) << name;
  }
}

TEST_F(PrivacyAppliersTest, RemoteConfigRunsOnlyForTheServiceItself) {
  struct Case {
    bool local_only;
    std::string override_url;
    std::string gateway;
    bool enabled;
  };
  // Each of the last three rows sets one condition by itself, so each is shown to be enough to
  // turn remote config off.
  const std::vector<Case> cases = {
      {false, "", "", true},
      {true, "", "", false},
      {false, "directory.example.net", "", false},
      {false, "", "https://gateway.example.net/", false},
  };
  PrivacyTestPeer state = peer();
  for (const Case& c : cases) {
    state.localOnlyLogin() = c.local_only;
    state.SetDirectoryOverrides(c.override_url, c.gateway);
    // Starts from the opposite of the expected value, so a toggle that did nothing would fail in
    // every row.
    engine().remote_config()->SetEnabled(!c.enabled);
    state.toggleRemoteConfigEnabled();
    EXPECT_EQ(engine().remote_config()->IsEnabled(), c.enabled) << c.local_only << c.override_url << c.gateway;
  }
  // The state reached through the peer belongs to the engine, so it is put back and remote config
  // is left off before teardown.
  state.localOnlyLogin() = false;
  state.SetDirectoryOverrides("", "");
  engine().remote_config()->SetEnabled(false);
}

}  // namespace
}  // namespace brevanto
