#ifndef TESTS_APP_RECORDING_NETWORK_MANAGER_H_
#define TESTS_APP_RECORDING_NETWORK_MANAGER_H_

// The adapter manager of engine tests, made by RecordingTransportChannel in place of the
// real one. It is the real manager (it enumerates whatever interface source the test gives
// it) that also records the calls the engine's connect road makes of it, can answer the
// availability counts a test scripts, and lets a test raise its signals on "main".

#include <json/value.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc_base/thread.h"
#include "webrtc/brevanto_network.h"

namespace brevanto_test {

class RecordingNetworkManager : public brevanto::BrevantoNetworkManager {
 public:
  struct Call {
    std::string name;
    Json::Value args;
  };

  // Made on the thread that becomes "main".
  RecordingNetworkManager() : main_thread_(rtc::Thread::Current()) {}

  std::vector<Call> Calls() const;
  std::vector<std::string> CallNames() const;
  void ClearCalls();
  // Posts `raise` to "main", where it runs with this manager, for example
  // [](brevanto::BrevantoNetworkManager& m) { m.SignalNetworksChanged(); }.
  void RaiseOnMain(std::function<void(brevanto::BrevantoNetworkManager&)> raise);

  // From now on the three counts answer these numbers instead of the enumerated networks.
  void ScriptAvailability(int available, int overlimit, int never);
  // Back to the enumerated networks.
  void ClearAvailabilityScript();

  int NumberAvailableNetworks() const override;
  int NumberAvailableOverlimitNetworks() const override;
  int NumberAvailableNeverNetworks() const override;
  // Recorded as [guid, adapter type, peer network name].
  void CreateShareNetwork(const std::string& guid, rtc::AdapterType type, const brevanto::NetworkData& peer,
                          const std::string& peer_network_name) override;

 private:
  struct Availability {
    int available = 0;
    int overlimit = 0;
    int never = 0;
  };
  void Record(const std::string& name, Json::Value args = Json::Value(Json::arrayValue)) const;

  rtc::Thread* const main_thread_;
  mutable std::mutex mutex_;  // guards calls_ and script_
  mutable std::vector<Call> calls_;
  std::optional<Availability> script_;
};

}  // namespace brevanto_test

#endif  // TESTS_APP_RECORDING_NETWORK_MANAGER_H_
