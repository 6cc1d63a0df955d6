// The public header on its own: a program that includes only it can reach the facade, its
// operations, the delegate interfaces and the records they carry.
#include "clientsdk/brevanto_client.h"

#include <gtest/gtest.h>

namespace {

class EmbeddingProgram : public brevanto::client::BrevantoStateDelegate,
                         public brevanto::client::BrevantoLoggerDelegate,
                         public brevanto::client::BrevantoVendorLocalSettingsDelegate {
 public:
  void stateDidUpdate(brevanto::client::State state) override { last = state; }
  void resultReported(const brevanto::client::ErrorType&) override {}
  void localSettingsDidUpdate(const Json::Value&) override {}
  brevanto::client::State last = brevanto::client::State::unknown;
};

TEST(BrevantoClientHeaderTest, NamesTheSurfaceOnItsOwn) {
  using brevanto::client::Brevanto;
  // The operations and slots a program uses, by their names and types.
  void (Brevanto::*connect)(const std::string&) = &Brevanto::connectAuto;
  void (Brevanto::*logs)(Brevanto::FlagCompletion) = &Brevanto::generateLogs;
  void (Brevanto::*report)(const std::string&, const std::string&, const std::string&) = &Brevanto::sendLogReport;
  void (Brevanto::*bypass)(bool) = &Brevanto::setAllowTunnelBypass;
  void (Brevanto::*ports)(const std::vector<brevanto::client::ProtocolPortPair>&,
                          brevanto::client::TrafficRuleChangeMethod) = &Brevanto::setResidentialProxyPorts;
  EXPECT_NE(connect, nullptr);
  EXPECT_NE(logs, nullptr);
  EXPECT_NE(report, nullptr);
  EXPECT_NE(bypass, nullptr);
  EXPECT_NE(ports, nullptr);
  std::shared_ptr<Brevanto> (*shared)() = &Brevanto::sharedInstance;
  EXPECT_NE(shared, nullptr);
  EXPECT_STREQ(Brevanto::kStateDidUpdate, "stateDidUpdate");

  auto program = std::make_shared<EmbeddingProgram>();
  std::weak_ptr<brevanto::client::BrevantoStateDelegate> slot = program;
  slot.lock()->stateDidUpdate(brevanto::client::State::connected);
  EXPECT_EQ(program->last, brevanto::client::State::connected);
  brevanto::client::LocalProxyDomainWatchListItem item;
  item.title = "news";
  EXPECT_EQ(item.title, "news");
}

}  // namespace
