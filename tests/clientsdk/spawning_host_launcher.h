// A launcher of the profile manager that starts the real tunnel host as a child process of the
// test, with the arguments it was given, once per launch.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "clientsdk/vpn/tunnel_launcher.h"
#include "daemon/host_process.h"

namespace brevanto_test {

class SpawningHostLauncher : public brevanto::client::TunnelLauncher {
 public:
  explicit SpawningHostLauncher(std::vector<std::string> args) : args_(std::move(args)) {}
  void launch(Done done) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hosts_.push_back(std::make_shared<HostProcess>(args_));
    }
    done(std::nullopt);
  }
  // Every host started so far, the first first. Any thread.
  std::vector<std::shared_ptr<HostProcess>> Hosts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hosts_;
  }

 private:
  const std::vector<std::string> args_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<HostProcess>> hosts_;  // guarded by mutex_
};

}  // namespace brevanto_test
