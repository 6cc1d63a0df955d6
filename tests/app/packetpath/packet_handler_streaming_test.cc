#include <gtest/gtest.h>

#include <memory>

#include "app/packetpath/packet_handler.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "webrtc/brevanto_transport_channel.h"
#include "webrtc/connection_chooser.h"

namespace brevanto {
namespace {

class StreamingChannel : public BrevantoTransportChannel {
 public:
  ConnectionChooser* GetConnectionChooser() const override { return chooser.get(); }
  std::unique_ptr<ConnectionChooser> chooser = ConnectionChooserFactory::GetChooserForType(CHOOSER_REDUNDANT);
};

TEST(PacketHandlerStreamingTest, StreamingQueriesGoToTheManagerOfTheCurrentChannel) {
  rtc::ScopedFakeClock clock;
  rtc::AutoThread thread;
  PacketHandler handler;
  const Json::Value empty = handler.GetStreamingStats();
  EXPECT_EQ(empty["bonding_mode"].asString(), "SP");
  EXPECT_EQ(empty["streams"].size(), 0u);
  EXPECT_FALSE(empty.isMember("active"));
  EXPECT_TRUE(handler.GetStreamingReport(true).isNull());
  EXPECT_FALSE(handler.HasActiveStreams());

  auto first = std::make_shared<StreamingChannel>();
  handler.SetTransportChannel(first);
  auto second = std::make_shared<StreamingChannel>();
  handler.SetTransportChannel(second);
  // The first channel's manager is gone: its signal reaches nobody.
  first->SignalStreamingRatesUpdate(0);
  thread.ProcessMessages(0);
  EXPECT_EQ(handler.GetStreamingStats()["bonding_mode"].asString(), "SP");
  second->SignalStreamingRatesUpdate(0);
  thread.ProcessMessages(0);
  const Json::Value stats = handler.GetStreamingStats();
  EXPECT_EQ(stats["bonding_mode"].asString(), "RD");
  EXPECT_EQ(stats["active"].asUInt(), 0u);
  EXPECT_TRUE(handler.GetStreamingReport(true)["streams"].isArray());
  second->SignalStreamingStop();
}

}  // namespace
}  // namespace brevanto
