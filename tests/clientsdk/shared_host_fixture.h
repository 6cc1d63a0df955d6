#ifndef TESTS_CLIENTSDK_SHARED_HOST_FIXTURE_H_
#define TESTS_CLIENTSDK_SHARED_HOST_FIXTURE_H_

// One real tunnel host for a whole test suite, in private folders, with a control connection
// to its local API.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "app/api/api_test_client.h"
#include "clientsdk/analytics/ulp_data.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/client_loop_fixture.h"
#include "daemon/host_process.h"
#include "support/temp_dir.h"

namespace brevanto_test {

class SharedHostFixture : public ClientLoopFixture {
 protected:
  static void SetUpTestSuite() {
    data_ = new TempDir();
    logs_ = new TempDir();
    resources_ = new TempDir();
    port_ = FreeLoopbackPort();
    host_ = new HostProcess({"--api-port", std::to_string(port_), "--data-dir", data_->path(), "--log-dir",
                             logs_->path(), "--resource-dir", resources_->path(), "--no-startup-connect"});
    ASSERT_TRUE(host_->WaitForLine("daemonReady", kStartTimeout)) << host_->Stderr();
    control_ = new TestWsClient();
    ASSERT_TRUE(ConnectWhenServing(control_, port_)) << host_->Stderr();
  }
  static void TearDownTestSuite() {
    if (host_ && control_ && host_->Running() && control_->SendText(R"(["exit"])")) {
      EXPECT_EQ(host_->WaitExit(kStopTimeout), 0);
    }
    delete control_;
    delete host_;
    delete resources_;
    delete logs_;
    delete data_;
    control_ = nullptr;
    host_ = nullptr;
    resources_ = logs_ = data_ = nullptr;
  }

  static inline TempDir* data_ = nullptr;
  static inline TempDir* logs_ = nullptr;
  static inline TempDir* resources_ = nullptr;
  static inline int port_ = 0;
  static inline HostProcess* host_ = nullptr;
  static inline TestWsClient* control_ = nullptr;
};

}  // namespace brevanto_test

#endif  // TESTS_CLIENTSDK_SHARED_HOST_FIXTURE_H_
