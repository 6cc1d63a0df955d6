// The peer's admin command lines: what is taken and what is refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer/peer_admin.h"

namespace brevanto_test {
namespace {

using Kind = AdminCommand::Kind;

TEST(PeerAdminCommand, WellFormedLinesAreTakenWithTheirValues) {
  AdminCommand c;
  std::string error;
  ASSERT_TRUE(ParseAdminCommand("list", &c, &error));
  EXPECT_EQ(c.kind, Kind::kList);

  ASSERT_TRUE(ParseAdminCommand("inject 36 00ff7A 3", &c, &error)) << error;
  EXPECT_EQ(c.kind, Kind::kInject);
  EXPECT_EQ(c.code, 36);
  EXPECT_EQ(c.payload, (std::vector<uint8_t>{0x00, 0xff, 0x7a}));
  EXPECT_EQ(c.connection_id, 3);

  ASSERT_TRUE(ParseAdminCommand("inject 255 -", &c, &error)) << error;
  EXPECT_TRUE(c.payload.empty());
  EXPECT_EQ(c.connection_id, 0) << "no connection named: the channel chooses";

  ASSERT_TRUE(ParseAdminCommand("drop 65535 0", &c, &error)) << error;
  EXPECT_EQ(c.kind, Kind::kDrop);
  EXPECT_EQ(c.flow, 65535);
  EXPECT_EQ(c.sequence, 0);

  ASSERT_TRUE(ParseAdminCommand("delay 2 700 10000", &c, &error)) << error;
  EXPECT_EQ(c.kind, Kind::kDelay);
  EXPECT_EQ(c.flow, 2);
  EXPECT_EQ(c.sequence, 700);
  EXPECT_EQ(c.delay_ms, 10000);

  ASSERT_TRUE(ParseAdminCommand("withhold echoes on", &c, &error));
  EXPECT_TRUE(c.on);
  ASSERT_TRUE(ParseAdminCommand("withhold echoes off", &c, &error));
  EXPECT_FALSE(c.on);
}

TEST(PeerAdminCommand, MalformedLinesAreRefusedWithAReason) {
  for (const char* line : {"", "lis", "list all", "inject", "inject 256 00", "inject 1 0", "inject 1 0g",
                           "inject 1 00 0", "inject 1 00 256", "inject -1 00", "drop 1", "drop 65536 1",
                           "drop 1 2 3", "drop x 1", "delay 1 2", "delay 1 2 0", "delay 1 2 10001",
                           "withhold echoes", "withhold acks on", "withhold echoes maybe"}) {
    AdminCommand c;
    std::string error;
    EXPECT_FALSE(ParseAdminCommand(line, &c, &error)) << "'" << line << "'";
    EXPECT_FALSE(error.empty()) << "'" << line << "'";
  }
}

}  // namespace
}  // namespace brevanto_test
