// Team, account and feature-flag presets through the engine: what each document posts against
// the one in force before, the return of withdrawn team presets to the built-in document, the
// storing and publishing of the team document and the announcement of its end.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/api/commands.h"
#include "app/settings/default_settings_test_support.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;
using brevanto_test::ParseJson;
using PresetTexts = std::vector<std::string>;

// Documents reach the engine by the routes it uses for them: message 445, the service client's
// signal, the administrator command and the account and feature-flag calls. Tests that take the
// posts off the queue see what a document asks for, while those that call Handle see what the
// engine then does with it.
class DefaultSettingsPresetsTest : public brevanto_test::PresetEngineTest {
 protected:
  // Hands `document` to the engine as message 445 from engine code, handles just that message
  // and returns what it posted, unhandled.
  PresetTexts ApplyTeam(const std::string& document) {
    rtc::Message msg;
    msg.phandler = engine_.get();
    msg.message_id = MSG_SET_DEFAULT_BREVANTO_SETTINGS;
    msg.pdata = new JsonResultMsgData(ParseJson(document));
    // The handler is called directly instead of through the queue, so that the messages it posts
    // stay queued for TakePosts.
    engine_->OnMessage(&msg);
    // No queue owns this message, so the record is freed here once the handler has returned.
    delete msg.pdata;
    PresetTexts texts;
    for (brevanto_test::PresetPost& post : TakePosts()) {
      // The origin is checked before the text is moved out, because the failure message still
      // needs the text.
      EXPECT_EQ(post.origin, kMessageOriginEngine) << post.text << ": presets are the engine's own";
      texts.push_back(std::move(post.text));
    }
    return texts;
  }
  // Reading the events removes them from the client queue, so each call reports just what was sent
  // since the last one, and the payloads are lost.
  std::vector<std::string> EventNames() {
    std::vector<std::string> names;
    for (const auto& event : Events()) names.push_back(event.first);
    return names;
  }
};

TEST_F(DefaultSettingsPresetsTest, TeamDocumentsPostWhatChangedAndAnnounceTheirEndLast) {
  struct Step {
    const char* what;
    const char* document;
    PresetTexts posts;
  };
  // Each step is compared with the document stored by the step before, so their order matters. In
  // the third step killswitch loses its lock with the same value and posts nothing, while
  // jumboPackets gains one and is posted again. In the fourth, the dropped killswitch returns to
  // its built-in false and Wi-Fi to priority 0, while Cellular is unchanged and stays silent. In
  // the fifth, jumboPackets and Cellular revert to true and 1 before the new entries are posted.
  // Keys such as customKey post nothing but are still stored. The closing 446 carries no record.
  const std::vector<Step> steps = {
      {"the first document applies every entry with a value",
       R"({"killswitch": {"value": true, "locked": true},
           "jumboPackets": {"value": false, "locked": false},
           "dnsleak": {"locked": true},
           "priorities": {"Wi-Fi": {"value": "never", "locked": true}, "Cellular": {"value": "backup", "locked": false}},
           "customKey": {"value": 1, "locked": true}})",
       {"401 bool false", "407 bool true", "314 priority cell0 2", "314 priority wifi0 100", "314 priority wifi1 100",
        "446 -"}},
      {"an equal document posts nothing but the end",
       R"({"killswitch": {"value": true, "locked": true},
           "jumboPackets": {"value": false, "locked": false},
           "dnsleak": {"locked": true},
           "priorities": {"Wi-Fi": {"value": "never", "locked": true}, "Cellular": {"value": "backup", "locked": false}},
           "customKey": {"value": 1, "locked": true}})",
       {"446 -"}},
      {"newly locked with the same value, unlocked with the same value",
       R"({"killswitch": {"value": true, "locked": false},
           "jumboPackets": {"value": false, "locked": true},
           "dnsleak": {"locked": true},
           "priorities": {"Wi-Fi": {"value": "never", "locked": true}, "Cellular": {"value": "backup", "locked": false}},
           "customKey": {"value": 1, "locked": true}})",
       {"401 bool false", "446 -"}},
      {"dropped keys and adapter types return to the built-in entries first",
       R"({"jumboPackets": {"value": false, "locked": true},
           "priorities": {"Cellular": {"value": "backup", "locked": false}}})",
       {"407 bool false", "314 priority wifi0 0", "314 priority wifi1 0", "446 -"}},
      {"a global rate limit; the withdrawn ones revert first",
       R"({"rateLimit": {"value": 0, "locked": false},
           "networkSharingPairRequestBehavior": {"value": "ask", "locked": false},
           "pepAllowed": {"value": true, "locked": true}})",
       {"401 bool true", "314 priority cell0 1", "523 text ask", "316 rate  0 0", "446 -"}},
      {"everything withdrawn: keys without a usable built-in entry post nothing",
       "{}",
       {"316 rate  0 0", "446 -"}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(ApplyTeam(step.document), step.posts) << step.what;
    // The new document replaces the old one whole, even when it posts nothing but the end, and
    // becomes the base for the next step.
    EXPECT_EQ(Stored(keys::DEFAULT_BREVANTO_SETTINGS), ParseJson(step.document)) << step.what;
    const auto events = Events();
    // One event is expected because message 446 was taken off the queue unhandled, so the
    // announcement of the end is not sent here. The assertion stops the test before an empty list
    // is indexed.
    ASSERT_EQ(events.size(), 1u) << step.what;
    EXPECT_EQ(events[0].first, "report_default_brevanto_settings") << step.what;
    EXPECT_EQ(events[0].second, ParseJson(step.document)) << step.what;
  }
}

TEST_F(DefaultSettingsPresetsTest, TheServiceClientsTeamDocumentTakesTheSamePath) {
  // The factory notes this pointer when the engine asks it for a service client. Without one the
  // signal below could not be raised.
  ASSERT_NE(factory_.server_request, nullptr);
  Json::Value document = ParseJson(R"({"killswitch": {"value": true, "locked": true}})");
  factory_.server_request->SignalTeamSettings(document);
  // Nothing handles the queue between the signal and this check, so the document has been applied
  // within the signal call itself.
  EXPECT_EQ(TakePostTexts(), (PresetTexts{"407 bool true", "446 -"}));
  EXPECT_EQ(Stored(keys::DEFAULT_BREVANTO_SETTINGS), document);
  EXPECT_EQ(EventNames(), std::vector<std::string>{"report_default_brevanto_settings"});
}

TEST_F(DefaultSettingsPresetsTest, ATeamDocumentThatIsNoObjectChangesNothing) {
  // A valid document is stored first, so that a bad one which overwrote or cleared it would be
  // noticed.
  Store(keys::DEFAULT_BREVANTO_SETTINGS, R"({"killswitch": {"value": true, "locked": true}})");
  brevanto_test::LogCapture log;
  for (const char* document : {"[1]", "\"text\"", "null", "true"}) {
    // Even the closing 446 is absent: a refused document does not announce an end.
    EXPECT_EQ(ApplyTeam(document), PresetTexts{}) << document;
    EXPECT_EQ(Stored(keys::DEFAULT_BREVANTO_SETTINGS), ParseJson(R"({"killswitch": {"value": true, "locked": true}})"));
    EXPECT_EQ(EventNames(), std::vector<std::string>{}) << document;
  }
  // Four documents are refused, and each must leave its own log line.
  EXPECT_EQ(log.Count("Ignoring team settings that are not an object"), 4u);
}

TEST_F(DefaultSettingsPresetsTest, TheAdministratorCommandAppliesItsDocumentAndAnnouncesTheEnd) {
  // A command is an array of its name followed by its payload. The P2P setting is included because
  // carrying it out changes the store, which can be checked afterwards.
  Json::Value command = ParseJson(R"(["set_default_brevanto_settings",
      {"killswitch": {"value": true, "locked": true}, "networkSharingP2pEnabled": {"value": true, "locked": true}}])");
  api_commands::post_payload_cb<MSG_SET_DEFAULT_BREVANTO_SETTINGS>(command);
  // Handling runs several rounds, since the command posts the presets and the presets post further
  // work.
  Handle();
  // The document is published at once; its locked settings are carried out, not refused;
  // the end comes after them.
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"report_default_brevanto_settings", "report_networksharing_settings",
                                                    "default_brevanto_settings_done"}));
  // The stored value shows that the preset took effect and was not merely posted.
  EXPECT_EQ(Stored(keys::NETWORK_SHARING_SETTINGS)[keys::P2P_ENABLED], true);

  // Withdrawn again: the built-in value comes back through the same path.
  command = ParseJson(R"(["set_default_brevanto_settings", {}])");
  api_commands::post_payload_cb<MSG_SET_DEFAULT_BREVANTO_SETTINGS>(command);
  Handle();
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"report_default_brevanto_settings", "report_networksharing_settings",
                                                    "default_brevanto_settings_done"}));
  EXPECT_EQ(Stored(keys::NETWORK_SHARING_SETTINGS)[keys::P2P_ENABLED], false);
  // An empty document is stored as an empty object; the member is not removed.
  EXPECT_EQ(Stored(keys::DEFAULT_BREVANTO_SETTINGS), Json::Value(Json::objectValue));
}

TEST_F(DefaultSettingsPresetsTest, AccountPresetsPostTheirLockedEntriesEveryTime) {
  // Locks are read loosely but not from text: the number 1 locks the Ethernet entry, while the
  // string "true" leaves ipleak unlocked. Of the four keys, just dnsleak and the Ethernet priority
  // are therefore posted.
  const Json::Value premium = ParseJson(R"({
    "killswitch": {"value": true, "locked": false},
    "dnsleak": {"value": true, "locked": true},
    "priorities": {"Ethernet": {"value": "backup", "locked": 1}, "Wi-Fi": {"value": "never", "locked": false}},
    "ipleak": {"value": false, "locked": "true"}
  })");
  // The second round applies the same presets again and expects the same posts, since account
  // presets are not compared with an earlier set.
  for (int update = 0; update < 2; ++update) {
    engine_->ApplyAccountSettings(premium);
    EXPECT_EQ(TakePostTexts(), (PresetTexts{"404 bool true", "314 priority lan7 2"})) << "update " << update;
  }
  engine_->ApplyAccountSettings(ParseJson("[1]"));
  EXPECT_EQ(TakePostTexts(), PresetTexts{});
}

TEST_F(DefaultSettingsPresetsTest, FeatureFlagPresetsPostWhatChangedSinceTheStoredFlags) {
  struct Case {
    const char* stored_flags;
    const char* defaults;
    PresetTexts posts;
  };
  // The base for the comparison is the defaultSettings member of the stored flags. When the flags
  // are null or that member is not an object, there is no base and each entry counts as new. In
  // the first case killswitch is the same on both sides, so just ipleak is posted.
  const std::vector<Case> cases = {
      {R"({"defaultSettings": {"killswitch": {"value": true, "locked": false}}})",
       R"({"killswitch": {"value": true, "locked": false}, "ipleak": {"value": false, "locked": false}})",
       {"405 bool false"}},
      {R"({"defaultSettings": {"killswitch": {"value": true, "locked": false}}})",
       R"({"killswitch": {"value": false, "locked": false}})",
       {"407 bool false"}},
      // A withdrawn entry does not come back: no built-in fallback here.
      {R"({"defaultSettings": {"killswitch": {"value": true, "locked": true}}})", "{}", {}},
      {"null", R"({"killswitch": {"value": true, "locked": false}})", {"407 bool true"}},
      {R"({"defaultSettings": 5})", R"({"killswitch": {"value": true, "locked": false}})", {"407 bool true"}},
  };
  for (const Case& c : cases) {
    Store(keys::FEATURE_FLAGS, c.stored_flags);
    engine_->ApplyFeatureFlagsSettings(ParseJson(c.defaults));
    EXPECT_EQ(TakePostTexts(), c.posts) << c.stored_flags << " then " << c.defaults;
    // Applying the presets must not store the new flags, or a later comparison would start from
    // the wrong base.
    EXPECT_EQ(Stored(keys::FEATURE_FLAGS), ParseJson(c.stored_flags));
  }
}

TEST_F(DefaultSettingsPresetsTest, ReadsOneValueOfTheStoredTeamDocument) {
  // The entries cover the shapes a lookup can meet: a complete entry, a bare number in place of an
  // entry, and an entry that has a lock but no value.
  Store(keys::DEFAULT_BREVANTO_SETTINGS,
        R"({"killswitch": {"value": true, "locked": true}, "bare": 5, "noValue": {"locked": true}})");
  struct Case {
    const char* key;
    const char* value;
  };
  // An absent key and a malformed entry both give null, so a caller cannot tell them apart by the
  // result.
  for (const Case& c : std::vector<Case>{{"killswitch", "true"}, {"bare", "null"}, {"noValue", "null"}, {"missing", "null"}}) {
    EXPECT_EQ(engine_->getDefaultSettingsValue(c.key), ParseJson(c.value)) << c.key;
  }
  // A stored document that is an array has no keys to look up, and the result must again be null.
  Store(keys::DEFAULT_BREVANTO_SETTINGS, "[1]");
  EXPECT_EQ(engine_->getDefaultSettingsValue("killswitch"), Json::Value());
}

}  // namespace
}  // namespace brevanto
