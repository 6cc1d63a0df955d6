/*
 * Records each settings application with its completion instead of applying it, so that a test
 * decides when and how it ends. Applications are appended under the mutex and never removed, so an
 * index stays valid for the provider's lifetime.
 */
#ifndef TESTS_CLIENTSDK_FAKE_TUNNEL_PROVIDER_H_
#define TESTS_CLIENTSDK_FAKE_TUNNEL_PROVIDER_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clientsdk/scripted_flow.h"
#include "clientsdk/tunnel_provider.h"
#include "foundation/tunnel_network_settings.h"

namespace brevanto_test {

// A tunnel provider whose applications the test completes by hand.
class FakeTunnelProvider : public brevanto::TunnelProvider {
 public:
  struct Application {
    std::optional<foundation::TunnelNetworkSettings> settings;  // nullopt: taken away
    Completion completion;
  };

  void setTunnelNetworkSettings(const foundation::TunnelNetworkSettings* settings, Completion completion) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copies the settings, since the pointer is the caller's and may not outlive the call.
    applications_.push_back({settings ? std::optional(*settings) : std::nullopt, std::move(completion)});
  }
  std::shared_ptr<brevanto::TunnelPacketFlow> packetFlow() override { return flow; }
  bool reasserting() const override { return reasserting_; }
  void setReasserting(bool reasserting) override { reasserting_ = reasserting; }

  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return applications_.size();
  }
  // Returns a copy because a later application may reallocate the vector. An index not yet reached
  // throws std::out_of_range.
  Application at(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return applications_.at(index);
  }
  // Completes application `index` with `error` (nullopt: success).
  void Complete(size_t index, const std::optional<std::string>& error = std::nullopt) {
    // The lock is released again before the completion runs, so the completion may apply new
    // settings without deadlocking.
    Completion completion = at(index).completion;
    completion(error);
  }

  std::shared_ptr<ScriptedFlow> flow = std::make_shared<ScriptedFlow>();

 private:
  mutable std::mutex mutex_;
  std::vector<Application> applications_;
  bool reasserting_ = false;
};

}  // namespace brevanto_test

#endif  // TESTS_CLIENTSDK_FAKE_TUNNEL_PROVIDER_H_
