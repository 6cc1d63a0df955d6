// The server directory from the service client: kept in the settings and handed to the server
// choice, which cannot pick a server without it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/engine/brevanto.h"
#include "settings/brevantosettings.h"
#include "tests/app/connect/connect_road_test_support.h"

namespace brevanto {
namespace {

using brevanto_test::ParseJson;
using DirectoryListTest = brevanto_test::ConnectRoadFixture;

TEST_F(DirectoryListTest, ADirectoryIsStoredAndReachesTheServerChoiceAndNoneStoresNull) {
  const Json::Value list = ParseJson(R"([{"id":"e2e-1","hostName":"tunnel.example","private":"no"}])");
  service().SignalDirectoryList(std::make_shared<Json::Value>(list));
  Run(1);
  EXPECT_EQ(Stored(brevantosettings::DIRECTORY_CACHE), list);
  ASSERT_FALSE(selector().Calls().empty());
  const auto last = selector().Calls().back();
  EXPECT_EQ(last.name, "UpdateDirectoryList");
  ASSERT_TRUE(last.directory);
  EXPECT_EQ(*last.directory, list);

  service().SignalDirectoryList(nullptr);
  Run(1);
  EXPECT_TRUE(Stored(brevantosettings::DIRECTORY_CACHE).isNull());
}

}  // namespace
}  // namespace brevanto
