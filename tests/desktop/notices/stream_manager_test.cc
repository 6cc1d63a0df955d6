// Stream notices: start and end of user streams, and the invitation after a stream that the
// bonding saved, at most twice a local day, only once the engine was seen connected.

#include "desktop/notices/stream_manager.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "desktop/notices/ptunnel_user_notification_manager.h"
#include "foundation/notification_center.h"
#include "tests/desktop/notices/notice_fixture.h"

namespace brevanto_test {
namespace {

using brevanto::client::StreamingStats;
using brevanto::client::StreamStats;
using brevanto::desktop::PTunnelUserNotificationManager;
using brevanto::desktop::StreamManager;

// An active stream with no id, times or saves set, which is enough for the start and end notices
// but not for the invitation.
StreamStats Live(const std::string& name, bool userPriority = false) {
  StreamStats stream;
  stream.name = name;
  stream.active = true;
  stream.userPriority = userPriority;
  return stream;
}

// Joins the stream manager to a real notice maker, so a report is followed all the way to the
// notices the center shows.
class StreamManagerTest : public NoticeFixture {
 protected:
  // Can be called again within a test to start over: both objects are replaced, and the new
  // manager knows neither a connected time nor an active stream.
  void Make() {
    PTunnelUserNotificationManager::Environment noticesEnvironment;
    noticesEnvironment.center = [this] { return center; };
    noticesEnvironment.log = Log();
    notices_ = PTunnelUserNotificationManager::create(noticesEnvironment);
    StreamManager::Environment environment;
    environment.appSettings = Settings();
    environment.myDefaults = group;
    // Hands out whichever maker notices_ holds at the time of the call.
    environment.notices = [this] { return notices_; };
    environment.center = &events_;
    environment.now = Clock();
    environment.log = Log();
    manager = StreamManager::create(environment);
  }
  void Report(std::vector<StreamStats> streams) {
    StreamingStats stats;
    stats.streams = std::move(streams);
    manager->streamingStatsDidUpdate(stats);
    // Waits out the notice's trigger, so Shown() is complete after each report.
    Settle();
  }
  // The state travels as JSON text, the same form in which the engine's notification carries it.
  void PostState(const std::string& object) { events_.Post("stateDidUpdate", object); }

  // A stream that ended `endedAgo` seconds before now after `duration` seconds.
  StreamStats Ended(uint64_t id, double endedAgo, uint64_t duration, uint64_t saves = 1) const {
    StreamStats stream;
    stream.id = id;
    stream.name = "Call";
    // Counted back from the clock, so now must be set before the call. With endedAgo 60 and
    // duration 600 the stream starts 660 s before now and ends 60 s before it. The cast drops
    // fractions of a second.
    stream.startTime = static_cast<uint64_t>(now - endedAgo) - duration;
    stream.duration = duration;
    stream.failoverSaves = saves;
    return stream;
  }

  // "<identifier>: <body>" of every notice shown.
  std::vector<std::string> Shown() const {
    std::vector<std::string> shown;
    for (const NotificationRequest& request : center->shownEver) {
      shown.push_back(request.identifier + ": " + request.content.body);
    }
    return shown;
  }

  // Before the manager, which leaves it when it ends.
  foundation::NotificationCenter events_;
  std::shared_ptr<PTunnelUserNotificationManager> notices_;
  std::shared_ptr<StreamManager> manager;
};

TEST_F(StreamManagerTest, StartAndEndFollowTheUserStreams) {
  struct Case {
    const char* name;
    std::vector<std::vector<StreamStats>> reports;
    std::vector<std::string> shown;
  };
  // Only the step from no counted stream to some, and back to none, gives a notice. The end takes
  // its name from the last report that had a stream: in the second case Music starts, the next
  // report holds only Video, and the empty one then ends Video. In the third case neither stream
  // is counted, the first for its name and the second for its priority flag, so there is nothing
  // to end either.
  const std::vector<Case> cases = {
      {"0 to 1 starts, 1 to 2 nothing, to 0 ends",
       {{}, {Live("Video")}, {Live("Video"), Live("Music")}, {}},
       {"streamStart: Brevanto is enhancing Video", "streamEnd: Video stream has completed"}},
      {"the first active stream names the start and the end",
       {{Live("Music"), Live("Video")}, {Live("Video")}, {}},
       {"streamStart: Brevanto is enhancing Music", "streamEnd: Video stream has completed"}},
      {"test and priority streams count for nothing",
       {{Live("stream_test")}, {Live("Video", true)}, {}},
       {}},
      {"unnamed streams",
       {{Live("")}, {}},
       {"streamStart: Brevanto is enhancing your stream", "streamEnd: Your stream has completed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    center = MakeCenter();
    Make();
    for (const std::vector<StreamStats>& report : c.reports) Report(report);
    EXPECT_EQ(Shown(), c.shown);
  }
  // The center is still the last case's, so this is the start notice of the unnamed stream; at()
  // throws if nothing was shown.
  const NotificationRequest& start = center->shownEver.at(0);
  EXPECT_EQ(start.content.title, "Live Stream");
  EXPECT_EQ(start.content.categoryIdentifier, "streamStart");
  EXPECT_FALSE(start.content.sound);
  EXPECT_EQ(start.trigger.timeInterval, 1.0);
}

TEST_F(StreamManagerTest, SwitchedOffNothingIsTracked) {
  Make();
  // Changed after the manager was made, which shows that the switch is read at each report.
  settings.hasStreamSaveAlerts = false;
  Report({Live("Video")});
  EXPECT_TRUE(Logged("Streaming stats hasStreamSaveAlerts not enabled"));
  // The live stream was not counted while switched off. Had it been, the report after switching on
  // would go from 1 to 1 and give no start notice.
  EXPECT_EQ(manager->lastActiveStream(), 0);
  // Missing settings act like the switch being off: this report leaves no trace in the notices.
  settingsPresent = false;
  Report({});
  settingsPresent = true;
  settings.hasStreamSaveAlerts = true;
  Report({Live("Video")});
  EXPECT_EQ(Shown(), std::vector<std::string>{"streamStart: Brevanto is enhancing Video"});
}

TEST_F(StreamManagerTest, SavedStreamInvitation) {
  constexpr double kDay = 86400;
  // Written as Shown() writes it, identifier and body, so that it can be counted among other
  // notices.
  const std::string invitation =
      "streamSharing: For better calls and streams share Brevanto with your friends, family and coworkers.";
  // A stream as of the report: ended `endedAgo` seconds before it, or still active.
  struct Sketch {
    // Tells streams apart in the stored record; the same id in a later report is the same stream
    // and gets no second invitation.
    uint64_t id;
    double endedAgo;
    uint64_t duration;
    uint64_t saves = 1;
    bool active = false;
  };
  struct Update {
    // Seconds the clock moves first.
    double advance;
    std::vector<Sketch> streams;
  };
  struct Case {
    const char* name;
    // Seconds before noon at which the engine was connected; negative: never.
    double connectedAgo;
    std::vector<Update> reports;
    size_t invitations;
  };
  // Cases come in pairs around a limit: 180 s against 181 s of duration, 19 against 21 minutes
  // since the end. In the second case the clock moves 60 s and the stream's age grows from 19 to
  // 20 minutes, so it is the same stream with the same start. In the last case the first day
  // allows two and stream 3 gets none; a day later two more go out and stream 6 gets none, 2 + 2 =
  // 4.
  const std::vector<Case> cases = {
      {"180 s is too short", 3600, {{0, {{1, 19 * 60, 180}}}}, 0},
      {"181 s ended 19 minutes ago, once", 3600, {{0, {{1, 19 * 60, 181}}}, {60, {{1, 20 * 60, 181}}}}, 1},
      {"ended 21 minutes ago", 3600, {{0, {{1, 21 * 60, 181}}}}, 0},
      {"no save", 3600, {{0, {{1, 60, 600, 0}}}}, 0},
      {"ended before the connection", 300, {{0, {{1, 600, 600}}}}, 0},
      {"a stream still active", 3600, {{0, {{1, 60, 600}, {2, 0, 0, 0, true}}}}, 0},
      {"never connected", -1, {{0, {{1, 60, 600}}}}, 0},
      {"two a day, the newest first; the third the next day",
       3600,
       {{0, {{1, 60, 600}, {2, 120, 600}}},
        {0, {{1, 60, 600}, {2, 120, 600}}},
        {0, {{3, 30, 600}}},
        {kDay, {{3, 30, 600}, {4, 60, 600}}},
        {0, {{5, 60, 700}}},
        {0, {{6, 60, 800}}}},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    center = MakeCenter();
    // The record of invitations is stored in the group and would otherwise count against the next
    // case's two a day.
    group->remove(StreamManager::kStreamNotificationsKey);
    // The connected time is taken from the clock when the state arrives, so the clock is set back
    // for the post and then returned to noon. With connectedAgo 3600 the engine counts as
    // connected from 11:00; a negative value is raised to 0 here and posts nothing below.
    now = kNoon - std::max(c.connectedAgo, 0.0);
    Make();
    if (c.connectedAgo >= 0) PostState("{\"state\":6}");
    now = kNoon;
    for (const Update& report : c.reports) {
      now += report.advance;
      std::vector<StreamStats> streams;
      for (const Sketch& sketch : report.streams) {
        // An active sketch becomes a plain Live stream; its other fields are ignored.
        streams.push_back(sketch.active ? Live("Video")
                                        : Ended(sketch.id, sketch.endedAgo, sketch.duration, sketch.saves));
      }
      Report(streams);
    }
    const std::vector<std::string> shown = Shown();
    // Counts the invitation alone, because an active stream also brings its own start notice.
    EXPECT_EQ(static_cast<size_t>(std::count(shown.begin(), shown.end(), invitation)), c.invitations);
  }
}

TEST_F(StreamManagerTest, InvitationRecordsTheDayAndCarriesTheStream) {
  // The connection has to precede the stream's end, or no invitation would follow.
  now = kNoon - 3600;
  Make();
  PostState("{\"state\":6}");
  now = kNoon;
  StreamStats stream = Ended(42, 60, 600);
  stream.groupID = 7;
  stream.remoteIp = "192.0.2.1";
  Report({stream});
  ASSERT_EQ(center->shownEver.size(), 1u);
  // Noon in UTC is 15:00 on the same day in the local zone, in the C locale's short date.
  const std::optional<Json::Value> record = group->getObject(StreamManager::kStreamNotificationsKey);
  ASSERT_TRUE(record);
  // The record is nested: the day's text, then the stream's id as a string, then true.
  EXPECT_EQ((*record)["12/16/26"]["42"], Json::Value(true));
  EXPECT_EQ(StreamManager::dayText(kNoon), "12/16/26");

  Json::Value carried;
  // The stream is carried as JSON text inside userInfo, so it has to be parsed before its members
  // can be read.
  const std::string text = center->shownEver[0].content.userInfo["currentStream"].asString();
  ASSERT_TRUE(Json::Reader().parse(text, carried)) << text;
  EXPECT_EQ(carried["id"].asUInt64(), 42u);
  EXPECT_EQ(carried["start_time"].asUInt64(), stream.startTime);
  EXPECT_EQ(carried["group_id"].asUInt64(), 7u);
  EXPECT_EQ(carried["failover_saves"].asUInt64(), 1u);
  EXPECT_EQ(carried["remote_ip"].asString(), "192.0.2.1");
  EXPECT_EQ(carried["user_priority"], Json::Value(false));
  // The members use the underscore names checked above; the C++ field names must not appear beside
  // them.
  EXPECT_FALSE(carried.isMember("startTime"));
  EXPECT_FALSE(carried.isMember("groupID"));
}

TEST_F(StreamManagerTest, TheDayIsTheLocalOne) {
  // 21:10 UTC is 00:10 the next day in the local zone: a stream that began at 23:50 local
  // time belongs to the day before.
  const double tenPastMidnightLocal = kNoon - 12 * 3600 + 21 * 3600 + 600;
  // Connected at 23:10 local time, before either stream below has ended.
  now = tenPastMidnightLocal - 3600;
  Make();
  PostState("{\"state\":6}");
  now = tenPastMidnightLocal;
  // Ended at 00:09 and lasted 19 minutes, so it began at 23:50 the day before. It was saved, long
  // enough and recent, which leaves the day as the only reason for no invitation.
  Report({Ended(1, 60, 19 * 60)});
  EXPECT_TRUE(center->shownEver.empty());
  // Began at 00:05:59 local time, on the current day, and is invited. In UTC both streams fall on
  // one day, so a manager that reckoned in UTC would have invited after the first as well.
  Report({Ended(2, 60, 181)});
  EXPECT_EQ(center->shownEver.size(), 1u);
}

TEST_F(StreamManagerTest, StatesClearAndSetTheConnectedTime) {
  Make();
  // State 6 sets the time and 4 clears it. The last four posts, another state, a number given as
  // text, an array and a negative number, come after a set and must not clear it.
  const std::vector<std::pair<std::string, bool>> posts = {
      {"{\"state\":6}", true}, {"{\"state\":4}", false}, {"{\"state\":6}", true},
      {"{\"state\":9}", true}, {"{\"state\":\"6\"}", true}, {"[6]", true}, {"{\"state\":-1}", true},
  };
  for (const auto& [object, connected] : posts) {
    now += 10;
    PostState(object);
    // Asks only whether a time is held, not which one; the posted text names the entry that
    // failed.
    EXPECT_EQ(manager->currentConnectedTime().has_value(), connected) << object;
  }
}

}  // namespace
}  // namespace brevanto_test
