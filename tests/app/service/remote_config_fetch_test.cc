// The remote configuration's fetch against the fake service: change sets, the fresh cache,
// retries and giving up, the hourly refresh, the disabled state, the stored copy, the https
// rule and the cancel at shutdown. Time runs on the fixture's fake clock.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/service/remote_config.h"
#include "app/service/service_client_settings.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "tests/app/service/service_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::FakeAnswer;
using brevanto_test::Refusal;
using brevanto_test::ServiceClientFixture;
using brevanto_test::WaitUntil;

constexpr char kConfigPath[] = "/client/configv2.json";
constexpr int64_t kHourMs = 3600000;

class FetchRecorder : public sigslot::has_slots<> {
 public:
  void OnFetched(Json::Value changes) {
    std::lock_guard<std::mutex> lock(mutex_);
    fetched_.push_back(changes);
  }
  void OnFailed() { failed_.fetch_add(1); }
  std::vector<Json::Value> Fetched() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fetched_;
  }
  int Failed() const { return failed_.load(); }

 private:
  mutable std::mutex mutex_;
  std::vector<Json::Value> fetched_;
  std::atomic<int> failed_{0};
};

Json::Value Doc(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  Json::Value doc(Json::objectValue);
  for (const auto& [key, value] : members) doc[key] = value;
  return doc;
}

class RemoteConfigFetchTest : public ServiceClientFixture {
 protected:
  void SetUp() override {
    ServiceClientFixture::SetUp();
    SetUrl("https://" + ServiceHost() + kConfigPath);
    remote().SetSecureStorageProvider(engine_.get());
    remote().SignalFetched.connect(&recorder_, &FetchRecorder::OnFetched);
    remote().SignalFetchFailed.connect(&recorder_, &FetchRecorder::OnFailed);
    engine_->OnMain([this] { remote().Initialize(); });
  }
  RemoteConfig& remote() { return engine_->remote(); }
  void SetUrl(const std::string& url) {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    (*store)[service_client_keys::SERVICE_CLIENT][service_client_keys::REMOTE_CONFIG_URL] = url;
  }
  // Fetches started (a fetch may try more than one address of the host).
  size_t Requests() const { return log_->Count("Attempting to fetch updated config data..."); }
  // Starts a fetch on "main" and waits until its result has been handled there.
  void FetchAndWait(bool force) {
    const size_t before = Requests();
    engine_->OnMain([&] { remote().Fetch(force); });
    AwaitResult(before);
  }
  void AwaitResult(size_t requests_before) {
    ASSERT_TRUE(WaitUntil([&] { return Requests() > requests_before; }));
    ASSERT_TRUE(WaitUntil([&] { return !remote().FetchInProgress(); }));
    engine_->Flush();
  }
  FetchRecorder recorder_;
};

TEST_F(RemoteConfigFetchTest, EachFetchReportsWhatChanged) {
  struct Step {
    const char* what;
    Json::Value document;
    Json::Value changes;
  };
  const std::vector<Step> steps = {
      {"first", Doc({{"a", 1}, {"b", 2}}), Doc({{"a", 1}, {"b", 2}})},
      {"changed and new", Doc({{"a", 1}, {"b", 3}, {"c", 4}}), Doc({{"b", 3}, {"c", 4}})},
      {"removed", Doc({{"a", 1}, {"b", 3}}), Doc({{"c", Json::Value()}})},
      {"none", Doc({{"a", 1}, {"b", 3}}), Json::Value()},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    fake_->Enqueue("GET", kConfigPath, FakeAnswer::Json(200, step.document));
    const size_t signals = recorder_.Fetched().size();
    FetchAndWait(true);
    const auto fetched = recorder_.Fetched();
    ASSERT_EQ(fetched.size(), signals + 1);
    EXPECT_EQ(fetched.back(), step.changes);
    EXPECT_EQ(engine_->getSecureStorageObject(brevantosettings::Secure::REMOTE_CONFIG), step.document);
  }
  const auto requests = fake_->RequestsTo(kConfigPath);
  EXPECT_FALSE(requests.back().HasHeader("Authorization"));
  EXPECT_FALSE(requests.back().HasHeader("X-Quindlevar-Connection-Attempt-GUID"));
}

TEST_F(RemoteConfigFetchTest, AFreshCacheAnswersNullUnlessForced) {
  fake_->SetDefault("GET", kConfigPath, FakeAnswer::Json(200, Doc({{"a", 1}})));
  FetchAndWait(false);
  ASSERT_EQ(recorder_.Fetched().size(), 1u);
  Advance(10 * 60 * 1000);
  engine_->OnMain([&] { remote().Fetch(false); });
  EXPECT_EQ(Requests(), 1u);
  ASSERT_EQ(recorder_.Fetched().size(), 2u);
  EXPECT_TRUE(recorder_.Fetched().back().isNull());
  FetchAndWait(true);
  EXPECT_EQ(Requests(), 2u);
}

TEST_F(RemoteConfigFetchTest, FailuresAreRetriedAfterTenToFiftySecondsThenGiveUp) {
  fake_->SetDefault("GET", kConfigPath, FakeAnswer::Json(500, Json::Value(Json::objectValue)));
  FetchAndWait(false);
  for (int failures = 1; failures <= 5; ++failures) {
    SCOPED_TRACE(failures);
    const size_t before = Requests();
    Advance(failures * 10000 - 1);
    EXPECT_EQ(Requests(), before) << "not before its time";
    Advance(1);
    AwaitResult(before);
  }
  EXPECT_EQ(Requests(), 6u);
  EXPECT_TRUE(log_->Contains("Stopping fetch retires after 6 attempts"));
  EXPECT_EQ(recorder_.Failed(), 1);
  Advance(120000);
  EXPECT_EQ(Requests(), 6u) << "no retry after giving up";
  // Until a fetch succeeds, every failure gives up at once.
  FetchAndWait(false);
  EXPECT_EQ(recorder_.Failed(), 2);
  Advance(120000);
  EXPECT_EQ(Requests(), 7u);
  // A document that is no object counts as a failure too; a success clears the count.
  fake_->SetDefault("GET", kConfigPath, FakeAnswer::Json(200, Doc({{"a", 1}})));
  FetchAndWait(true);
  EXPECT_EQ(recorder_.Fetched().size(), 1u);
  fake_->SetDefault("GET", kConfigPath, FakeAnswer::Text(200, "[1, 2]", "application/json"));
  FetchAndWait(true);
  EXPECT_EQ(recorder_.Failed(), 2);
  EXPECT_TRUE(log_->Contains("Fetch failed, retrying again in 10000"));
}

TEST_F(RemoteConfigFetchTest, ASuccessIsRefreshedAfterAnHour) {
  fake_->SetDefault("GET", kConfigPath, FakeAnswer::Json(200, Doc({{"a", 1}})));
  FetchAndWait(false);
  Advance(kHourMs - 1);
  EXPECT_EQ(Requests(), 1u);
  Advance(1);
  AwaitResult(1);
  EXPECT_EQ(Requests(), 2u);
  EXPECT_TRUE(log_->Contains("Refreshing remote config after cache expire"));
}

TEST_F(RemoteConfigFetchTest, WhileDisabledNothingStartsAndALateResultOnlyUpdatesTheStoredCopy) {
  engine_->OnMain([&] { remote().SetEnabled(false); });
  engine_->OnMain([&] { remote().Fetch(true); });
  EXPECT_EQ(Requests(), 0u);
  EXPECT_TRUE(log_->Contains("Remote config is disabled, ignoring fetch request"));

  // A fetch under way when the component is disabled.
  engine_->OnMain([&] { remote().SetEnabled(true); });
  fake_->Enqueue("GET", kConfigPath, FakeAnswer::Json(200, Doc({{"late", 1}})).DelayHeaders(300));
  engine_->OnMain([&] {
    remote().Fetch(true);
    remote().SetEnabled(false);
  });
  AwaitResult(0);
  EXPECT_EQ(engine_->getSecureStorageObject(brevantosettings::Secure::REMOTE_CONFIG), Doc({{"late", 1}}));
  EXPECT_TRUE(recorder_.Fetched().empty());
  engine_->OnMain([&] { remote().ActivateFetched(); });
  EXPECT_TRUE(remote().GetValue("late").isNull()) << "the fetched document stays as it was";
  Advance(kHourMs);
  EXPECT_EQ(Requests(), 1u) << "no refresh is scheduled";

  // A retry that comes due while disabled does nothing.
  engine_->OnMain([&] { remote().SetEnabled(true); });
  fake_->Enqueue("GET", kConfigPath, FakeAnswer::Json(500, Json::Value(Json::objectValue)));
  FetchAndWait(true);
  engine_->OnMain([&] { remote().SetEnabled(false); });
  Advance(60000);
  EXPECT_EQ(Requests(), 2u);
}

TEST_F(RemoteConfigFetchTest, AStoredCopyServesAtStartButIsNotActivatedUntilAFetch) {
  engine_->setSecureStorageObject(brevantosettings::Secure::REMOTE_CONFIG, Doc({{"directory_url", "stored.test"}}));
  engine_->OnMain([&] { remote().SetDefaults(Doc({{"directory_url", "default.test"}, {"only", 1}}), true); });
  EXPECT_EQ(remote().GetValue("directory_url"), "stored.test");
  EXPECT_EQ(remote().GetValue("only"), 1);
  EXPECT_TRUE(remote().GetValue("neither").isNull());
  engine_->OnMain([&] { remote().ActivateFetched(); });
  EXPECT_TRUE(log_->Contains("No fetched data yet, not activating data"));

  fake_->Enqueue("GET", kConfigPath, FakeAnswer::Json(200, Doc({{"directory_url", "fetched.test"}})));
  FetchAndWait(false);
  ASSERT_EQ(recorder_.Fetched().size(), 1u);
  EXPECT_EQ(recorder_.Fetched()[0], Doc({{"directory_url", "fetched.test"}})) << "changes against the stored copy";
  EXPECT_EQ(remote().GetValue("directory_url"), "stored.test") << "not active before ActivateFetched";
  engine_->OnMain([&] { remote().ActivateFetched(); });
  EXPECT_EQ(remote().GetValue("directory_url"), "fetched.test");
  EXPECT_EQ(remote().GetAll(), Doc({{"directory_url", "fetched.test"}, {"only", 1}}));
}

TEST_F(RemoteConfigFetchTest, APlainHttpUrlIsRefusedWithoutARequest) {
  SetUrl("http://" + ServiceHost() + kConfigPath);
  engine_->OnMain([&] { remote().Fetch(true); });
  engine_->Flush();
  EXPECT_EQ(fake_->Requests().size(), 0u);
  EXPECT_FALSE(remote().FetchInProgress());
  EXPECT_TRUE(log_->Contains("Remote config URL is not an https URL"));
}

TEST_F(RemoteConfigFetchTest, StopThreadsCancelsAHangingFetchAndNothingIsReported) {
  fake_->Enqueue("GET", kConfigPath, FakeAnswer::Refuse(Refusal::kHang));
  engine_->OnMain([&] { remote().Fetch(true); });
  ASSERT_TRUE(WaitUntil([&] { return Requests() == 1; }));
  engine_->OnMain([&] { remote().StopThreads(); });
  engine_->Flush();
  EXPECT_TRUE(recorder_.Fetched().empty());
  EXPECT_EQ(recorder_.Failed(), 0);
  EXPECT_FALSE(log_->Contains("Fetch failed, retrying again in"));
}

}  // namespace
}  // namespace brevanto
