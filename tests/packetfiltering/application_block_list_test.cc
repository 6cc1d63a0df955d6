// The classifier's application side: the block list from the service, trackers, recent
// applications, block reports and the debounced watch-list signal.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packetfiltering/application_blocker.h"
#include "packetfiltering/classifier_test_support.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"

namespace brevanto::packetfiltering {
namespace {

using brevanto_test::AppRecord;
using brevanto_test::BlockList;
using brevanto_test::Bytes;
using brevanto_test::J;
using brevanto_test::kSyn;
using brevanto_test::LogCapture;
using brevanto_test::TcpTo;
using brevanto_test::TestClassifier;
using brevanto_test::UdpTo;

const char kRemote[] = "203.0.113.7";
const char kReportPrefix[] = "Blocked Socket | ";

// The verdict on a new TCP socket of the application `record`, local port `port`.
PacketVerdict NewSocketOf(TestClassifier& classifier, const Json::Value& record, uint16_t port = 50000) {
  classifier.SetApp(port, record);
  return classifier.Out(TcpTo(kRemote, 443, kSyn, port));
}

std::vector<Json::Value> Reports(const LogCapture& log) {
  std::vector<Json::Value> reports;
  for (const std::string& line : log.Lines()) {
    const size_t at = line.find(kReportPrefix);
    if (at == std::string::npos) continue;
    std::string json = line.substr(at + sizeof(kReportPrefix) - 1);
    while (!json.empty() && (json.back() == '\n' || json.back() == '\r')) json.pop_back();
    reports.push_back(J(json));
  }
  return reports;
}

TEST(ApplicationBlockListTest, Parsing) {
  struct Case {
    const char* what;
    Json::Value list;
    Json::Value app;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {"a block line", BlockList({"block,Some,/Applications/Some.app"}),
       AppRecord("/applications/some.app/contents/some"), true},
      {"the path is lower-cased, the comparison is not", BlockList({"block,Some,/Applications/Some.app"}),
       AppRecord("/Applications/Some.app/Contents/Some"), false},
      {"an action word in capitals is dropped", BlockList({"Block,Some,/applications/some.app"}),
       AppRecord("/applications/some.app/contents/some"), false},
      {"silentblock", BlockList({"silentblock,Tool,/usr/bin/tool"}), AppRecord("/usr/bin/tool"), true},
      {"an unknown action word", BlockList({"deny,Tool,/usr/bin/tool"}), AppRecord("/usr/bin/tool"), false},
      {"one comma only", BlockList({"block,/usr/bin/tool"}), AppRecord("/usr/bin/tool"), false},
      {"nothing after the first comma", BlockList({"block,"}), AppRecord("/usr/bin/tool"), false},
      {"commas belong to the path", BlockList({"block,Tool,/usr/bin/tool,x"}), AppRecord("/usr/bin/tool"), false},
      {"an empty path matches every named application", BlockList({"block,All,"}), AppRecord("/usr/bin/tool"), true},
      {"an empty path matches no unnamed one", BlockList({"block,All,"}), AppRecord(""), false},
      {"a service by its whole name", BlockList({"block,Web,nginx.service"}),
       AppRecord("/usr/sbin/nginx", 77, "nginx.service"), true},
      {"any user's folder", BlockList({"block,Tool,/users/alice/documents/tool"}),
       AppRecord("/home/bob/documents/tool"), true},
      {"a user's folder alone is every application", BlockList({"block,All,/users/alice/"}),
       AppRecord("/usr/bin/tool"), true},
      {"lines of a text, CR LF ended", Json::Value("allow,X,/nothing\r\nblock,Tool,/usr/bin/tool\r\n"),
       AppRecord("/usr/bin/tool"), true},
      {"elements that are no text are skipped", [] {
         Json::Value list(Json::arrayValue);
         list.append(5);
         list.append("block,Tool,/usr/bin/tool");
         return list;
       }(),
       AppRecord("/usr/bin/tool"), true},
      {"a list that is neither text nor array", Json::Value(7), AppRecord("/usr/bin/tool"), false},
  };
  for (const Case& c : cases) {
    TestClassifier classifier;
    classifier.blocker->SetBlockList(c.list);
    classifier.blocker->Start(true, proxyproto::PROXY_OFF);
    EXPECT_EQ(NewSocketOf(classifier, c.app), c.blocked ? VERDICT_BLOCK_APPLICATION : VERDICT_TUNNEL) << c.what;
  }
}

TEST(ApplicationBlockListTest, ANewListWithTheSameCountsIsInstalled) {
  TestClassifier classifier;
  AppBlocker& blocker = *classifier.blocker;
  blocker.Start(true, proxyproto::PROXY_OFF);
  blocker.SetBlockList(BlockList({"block,One,/usr/bin/one"}));
  blocker.SetBlockList(BlockList({"block,Two,/usr/bin/two"}));
  EXPECT_EQ(NewSocketOf(classifier, AppRecord("/usr/bin/two"), 50000), VERDICT_BLOCK_APPLICATION);
  EXPECT_EQ(NewSocketOf(classifier, AppRecord("/usr/bin/one"), 50001), VERDICT_TUNNEL);
}

TEST(ApplicationBlockListTest, TrackersTakeTheListDecision) {
  const Json::Value both = BlockList({"block,Tool,/usr/bin/tool", "allow,Tool ok,/usr/bin/tool"});
  // A tracker that exists when the lists arrive ends with the allow entry's decision.
  TestClassifier existing;
  existing.blocker->Start(true, proxyproto::PROXY_OFF);
  EXPECT_EQ(NewSocketOf(existing, AppRecord("/usr/bin/tool"), 50000), VERDICT_TUNNEL);
  existing.blocker->SetBlockList(both);
  EXPECT_EQ(NewSocketOf(existing, AppRecord("/usr/bin/tool"), 50001), VERDICT_TUNNEL);
  // One made later takes the first matching block entry.
  TestClassifier later;
  later.blocker->Start(true, proxyproto::PROXY_OFF);
  later.blocker->SetBlockList(both);
  EXPECT_EQ(NewSocketOf(later, AppRecord("/usr/bin/tool"), 50000), VERDICT_BLOCK_APPLICATION);
}

TEST(ApplicationBlockListTest, APlaceholderTrackerTakesTheProcessName) {
  TestClassifier classifier;
  AppBlocker& blocker = *classifier.blocker;
  blocker.Start(true, proxyproto::PROXY_OFF);
  Json::Value pidOnly(Json::objectValue);
  pidOnly["pid"] = 4242;
  // Caught sending BitTorrent traffic while known by its pid only.
  classifier.SetApp(40000, pidOnly);
  ASSERT_EQ(classifier.Out(UdpTo(kRemote, 6881, Bytes(20, 1))), VERDICT_BLOCK_APPLICATION);
  blocker.updateTrackersForNewName(4242, "/usr/bin/torrent", "torrent");
  // Its decision carries over to the name.
  LogCapture log;
  EXPECT_EQ(NewSocketOf(classifier, AppRecord("/usr/bin/torrent", 4242)), VERDICT_BLOCK_APPLICATION);
  const std::vector<Json::Value> reports = Reports(log);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["nameFromTracker"].asString(), "/usr/bin/torrent");
  EXPECT_EQ(reports[0]["friendlyName"].asString(), "torrent");
  EXPECT_EQ(reports[0]["detectionType"].asInt(), AppBlocker::kDetectionRepeated | TorrentUdpPort);
}

TEST(ApplicationBlockListTest, RecentApplications) {
  rtc::ScopedFakeClock clock;
  TestClassifier classifier;
  AppBlocker& blocker = *classifier.blocker;
  for (int i = 0; i < 30; ++i) {
    blocker.recordRecentApp(AppRecord("/usr/bin/app" + std::to_string(i)));
    clock.AdvanceTimeMillis(1000);
  }
  Json::Value pidOnly(Json::objectValue);
  pidOnly["pid"] = 7;
  blocker.recordRecentApp(pidOnly);

  EXPECT_EQ(blocker.getRecentApps(0), Json::Value(Json::arrayValue));
  EXPECT_EQ(blocker.getRecentApps(-1), Json::Value(Json::arrayValue));
  const Json::Value three = blocker.getRecentApps(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(brevanto_test::Compact(three[0]),
            R"({"friendlyName":"app29","lastSeen":)" + std::to_string(1767225600 + 29) + R"(,"name":"/usr/bin/app29"})");
  EXPECT_EQ(three[2]["name"].asString(), "/usr/bin/app27");
  const Json::Value all = blocker.getRecentApps(100);
  ASSERT_EQ(all.size(), 25u);
  EXPECT_EQ(all[24]["name"].asString(), "/usr/bin/app5");
}

TEST(ApplicationBlockListTest, OneReportPerApplication) {
  rtc::ScopedFakeClock clock;
  TestClassifier classifier;
  AppBlocker& blocker = *classifier.blocker;
  blocker.SetBlockList(BlockList({"block,Tool,/usr/bin/tool"}));
  blocker.Start(true, proxyproto::PROXY_OFF);
  LogCapture log;
  EXPECT_EQ(NewSocketOf(classifier, AppRecord("/usr/bin/tool"), 50000), VERDICT_BLOCK_APPLICATION);
  EXPECT_EQ(NewSocketOf(classifier, AppRecord("/usr/bin/tool"), 50001), VERDICT_BLOCK_APPLICATION);
  std::vector<Json::Value> reports = Reports(log);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(brevanto_test::Compact(reports[0]),
            R"({"detectionType":16,"dynamicBlocked":false,"friendlyName":"/usr/bin/tool","ipv":4,)"
            R"("isHighLikelihood":false,"localPort":50000,"matchname":"Tool","name":"/usr/bin/tool",)"
            R"("nameFromTracker":"/usr/bin/tool","pid":4242,"protocol":"tcp","remotePort":443,)"
            R"("staticAction":"BLOCK","staticName":"Tool"})");

  // Start empties the record of reported applications.
  blocker.Start(true, proxyproto::PROXY_OFF);
  blocker.Stop();
  blocker.Start(true, proxyproto::PROXY_OFF);
  EXPECT_EQ(NewSocketOf(classifier, AppRecord("/usr/bin/tool"), 50002), VERDICT_BLOCK_APPLICATION);
  EXPECT_EQ(Reports(log).size(), 2u);
}

TEST(ApplicationBlockListTest, TorrentPayloadOnACachedSocket) {
  // A DHT query on a socket whose verdict is cached: an application on the allow list is
  // exempt by its name, any other is blocked from then on and reported once.
  const Bytes dht = brevanto_test::Text("d1:ad2:id20:abcdefghij0123456789e");
  struct Case {
    const char* what;
    const char* list;
    PacketVerdict want;
    int detection;  // of the report, 0 for none
  };
  for (const Case& c : std::vector<Case>{{"allowed by its name", "allow,Client,/opt/client/bin/client", VERDICT_TUNNEL, 0},
                                         {"not allowed", "allow,Other,/usr/bin/other", VERDICT_BLOCK_APPLICATION,
                                          TorrentUdpPayload}}) {
    TestClassifier classifier;
    AppBlocker& blocker = *classifier.blocker;
    blocker.SetBlockList(BlockList({c.list}));
    blocker.Start(true, proxyproto::PROXY_OFF);
    classifier.SetApp(40000, AppRecord("/opt/client/bin/client"));
    ASSERT_EQ(classifier.Out(UdpTo(kRemote, 3478, Bytes(20, 1))), VERDICT_TUNNEL) << c.what;
    LogCapture log;
    EXPECT_EQ(classifier.Out(UdpTo(kRemote, 3478, dht)), c.want) << c.what;
    EXPECT_EQ(classifier.Out(UdpTo(kRemote, 3478, Bytes(20, 1))), c.want) << c.what << ": the next packet";
    const std::vector<Json::Value> reports = Reports(log);
    ASSERT_EQ(reports.size(), c.detection ? 1u : 0u) << c.what;
    if (c.detection) {
      EXPECT_EQ(reports[0]["detectionType"].asInt(), c.detection);
      EXPECT_EQ(reports[0]["name"].asString(), "/opt/client/bin/client");
    }
  }
}

TEST(ApplicationBlockListTest, TheRecordOfReportedApplicationsIsBounded) {
  TestClassifier classifier;
  AppBlocker& blocker = *classifier.blocker;
  blocker.Start(true, proxyproto::PROXY_OFF);
  auto tracker = std::make_shared<appTracker>();
  tracker->staticAction = APP_ACTION_BLOCK;
  const PacketInformation info(static_cast<const socketInformation*>(nullptr));
  LogCapture log;
  for (size_t i = 0; i <= AppBlocker::kMaxNotifiedApps; ++i) {
    blocker.notifyFor(AppRecord("/usr/bin/app" + std::to_string(i)), info, tracker, 16);
  }
  blocker.notifyFor(AppRecord("/usr/bin/app1"), info, tracker, 16);
  EXPECT_EQ(log.Count(kReportPrefix), AppBlocker::kMaxNotifiedApps + 1) << "still remembered";
  blocker.notifyFor(AppRecord("/usr/bin/app0"), info, tracker, 16);
  EXPECT_EQ(log.Count(kReportPrefix), AppBlocker::kMaxNotifiedApps + 2) << "the oldest was dropped";
}

class HitRecorder : public sigslot::has_slots<> {
 public:
  void OnHit(std::string hit) { hits.push_back(hit); }
  std::vector<std::string> hits;
};

TEST(ApplicationBlockListTest, WatchlistHitsAreDebounced) {
  rtc::ScopedFakeClock clock;
  TestClassifier classifier;
  AppBlocker& blocker = *classifier.blocker;
  HitRecorder recorder;
  blocker.SignalLPDomainWatchlistHit.connect(&recorder, &HitRecorder::OnHit);
  blocker.debounceSignalLPDomainWatchlistHit("Video");  // 0 s: signals
  clock.AdvanceTimeMillis(5000);
  blocker.debounceSignalLPDomainWatchlistHit("Video");  // 5 s: held back
  blocker.debounceSignalLPDomainWatchlistHit("Music");  // another entry signals
  clock.AdvanceTimeMillis(4000);
  blocker.debounceSignalLPDomainWatchlistHit("Video");  // 9 s: still held back
  clock.AdvanceTimeMillis(1000);
  blocker.debounceSignalLPDomainWatchlistHit("Video");  // 10 s: signals again
  EXPECT_EQ(recorder.hits, (std::vector<std::string>{"Video", "Music", "Video"}));
}

TEST(ApplicationBlockListTest, AWatchedDomainSignalsFromTheChain) {
  TestClassifier classifier;
  AppBlocker& blocker = *classifier.blocker;
  HitRecorder recorder;
  blocker.SignalLPDomainWatchlistHit.connect(&recorder, &HitRecorder::OnHit);
  blocker.setProxyLists(J(R"({"matchMode":"allowlist","watchlist_enabled":true,"domain_watchlist":[
      {"title":"Video","enabled":false,"watchedDomains":["video.example.org"]}]})"),
                        J("[]"));
  in_addr remote;
  inet_pton(AF_INET, kRemote, &remote);
  classifier.cache.addDnsCache(remote, "cdn.video.example.org");
  classifier.Out(UdpTo(kRemote, 3478, Bytes(20, 1)));
  classifier.Out(UdpTo(kRemote, 3478, Bytes(20, 1)));
  EXPECT_EQ(recorder.hits, (std::vector<std::string>{"Video"}));
}

}  // namespace
}  // namespace brevanto::packetfiltering
