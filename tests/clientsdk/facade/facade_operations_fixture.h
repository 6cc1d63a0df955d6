#ifndef TESTS_CLIENTSDK_FACADE_FACADE_OPERATIONS_FIXTURE_H_
#define TESTS_CLIENTSDK_FACADE_FACADE_OPERATIONS_FIXTURE_H_

// A client facade on the test's loop, with its own command handler, socket and silent power
// watch; the socket talks to a local API port the test names.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clientsdk/analytics/ulp_data.h"
#include "clientsdk/client_loop_fixture.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/facade/brevanto.h"
#include "clientsdk/facade/power_helpers.h"
#include "clientsdk/vpn/tunnel_helper.h"

namespace brevanto_test {

class FacadeOperationsFixture : public ClientLoopFixture {
 protected:
  // `helper`: the profile manager, or null for none.
  void MakeFacade(std::shared_ptr<brevanto::client::TunnelHelper> helper,
                  std::shared_ptr<brevanto::client::BrevantoHandler> handler) {
    handler_ = std::move(handler);
    brevanto::client::PowerHelpers::Environment power;
    power.loop = &loop_;
    power.sysfsRoot = dir_.File("no-power-supplies");
    power.openMonitor = [] { return std::unique_ptr<brevanto::client::PowerSupplyMonitor>(); };
    power.signal = [](bool) {};
    brevanto::client::Brevanto::Environment env;
    env.loop = &loop_;
    env.handler = handler_;
    env.socket = socket_;
    env.tunnelHelper = std::move(helper);
    env.standardDefaults = defaults_;
    env.securityDefaults = securityDefaults_;
    env.center = &center_;
    env.powerHelper = brevanto::client::PowerHelpers::create(std::move(power));
    env.resourceFolder = dir_.path();
    env.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(lines_mutex_);
      lines_.push_back(line);
    };
    facade_ = brevanto::client::Brevanto::create(std::move(env));
  }
  // Ends the facade and its handler on the loop, the handler's delegates cleared first.
  void EndFacade() {
    if (socket_) OnLoop([this] { return socket_->stopSocket(), 0; });
    if (handler_) {
      handler_->setDelegate(nullptr);
      handler_->setSbDelegate(nullptr);
    }
    Flush();
    OnLoop([this] {
      facade_.reset();
      return 0;
    });
    if (handler_) Release(handler_);
  }

  std::shared_ptr<brevanto::client::BrevantoHandler> handler_;
  std::shared_ptr<brevanto::client::Brevanto> facade_;
  // The facade's group defaults; none unless the test gives them.
  std::shared_ptr<foundation::DefaultsStore> securityDefaults_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;  // guarded by lines_mutex_
};

}  // namespace brevanto_test

#endif  // TESTS_CLIENTSDK_FACADE_FACADE_OPERATIONS_FIXTURE_H_
