// The engine's network-change messages from its host: the preferred default network (489)
// and the re-enumeration of the adapters (378) reach the adapter manager.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/engine/brevanto.h"
#include "app/engine/engine_test_support.h"
#include "app/engine/message_data.h"
#include "app/engine/post.h"
#include "base/message_ids.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"
#include "support/p2p_loopback.h"
#include "support/temp_dir.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_transport_channel.h"
#include "webrtc/fake_interface_source.h"

namespace brevanto {
namespace {

using brevanto_test::PumpUntil;

// An engine on the test's thread whose adapter manager reads a hand-built interface list.
class EngineNetworkMessagesTest : public ::testing::Test {
 protected:
  EngineNetworkMessagesTest() {
    source_.Set({{"eth0", "10.0.0.5", 24}});
    engine_ = std::make_unique<Brevanto>("127.0.0.1", 9330, 9440, &factory_);
    Brevanto::pInstance_ = engine_.get();
    engine_->Initialize(false);
    engine_->remote_config()->SetEnabled(false);  // no fetch from network changes
    manager_ = engine_->GetTransportChannel()->GetNetworkManager();
    manager_->set_os_interface_source(&source_);
    manager_->set_hardware_port_root(ports_.path());
  }

  // Runs until the adapter manager has announced its list `count` times in all; the fake
  // clock moves a little each round so that the 50 ms wait before an announcement passes.
  bool Announced(size_t count) {
    return PumpUntil(main_, [&] {
      if (log_.Count("NetworkManager detected 1 networks:") >= count) return true;
      clock_.AdvanceTimeMillis(1);
      return false;
    });
  }

  brevanto_test::EngineTestFolders folders_;
  brevanto_test::QuietEngineFactory factory_;
  rtc::ScopedFakeClock clock_;
  rtc::AutoThread main_;
  brevanto_test::TempDir ports_;
  brevanto_test::FakeInterfaceSource source_;
  brevanto_test::LogCapture log_{rtc::LS_INFO};
  std::unique_ptr<Brevanto> engine_;
  BrevantoNetworkManager* manager_ = nullptr;
};

TEST_F(EngineNetworkMessagesTest, ANetworkChangeFromTheHostReenumeratesAndAnnounces) {
  ASSERT_TRUE(Announced(1));
  const int calls = source_.calls();

  PostToMain(MSG_CHECK_NETWORK_CHANGES);
  EXPECT_TRUE(PumpUntil(main_, [&] { return source_.calls() > calls; })) << "an enumeration at once";
  EXPECT_FALSE(log_.Contains("No handling yet for engine message MSG_CHECK_NETWORK_CHANGES"));

  // The host's pair of messages: the unchanged list is announced again for the new
  // preferred default network.
  PostToMain(MSG_SET_PREFERRED_DEFAULT_NETWORK, std::make_unique<StringMessageData>("eth0"));
  PostToMain(MSG_CHECK_NETWORK_CHANGES);
  EXPECT_TRUE(Announced(2));
  EXPECT_TRUE(log_.Contains("Updating preferred default network to eth0"));
  EXPECT_EQ(manager_->GetPreferredDefaultNetwork(), "eth0");
}

TEST_F(EngineNetworkMessagesTest, APreferredNetworkWithoutANameIsRefused) {
  PostToMain(MSG_SET_PREFERRED_DEFAULT_NETWORK);
  main_.ProcessMessages(0);
  EXPECT_TRUE(log_.Contains("MSG_SET_PREFERRED_DEFAULT_NETWORK without a network name"));
  EXPECT_EQ(manager_->GetPreferredDefaultNetwork(), "");
}

}  // namespace
}  // namespace brevanto
