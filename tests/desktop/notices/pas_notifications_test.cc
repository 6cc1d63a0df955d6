// Pair-and-share notices: one new-peer notice per peer ever, recorded only once the center
// took it; one invitation per peer while its notice is on screen; names go in as text.

#include "desktop/notices/pas_notifications.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/desktop/notices/notice_fixture.h"

namespace brevanto_test {
namespace {

using brevanto::desktop::PasNotifications;

// Runs the notices against the fixture's server-backed center and the stored group defaults, which
// hold the list of peers already announced.
class PasNotificationsTest : public NoticeFixture {
 protected:
  // Takes group as it stands now but looks center up at each call. After group is reopened a new
  // object is needed, while a replaced center is seen by an existing one.
  std::shared_ptr<PasNotifications> Make() {
    PasNotifications::Environment environment;
    environment.appSettings = Settings();
    environment.defaults = group;
    environment.center = [this] { return center; };
    environment.log = Log();
    return PasNotifications::create(environment);
  }

  // Sets both switches together, so no case here tells the new-peer switch from the invitation
  // switch.
  void SetSwitches(bool on) { settings.hasPasPeerDiscoveredAlerts = settings.hasPasIncomingPairingRequestAlerts = on; }

  std::vector<std::string> ShownIdentifiers() const {
    std::vector<std::string> ids;
    for (const NotificationRequest& request : center->shownEver) ids.push_back(request.identifier);
    return ids;
  }
};

// What a case can do, run in order by the switch in the test below. failNextAdd and the two switch
// steps only prepare the ground for later steps.
enum class Step { newPeer, invite, closeInvite, failNextAdd, switchesOff, switchesOn, restart };

struct Action {
  Step step;
  // Read by newPeer, invite and closeInvite; the other steps leave it empty.
  std::string uuid = {};
  // Let the loop turn and the triggers pass afterwards.
  bool settle = true;
};

struct Case {
  const char* name;
  std::vector<Action> actions;
  // Expected identifiers in order of showing, repeats included: an invitation that was closed and
  // sent again counts twice.
  std::vector<std::string> shown;
  // Expected stored list after the last step, in the order in which the peers were announced.
  std::vector<std::string> newPeerArray;
  // The adds the center saw; -1: not checked.
  int adds = -1;
};

TEST_F(PasNotificationsTest, NoticesFollowTheSwitchesTheRecordAndTheScreen) {
  const std::string newA = "PAIR_AND_SHARE_NEW_PEER: peer-A";
  const std::string newB = "PAIR_AND_SHARE_NEW_PEER: peer-B";
  const std::string inviteA = "PAIR_AND_SHARE_AUTH_REQUEST: peer-A";
  // The two cases with settle false differ in what the first add returns. When it succeeds, the
  // second call finds the peer announced and the center sees 1 add; when it fails, the second call
  // makes its own attempt, so the center sees 2 adds but shows one notice. The counts tell waiting
  // apart from both sending twice and dropping the second call.
  const std::vector<Case> cases = {
      {"one notice per new peer",
       {{Step::newPeer, "peer-A"}, {Step::newPeer, "peer-A"}, {Step::newPeer, "peer-B"}},
       {newA, newB},
       {"peer-A", "peer-B"}},
      {"switch off leaves the peer for later",
       {{Step::switchesOff}, {Step::newPeer, "peer-A"}, {Step::switchesOn}, {Step::newPeer, "peer-A"}},
       {newA},
       {"peer-A"}},
      {"a failed add leaves the peer unannounced",
       {{Step::failNextAdd}, {Step::newPeer, "peer-A"}, {Step::newPeer, "peer-A"}},
       {newA},
       {"peer-A"}},
      {"the record survives a restart",
       {{Step::newPeer, "peer-A"}, {Step::restart}, {Step::newPeer, "peer-A"}},
       {newA},
       {"peer-A"}},
      {"two calls at once give one notice",
       {{Step::newPeer, "peer-A", false}, {Step::newPeer, "peer-A"}},
       {newA},
       {"peer-A"},
       1},
      {"a call waiting behind a failed one announces the peer",
       {{Step::failNextAdd}, {Step::newPeer, "peer-A", false}, {Step::newPeer, "peer-A"}},
       {newA},
       {"peer-A"},
       2},
      {"one invitation while it is shown, a new one after it was closed",
       {{Step::invite, "peer-A"}, {Step::invite, "peer-A"}, {Step::closeInvite, "peer-A"}, {Step::invite, "peer-A"}},
       {inviteA, inviteA},
       {}},
      {"switches off: no invitation", {{Step::switchesOff}, {Step::invite, "peer-A"}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    center = MakeCenter();
    // The list outlives the object and the center, so without this a peer-A announced in one case
    // would stay silent in the next.
    group->remove(PasNotifications::kNewPeerArrayKey);
    SetSwitches(true);
    std::shared_ptr<PasNotifications> pas = Make();
    for (const Action& action : c.actions) {
      switch (action.step) {
        case Step::newPeer: pas->createNotificationForNewPeer(action.uuid, "Office Mac"); break;
        case Step::invite: pas->createNotificationForAuthRequest(action.uuid, "Office Mac"); break;
        case Step::closeInvite:
          // Closes by the notice's full identifier, prefix plus uuid, which has to equal inviteA
          // for peer-A; otherwise the next invite would still find its notice on screen.
          center->CloseByUser(PasNotifications::kAuthRequestIdentifierPrefix + action.uuid);
          break;
        case Step::failNextAdd: center->failAdds = 1; break;
        case Step::switchesOff: SetSwitches(false); break;
        case Step::switchesOn: SetSwitches(true); break;
        case Step::restart:
          // The order matters: the old object goes first, the group is opened anew, and only then
          // is the new object made, so that it gets the reopened group. What it knows of peer-A
          // can then come only from storage.
          pas.reset();
          group = OpenGroup();
          pas = Make();
          break;
      }
      // Skipped when the next step must run while the center's answer to this add is still
      // outstanding.
      if (action.settle) Settle();
    }
    EXPECT_EQ(ShownIdentifiers(), c.shown);
    EXPECT_EQ(pas->newPeerArray(), c.newPeerArray);
    if (c.adds >= 0) {
      EXPECT_EQ(center->adds, c.adds);
    }
  }
}

TEST_F(PasNotificationsTest, NoticesCarryTheirTextsAndPeer) {
  // Holds format specifiers and a tag, so a name used as a format string or read as markup would
  // change the texts compared below.
  const std::string name = "%@ <b>Office</b> %d";
  std::shared_ptr<PasNotifications> pas = Make();
  pas->createNotificationForNewPeer("peer-A", name);
  pas->createNotificationForAuthRequest("peer-B", name);
  Settle();
  ASSERT_EQ(center->shownEver.size(), 2u);
  const NotificationRequest& peer = center->shownEver[0];
  EXPECT_EQ(peer.content.title, "New Peers Discovered");
  // The new-peer text does not mention the name; it travels only in userInfo, whereas the
  // invitation below puts it in the subtitle too.
  EXPECT_EQ(peer.content.subtitle, "New Brevanto peers have been discovered. Tap to open up Pair & Share Settings.");
  EXPECT_EQ(peer.content.categoryIdentifier, "PAIR_AND_SHARE_NEW_PEER:");
  EXPECT_EQ(peer.content.userInfo["uuid"].asString(), "peer-A");
  EXPECT_EQ(peer.content.userInfo["display_name"].asString(), name);
  EXPECT_TRUE(peer.content.sound);
  const NotificationRequest& invite = center->shownEver[1];
  EXPECT_EQ(invite.content.title, "New Pair & Share Invitation");
  EXPECT_EQ(invite.content.subtitle, name + " has invited you to Pair & Share. Tap to review the invitation.");
  EXPECT_EQ(invite.content.categoryIdentifier, "PAIR_AND_SHARE_AUTH_REQUEST:");
  EXPECT_EQ(invite.content.userInfo["display_name"].asString(), name);
  EXPECT_TRUE(Logged("Notification for new peer succesfull"));
  // The server gets the name as it is: the text is no format and no markup.
  EXPECT_EQ(center->ServerNotice(1).summary, "New Pair & Share Invitation");
  // The request's subtitle arrives as the server's body, with the name's percent signs and tags
  // unaltered.
  EXPECT_EQ(center->ServerNotice(1).body, invite.content.subtitle);
}

TEST_F(PasNotificationsTest, FailuresAndMissingSettingsAreQuiet) {
  // The same object serves the whole test while settings vanish and return, so they must be looked
  // up at each call and not kept from creation.
  settingsPresent = false;
  std::shared_ptr<PasNotifications> pas = Make();
  pas->createNotificationForNewPeer("peer-A", "Office Mac");
  pas->createNotificationForAuthRequest("peer-A", "Office Mac");
  Settle();
  EXPECT_TRUE(center->shownEver.empty());

  settingsPresent = true;
  // One refusal for each of the two calls that follow, after which adds succeed again.
  center->failAdds = 2;
  pas->createNotificationForNewPeer("peer-A", "Office Mac");
  pas->createNotificationForAuthRequest("peer-A", "Office Mac");
  Settle();
  EXPECT_TRUE(center->shownEver.empty());
  // A refused notice must not mark the peer as announced, or the user would never hear of it.
  EXPECT_TRUE(pas->newPeerArray().empty());
  EXPECT_TRUE(Logged("Failed to process new peer available: The notification server refused the request"));
  EXPECT_TRUE(Logged("Failed to process auth request: The notification server refused the request"));

  // A stored value of another kind reads as no list and is replaced by the first peer.
  group->setString(PasNotifications::kNewPeerArrayKey, "peer-A");
  // The stored string equals this peer's uuid on purpose: it must not count as already announced.
  // The peer gets its notice, and the string gives way to a list of one.
  pas->createNotificationForNewPeer("peer-A", "Office Mac");
  Settle();
  EXPECT_EQ(pas->newPeerArray(), std::vector<std::string>{"peer-A"});
}

}  // namespace
}  // namespace brevanto_test
