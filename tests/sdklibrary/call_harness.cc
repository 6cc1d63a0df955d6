#include "tests/sdklibrary/call_harness.h"

#include <json/writer.h>

#include <future>
#include <memory>
#include <mutex>

#include "sdklibrary/websockets.h"

namespace brevantosdk {

std::string WebsocketImplTestPeer::Describe(WebsocketImpl& link, uint64_t id) {
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  std::lock_guard<std::recursive_mutex> lock(link.pending_mutex_);
  const auto found = link.pendingRequests.find(id);
  if (found == link.pendingRequests.end()) return std::string();
  const EventDescription& description = found->second;
  std::string text = std::to_string(description.timeout);
  for (const Json::Value& awaited : description.awaitedEvents) {
    text += " " + awaited["event"].asString();
    for (const Json::Value& filter : awaited["members"]) text += Json::writeString(compact, filter);
  }
  for (const std::string& name : description.subscribedEvents) text += " +" + name;
  return text;
}

bool WebsocketImplTestPeer::Timing(WebsocketImpl& link, uint64_t id) {
  std::lock_guard<std::recursive_mutex> lock(link.pending_mutex_);
  const auto found = link.pendingRequests.find(id);
  return found != link.pendingRequests.end() && found->second.startTime != 0;
}

}  // namespace brevantosdk

namespace brevanto_test {

bool Sink::WaitFor(size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return deliveries_.size() >= count; });
}

std::vector<Delivery> Sink::deliveries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return deliveries_;
}

size_t Sink::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return deliveries_.size();
}

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(brevantosdk::parseJson(value, text)) << text;
  return value;
}

ClientTest::ClientTest()
    : client_(std::make_unique<brevantosdk::BrevantoSDK>(Settings(engine_.port()))) {}

ClientTest::~ClientTest() { client_.reset(); }  // before the fake clock goes

BrevantoSDK_CreateSettings ClientTest::Settings(uint16_t port) {
  BrevantoSDK_CreateSettings settings;
  BrevantoSDK_InitializeCreateSettings(&settings);
  settings.port = port;
  return settings;
}

std::vector<std::string> ClientTest::FramesFrom(size_t from) {
  std::vector<std::string> frames;
  const std::vector<std::string> all = engine_.Requests();
  for (size_t i = from; i < all.size(); ++i) {
    std::string frame = all[i];
    if (!frame.empty() && frame.back() == '\n') frame.pop_back();
    frames.push_back(frame);
  }
  return frames;
}

void ClientTest::Flush() {
  // A round trip: once its answer is handled, so is every event that the engine sent before.
  engine_.AnswerOnce("test_marker", {Event("report_test_marker", "{}")});
  const auto answered = std::make_shared<std::promise<void>>();
  std::future<void> done = answered->get_future();
  brevantosdk::EventDescription description;
  description.timeout = 0;
  link().sendRequest(description, "test_marker");
  link().waitForEvent(description, "report_test_marker");
  link().getResult(description, [answered](const std::string&, const std::string&,
                                           const Json::Value&) {
    answered->set_value();
    return true;
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(3)), std::future_status::ready);
}

namespace {

// Ends a registration when the test leaves its scope, also through a failed assertion, so that
// no later event reaches a sink that is gone.
class Unregister {
 public:
  Unregister(brevantosdk::BrevantoSDK& client, uint64_t id) : client_(client), id_(id) {}
  ~Unregister() { client_.unregisterCallback(id_); }

 private:
  brevantosdk::BrevantoSDK& client_;
  const uint64_t id_;
};

}  // namespace

void ClientTest::RunRow(const CallRow& row) {
  SCOPED_TRACE(row.name);
  const size_t before = engine_.Requests().size();
  if (!row.setting.empty()) {
    Sink refused;
    const BrevantoSDK_BaseResult head = row.call.async(*client_, &refused);
    const Unregister unregister(*client_, head.callbackId);
    ASSERT_TRUE(engine_.WaitForRequests(before + row.requests.size(), 3000));
    engine_.SendText(R"(["report_settings_error",{"setting":")" + row.setting +
                     R"(","type":11,"msg":"Locked"}])");
    ASSERT_TRUE(refused.WaitFor(1));
    const Delivery delivery = refused.deliveries()[0];
    EXPECT_TRUE(delivery.head.error);
    EXPECT_EQ(delivery.head.errorType, 11);
    EXPECT_STREQ(delivery.head.errorMessage, "Locked");
    EXPECT_EQ(Describe(head.callbackId), "");
  }

  const size_t first = engine_.Requests().size();
  Sink sink;
  const BrevantoSDK_BaseResult head = row.call.async(*client_, &sink);
  const Unregister unregister(*client_, head.callbackId);
  EXPECT_FALSE(head.error);
  EXPECT_EQ(head.errorType, BrevantoSDK_ErrorType_AsyncCall);
  EXPECT_EQ(Describe(head.callbackId), row.registration);
  ASSERT_TRUE(engine_.WaitForRequests(first + row.requests.size(), 3000));
  EXPECT_EQ(FramesFrom(first), row.requests);
  for (const std::string& reply : row.replies) engine_.SendText(reply);
  ASSERT_TRUE(sink.WaitFor(1));
  const Delivery delivery = sink.deliveries()[0];
  EXPECT_FALSE(delivery.head.error) << delivery.head.errorMessage;
  EXPECT_EQ(delivery.head.callbackId, head.callbackId);
  EXPECT_EQ(delivery.json, row.record);
  (void)before;
}

void ClientTest::RunRefusal(const RefusalRow& row) {
  SCOPED_TRACE(row.name);
  if (!row.with_link) {
    // A client of its own, whose link could not be made.
    brevantosdk::BrevantoSDK unlinked(Settings(engine_.port()));
    brevantosdk::BrevantoSDKTestPeer::dropLink(unlinked);
    Sink sink;
    const BrevantoSDK_BaseResult head = row.call.async(unlinked, &sink);
    EXPECT_TRUE(head.error);
    EXPECT_EQ(head.errorType, row.type);
    EXPECT_STREQ(head.errorMessage, BrevantoSDK_ErrorType_toString(row.type));
    EXPECT_EQ(sink.size(), 0u);
    return;
  }
  const size_t before = engine_.Requests().size();
  Sink sink;
  const BrevantoSDK_BaseResult head = row.call.async(*client_, &sink);
  EXPECT_TRUE(head.error);
  EXPECT_EQ(head.errorType, row.type);
  EXPECT_STREQ(head.errorMessage, BrevantoSDK_ErrorType_toString(row.type));
  const Delivery sync = row.call.sync(*client_);
  EXPECT_EQ(sync.head.errorType, row.type);
  Flush();
  EXPECT_EQ(FramesFrom(before), std::vector<std::string>{R"(["test_marker",null,"brevanto_sdk"])"});
  EXPECT_EQ(sink.size(), 0u);
}

}  // namespace brevanto_test
