// The engine's filing of the host's disconnect records: every record's session, reason and
// extended reason go to the disconnect-reason store, in order, whatever else the list holds.

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/engine/brevanto.h"
#include "app/engine/engine_test_support.h"
#include "app/engine/message_data.h"
#include "app/engine/post.h"
#include "app/usage/disconnect_reason_store.h"
#include "base/message_ids.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

class RecordingReasonStore : public DisconnectReasonStore {
 public:
  void setDisconnectReason(const std::string& session, const std::string& reason,
                           const std::string& extended) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(session + "|" + reason + "|" + extended);
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

Json::Value ReasonRecordsParsed(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) << text;
  return value;
}

class DisconnectReasonRecordsTest : public ::testing::Test {
 protected:
  DisconnectReasonRecordsTest() {
    engine_ = std::make_unique<Brevanto>("127.0.0.1", 9330, 9440, &factory_);
    Brevanto::pInstance_ = engine_.get();
    engine_->Initialize(false);
    setDisconnectReasonStore(store_);
  }
  ~DisconnectReasonRecordsTest() override {
    setDisconnectReasonStore(nullptr);
    engine_.reset();
    Brevanto::pInstance_ = nullptr;
  }

  void Post(const std::string& records) {
    PostToMain(MSG_REPORT_EXTERNAL_DISCONNECT_EVENTS,
               std::make_unique<JsonResultMsgData>(ReasonRecordsParsed(records)));
    main_.ProcessMessages(0);
  }

  brevanto_test::EngineTestFolders folders_;
  brevanto_test::QuietEngineFactory factory_;
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_;
  std::shared_ptr<RecordingReasonStore> store_ = std::make_shared<RecordingReasonStore>();
  std::unique_ptr<Brevanto> engine_;
};

TEST_F(DisconnectReasonRecordsTest, EveryRecordIsFiledInOrder) {
  struct Case {
    const char* records;
    std::vector<std::string> filed;
  };
  const std::vector<Case> cases = {
      {R"([{"sessionUUID":"a","disconnectReason":"SLEEP"},)"
       R"({"sessionUUID":"b","disconnectReason":"CRASH","extendedDisconnectReason":"ext_abrupt_crash"}])",
       {"a|SLEEP|", "b|CRASH|ext_abrupt_crash"}},
      {"[]", {}},
      // Fields of another type, and elements that are no record, file empty texts.
      {R"([{"sessionUUID":7,"disconnectReason":["x"]},"text",3])", {"||", "||", "||"}},
      {R"({"sessionUUID":"a","disconnectReason":"SLEEP"})", {}},
      {"null", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    const size_t before = store_->calls().size();
    Post(c.records);
    const std::vector<std::string> calls = store_->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), c.filed);
  }
}

TEST_F(DisconnectReasonRecordsTest, WithoutAStoreNothingIsFiledAndNothingBreaks) {
  setDisconnectReasonStore(nullptr);
  Post(R"([{"sessionUUID":"a","disconnectReason":"SLEEP"}])");
  EXPECT_TRUE(store_->calls().empty());
}

}  // namespace
}  // namespace brevanto
