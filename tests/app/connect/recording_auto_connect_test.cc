/*
 * Builds an engine with the recording factory, checks that it holds that factory's selector, and
 * then calls the selector directly to see each call recorded with its arguments. The exact list of
 * names expected at the end also shows that constructing the engine made no selector calls of its
 * own.
 */
#include "tests/app/connect/recording_auto_connect.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/engine/brevanto.h"
#include "tests/app/service/recording_server_request.h"

namespace {

using brevanto::Brevanto;
using brevanto_test::RecordingServiceFactory;

TEST(RecordingAutoConnectTest, TheEngineGetsTheFactorysSelectorWhichRecordsEveryCall) {
  brevanto_test::EngineTestFolders folders;
  RecordingServiceFactory factory;
  rtc::AutoThread main;
  auto engine = std::make_unique<Brevanto>("127.0.0.1", 0, 0, &factory);
  ASSERT_NE(factory.selector, nullptr);
  // The engine holds a reference of its own.
  EXPECT_GT(factory.selector.use_count(), 1);

  brevanto_test::RecordingAutoConnect& selector = *factory.selector;
  auto directory = std::make_shared<Json::Value>(Json::arrayValue);
  selector.UpdateDirectoryList(directory);
  selector.run("US|Berlin|3", true, false, "id-7");
  selector.shortCircuit();
  EXPECT_FALSE(selector.cancel(false));
  selector.SetCancelResult(true);
  // Both cancel calls are recorded alike; the result set in between changes only what is answered,
  // false before and true after.
  EXPECT_TRUE(selector.cancel(true));
  selector.locationUpdated();

  EXPECT_EQ(selector.CallNames(), (std::vector<std::string>{"UpdateDirectoryList", "run", "shortCircuit", "cancel",
                                                            "cancel", "locationUpdated"}));
  const std::vector<brevanto_test::RecordingAutoConnect::Call> calls = selector.Calls();
  // Compares the pointers, so this holds only if the same JSON object was kept and not an equal
  // copy.
  EXPECT_EQ(calls[0].directory, directory);
  EXPECT_EQ(calls[1].selection, "US|Berlin|3");
  EXPECT_TRUE(calls[1].exact);
  EXPECT_FALSE(calls[1].restart);
  EXPECT_EQ(calls[1].ignored_server_id, "id-7");
  EXPECT_FALSE(calls[3].force);
  EXPECT_TRUE(calls[4].force);
  engine.reset();
}

}  // namespace
