// A fixture that runs the real tunnel host with its own folders, no start-up connect, and a
// control client on its local API; the host exits through the API at the end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/api/api_test_client.h"
#include "daemon/host_process.h"
#include "support/temp_dir.h"

namespace brevanto_test {

class RunningHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostProcess::Options options;
    options.args = {"--api-port", std::to_string(port_), "--data-dir",      data_.path(),          "--log-dir",
                    logs_.path(), "--resource-dir",      resources_.path(), "--no-startup-connect"};
    host_ = std::make_unique<HostProcess>(options);
    ASSERT_TRUE(host_->WaitForLine("daemonReady", kStartTimeout)) << host_->Stderr();
    ASSERT_TRUE(ConnectWhenServing(&control_, port_)) << host_->Stderr();
  }
  void TearDown() override {
    if (host_ && host_->Running() && control_.SendText(R"(["exit"])")) {
      EXPECT_EQ(host_->WaitExit(kStopTimeout), 0);
    }
  }

  TempDir data_;
  TempDir logs_;
  TempDir resources_;
  const int port_ = FreeLoopbackPort();
  std::unique_ptr<HostProcess> host_;
  TestWsClient control_;
};

}  // namespace brevanto_test
