// News items and their two forms, the date texts of the feed with their local-calendar
// arithmetic, and the weekly usage gate.

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/news/brevanto_statistics.h"
#include "desktop/news/news_date.h"
#include "desktop/news/news_event.h"
#include "support/scoped_time_zone.h"

namespace brevanto::desktop {
namespace {

// Central European time with its daylight-saving rules (2026: 29 March, 25 October).
constexpr char kRecordsZone[] = "CET-1CEST,M3.5.0,M10.5.0/3";

Json::Value RecordsParse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

TEST(NewsEventTest, ServerFormTakesDefaultsForMissingOrMistypedMembers) {
  struct Case {
    const char* name;
    const char* json;
    NewsEvent expected;
  };
  NewsEvent full;
  full.id = 42;
  full.startDate = "2026-03-01T09:30:00.000+0100";
  full.type = "text-banner";
  full.topic = "marketing";
  full.expires = true;
  full.expireDate = 1772353800.5;
  full.message = {"Spring", "Save now", true, "info", "https://example.com/a", "Read", "spring"};
  NewsEvent integral_id;
  integral_id.id = 7;
  const std::vector<Case> cases = {
      {"every member",
       R"({"id":42,"start_date":"2026-03-01T09:30:00.000+0100","type":"text-banner","topic":"marketing",
           "expires":true,"expire_date":1772353800.5,"extra":[1],
           "message":{"title":"Spring","subtitle":"Save now","show_local_notification":true,"level":"info",
                      "link_url":"https://example.com/a","link_text":"Read","content_tag":"spring"}})",
       full},
      {"no message: an empty one", R"({"id":0})", NewsEvent{}},
      {"wrong types", R"({"id":"42","start_date":5,"type":null,"topic":[],"expires":"yes","expire_date":"1",
                          "message":{"title":1,"show_local_notification":"true"}})",
       NewsEvent{}},
      {"message that is no object", R"({"message":"hello"})", NewsEvent{}},
      {"a whole number written as a real", R"({"id":7.0})", integral_id},
      {"a fractional id", R"({"id":7.5})", NewsEvent{}},
      {"an id beyond 64 bits", R"({"id":18446744073709551615})", NewsEvent{}},
      {"no object at all", R"([1,2])", NewsEvent{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewsEvent::fromServer(RecordsParse(c.json)), c.expected) << c.name;
  }
}

TEST(NewsEventTest, KeyedFormUsesFieldNamesAndRoundTrips) {
  NewsEvent event;
  event.id = -5;
  event.startDate = "2026-03-01T09:30:00.000+0100";
  event.type = "disconnect";
  event.topic = "news";
  event.expireDate = 2.5;
  event.message.title = "T";
  event.message.linkURL = "https://example.com";
  event.message.contentTag = "tag";
  event.message.showLocalNotification = true;

  const Json::Value keyed = event.encodeKeyed();
  EXPECT_EQ(keyed["startDate"].asString(), event.startDate);
  EXPECT_EQ(keyed["message"]["showLocalNotification"].asBool(), true);
  EXPECT_EQ(keyed["message"]["linkURL"].asString(), "https://example.com");
  EXPECT_FALSE(keyed.isMember("start_date"));
  EXPECT_EQ(NewsEvent::decodeKeyed(keyed), event);

  // The keyed decoder is strict: the server form, or a missing field, does not decode.
  EXPECT_FALSE(NewsEvent::decodeKeyed(RecordsParse(R"({"id":1,"start_date":""})")));
  Json::Value missing = keyed;
  missing["message"].removeMember("level");
  EXPECT_FALSE(NewsEvent::decodeKeyed(missing));
}

TEST(NewsDateTest, ReadsOnlyTheFullFormWithMillisecondsAndZone) {
  brevanto_test::ScopedTimeZone zone(kRecordsZone);
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"2026-03-01T09:30:00.000+0100", 1772353800.0},
      {"2026-03-01T09:30:00.250-0230", 1772366400.25},
      {"2024-02-29T00:00:00.000+0000", 1709164800.0},
      {"2026-03-01T09:30:00+0100", std::nullopt},
      {"2026-03-01T09:30:00.000", std::nullopt},
      {"2026-03-01T09:30:00.000Z", std::nullopt},
      {"2026-03-01T09:30:00.000+01:00", std::nullopt},
      {"2026-03-01 09:30:00.000+0100", std::nullopt},
      {"2026-02-29T00:00:00.000+0000", std::nullopt},
      {"2026-13-01T00:00:00.000+0000", std::nullopt},
      {"2026-03-01T24:00:00.000+0000", std::nullopt},
      {"2026-03-01T09:30:00.000+0100 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseNewsDate(c.text), c.expected) << c.text;
  }
}

TEST(NewsDateTest, WritesLocalTimeAndMovesByLocalDays) {
  brevanto_test::ScopedTimeZone zone(kRecordsZone);
  EXPECT_EQ(formatNewsDate(1782907200.0), "2026-07-01T14:00:00.000+0200");
  EXPECT_EQ(formatNewsDate(1772353800.125), "2026-03-01T09:30:00.125+0100");
  EXPECT_EQ(parseNewsDate(formatNewsDate(1772353800.125)), 1772353800.125);

  // Noon on 28 March plus one day is noon on the 29th, 23 hours later across the change.
  const double noon = parseNewsDate("2026-03-28T12:00:00.000+0100").value();
  EXPECT_EQ(addLocalDays(noon, 1), noon + 23 * 3600);
  EXPECT_EQ(formatNewsDate(addLocalDays(noon, 1).value()), "2026-03-29T12:00:00.000+0200");
  EXPECT_EQ(addLocalDays(noon + 0.5, -7), noon + 0.5 - 7 * 86400);

  const std::optional<CalendarMinute> minute = localMinuteOf(parseNewsDate("2026-03-01T09:30:45.500+0100").value());
  ASSERT_TRUE(minute);
  EXPECT_EQ(*minute, (CalendarMinute{2026, 3, 1, 9, 30}));
  EXPECT_EQ(dateOfLocalMinute(*minute), parseNewsDate("2026-03-01T09:30:00.000+0100"));
  // Read in the local zone: 23:30 UTC is already the next day here.
  EXPECT_EQ(localMinuteOf(parseNewsDate("2026-03-01T23:30:00.000+0000").value()),
            (CalendarMinute{2026, 3, 2, 0, 30}));
}

TEST(BrevantoStatisticsTest, WeeklyNoticesFollowTheWeeksStatistics) {
  brevanto_test::ScopedTimeZone zone(kRecordsZone);
  const double now = parseNewsDate("2026-06-10T12:00:00.000+0200").value();
  const std::string tomorrow = "2026-06-11T12:00:00.000+0200";
  struct Case {
    const char* name;
    const char* rawSettings;
    std::string startDate;
    bool active;
    bool inactive;
  };
  const std::vector<Case> cases = {
      {"no statistics", R"({})", tomorrow, false, true},
      {"week entry is no object", R"({"weeklyStreamingStats":{"168":[]}})", tomorrow, false, true},
      {"saved 3 days before the start",
       R"({"weeklyStreamingStats":{"168":{"lastSaveDate":"2026-06-08T12:00:00.000+0200",
           "showActiveNotification":true,"showInactiveNotification":false}}})",
       tomorrow, true, false},
      {"saved 8 days before the start, flags ignored",
       R"({"weeklyStreamingStats":{"168":{"lastSaveDate":"2026-06-03T12:00:00.000+0200",
           "showActiveNotification":true,"showInactiveNotification":false}}})",
       tomorrow, false, true},
      {"event 10 days ahead: old statistics, the flags decide",
       R"({"weeklyStreamingStats":{"168":{"lastSaveDate":"2026-01-01T12:00:00.000+0100",
           "showActiveNotification":true,"showInactiveNotification":false}}})",
       "2026-06-20T12:00:00.000+0200", true, false},
      {"last save without milliseconds is stale",
       R"({"weeklyStreamingStats":{"168":{"lastSaveDate":"2026-06-08T12:00:00+0200",
           "showActiveNotification":true,"showInactiveNotification":false}}})",
       tomorrow, false, true},
      {"flags that are no booleans",
       R"({"weeklyStreamingStats":{"168":{"lastSaveDate":"2026-06-08T12:00:00.000+0200",
           "showActiveNotification":"true","showInactiveNotification":1}}})",
       tomorrow, false, false},
      {"event without a start date", R"({"weeklyStreamingStats":{"168":{"lastSaveDate":"2026-06-08T12:00:00.000+0200",
           "showActiveNotification":true}}})",
       "", false, true},
  };
  for (const Case& c : cases) {
    const Json::Value raw = RecordsParse(c.rawSettings);
    BrevantoStatistics statistics({[raw] { return raw; }, [now] { return now; }});
    NewsEvent event;
    event.startDate = c.startDate;
    EXPECT_EQ(statistics.shouldShowActiveNotification(event), c.active) << c.name;
    EXPECT_EQ(statistics.shouldShowInactiveNotification(event), c.inactive) << c.name;
  }
}

TEST(BrevantoStatisticsTest, StalenessEdgeIsTheSevenLocalDaysBeforeTheStart) {
  brevanto_test::ScopedTimeZone zone(kRecordsZone);
  const double now = parseNewsDate("2026-03-25T12:00:00.000+0100").value();
  BrevantoStatistics statistics({[] { return Json::Value(Json::objectValue); }, [now] { return now; }});
  // Seven local days before noon on 1 April (summer time) is noon on 25 March (winter time).
  const std::string start = "2026-04-01T12:00:00.000+0200";
  EXPECT_TRUE(statistics.weeklyStatsAreStale("2026-03-25T12:00:00.000+0100", start)) << "not later: stale";
  EXPECT_FALSE(statistics.weeklyStatsAreStale("2026-03-25T12:00:00.001+0100", start));
  EXPECT_TRUE(statistics.weeklyStatsAreStale("garbage", start));
}

}  // namespace
}  // namespace brevanto::desktop
