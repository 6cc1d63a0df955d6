// The service client's request records: copies are independent of their source.

#include <gtest/gtest.h>

#include "app/service/server_request_records.h"

namespace brevanto {
namespace {

TEST(ServerRequestRecordsTest, ACopiedUserReportIsIndependentOfItsSource) {
  std::vector<RequestHelper::InterfaceEntry> networks(3);
  networks[0].name = "eth0";
  networks[1].name = "wlan0";
  networks[2].name = "wwan0";
  ServerRequest::UserDataRequestData source(networks);
  source.deferred = true;
  source.body["events"].append(1);
  source.username = "user";
  source.password = "pw";
  source.oauthToken = "token";

  ServerRequest::UserDataRequestData copy(&source);
  EXPECT_TRUE(copy.deferred);
  EXPECT_EQ(copy.body, source.body);
  EXPECT_EQ(copy.username, "user");
  EXPECT_EQ(copy.password, "pw");
  EXPECT_EQ(copy.oauthToken, "token");
  ASSERT_EQ(copy.interfaces.size(), 3u);
  EXPECT_EQ(copy.interfaces[2].name, "wwan0");

  copy.interfaces.pop_back();
  copy.interfaces[0].name = "changed";
  copy.body["events"].append(2);
  EXPECT_EQ(source.interfaces.size(), 3u);
  EXPECT_EQ(source.interfaces[0].name, "eth0");
  EXPECT_EQ(source.body["events"].size(), 1u);

  const ServerRequest::UserDataRequestData fresh;
  EXPECT_FALSE(fresh.deferred);
  EXPECT_TRUE(fresh.body.isNull());
  EXPECT_TRUE(fresh.username.empty() && fresh.password.empty() && fresh.oauthToken.empty());
}

}  // namespace
}  // namespace brevanto
