#ifndef TESTS_APP_ENGINE_RECORDING_SHARE_CONTROLLER_H_
#define TESTS_APP_ENGINE_RECORDING_SHARE_CONTROLLER_H_

// A sharing controller for engine tests: every call the engine makes of it is recorded, in
// order and with its arguments, and goes no further, so no peer is looked for or dialled.
// The identities, peer-network lists and offered shares are kept whole besides. It answers
// a fixed default display name. Used on "main" only.

#include <json/value.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "net/networkdata.h"
#include "networksharing/share_controller.h"
#include "networksharing/share_data.h"

namespace brevanto_test {

class RecordingShareController : public networksharing::ShareController {
 public:
  struct Call {
    std::string name;
    Json::Value args;
  };
  struct Offer {
    networksharing::NetworkShareData share;
    networksharing::NetworkShareSource source;
    brevanto::NetworkData network;
  };

  static constexpr char kDefaultName[] = "Test Workstation";

  RecordingShareController(rtc::Thread* thread, uint16_t port) : ShareController(thread, port) {}

  std::vector<Call> calls;
  std::vector<networksharing::UserData> identities;
  std::vector<brevanto::NetworkDataList> peer_networks;
  std::vector<Offer> offers;

  std::vector<Call> CallsTo(const std::string& name) const {
    std::vector<Call> found;
    for (const Call& call : calls) {
      if (call.name == name) found.push_back(call);
    }
    return found;
  }
  void Clear() {
    calls.clear();
    identities.clear();
    peer_networks.clear();
    offers.clear();
  }

  void setUserData(const networksharing::UserData& user) override {
    Record("setUserData", {user.displayName});
    identities.push_back(user);
  }
  void discover(bool user_request) override { Record("discover", {user_request}); }
  void setAlwaysOnDiscovery(bool on) override { Record("setAlwaysOnDiscovery", {on}); }
  void reportDiscovering() override { Record("reportDiscovering", {}); }
  void setPairRequestBehavior(networksharing::PeerRequestBehavior behavior) override {
    Record("setPairRequestBehavior", {static_cast<int>(behavior)});
  }
  void setAutoPairBehavior(networksharing::AutoPairBehavior behavior) override {
    Record("setAutoPairBehavior", {static_cast<int>(behavior)});
  }
  void requestPeerPair(const std::string& uuid) override { Record("requestPeerPair", {uuid}); }
  void allowPeerPair(const std::string& uuid, bool allow) override { Record("allowPeerPair", {uuid, allow}); }
  void unpairPeer(const std::string& uuid) override { Record("unpairPeer", {uuid}); }
  std::string getDefaultDisplayName() const override { return kDefaultName; }
  void OnNetworkShareAvailable(const networksharing::NetworkShareData& share, networksharing::NetworkShareSource source,
                               const brevanto::NetworkData& network) override {
    Record("OnNetworkShareAvailable", {share.uuid, static_cast<int>(source)});
    offers.push_back({share, source, network});
  }
  void setClientEnabled(bool enabled) override { Record("setClientEnabled", {enabled}); }
  void setPeerNetworks(const brevanto::NetworkDataList& networks) override {
    Json::Value names(Json::arrayValue);
    for (const brevanto::NetworkData& network : networks) names.append(network.description);
    Record("setPeerNetworks", {names});
    peer_networks.push_back(networks);
  }
  void connectTo(const std::string& code) override { Record("connectTo", {code}); }
  void reconnectTo(const std::string& uuid) override { Record("reconnectTo", {uuid}); }
  void setPeerReconnect(const std::string& uuid, bool reconnect) override {
    Record("setPeerReconnect", {uuid, reconnect});
  }
  void setPeerAllowAsHost(const std::string& uuid, bool allow) override { Record("setPeerAllowAsHost", {uuid, allow}); }
  void reportSharesAvailable() override { Record("reportSharesAvailable", {}); }

 private:
  void Record(const std::string& name, std::initializer_list<Json::Value> args) {
    Json::Value list(Json::arrayValue);
    for (const Json::Value& arg : args) list.append(arg);
    calls.push_back({name, list});
  }
};

}  // namespace brevanto_test

#endif  // TESTS_APP_ENGINE_RECORDING_SHARE_CONTROLLER_H_
