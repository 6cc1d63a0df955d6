#ifndef CLIENTSDK_SHARING_BONJOUR_MANAGER_H_
#define CLIENTSDK_SHARING_BONJOUR_MANAGER_H_

#include <json/value.h>

#include <functional>
#include <memory>
#include <string>

#include "clientsdk/records/network_sharing.h"
#include "clientsdk/sharing/net_browser.h"

namespace foundation {
class MainLoop;
class NotificationCenter;
class WorkerPool;
}  // namespace foundation

namespace brevanto::client {

class NetServicePublisher;

// What the pair-and-share coordinator asks of the mDNS layer.
class SharingDiscoveryControl {
 public:
  virtual ~SharingDiscoveryControl() = default;
  virtual void setupListeners(const NetworkSharing::PeerDiscoveryInformation& information) = 0;
  virtual void setupPublishers(const NetworkSharing::PeerDiscoveryInformation& information) = 0;
  virtual void stopDiscovery() = 0;
};

// The client layer's mDNS work for network sharing: browses for sharing hosts and reports
// each usable one to the engine with "report_network_share", and publishes this device when
// the engine gives a host port. Its work runs on the mdns queue, whose workers the browse
// and publish loops hold while they run; reports go out from the main loop. Any thread.
class BonjourManager : public ClientShareDiscovery,
                       public SharingDiscoveryControl,
                       public std::enable_shared_from_this<BonjourManager> {
 public:
  static constexpr char kReportNetworkShareCommand[] = "report_network_share";
  static constexpr char kMdnsQueueLabel[] = "com.quindlevar.Brevanto.mdnsUtilityQueue";

  struct Environment {
    foundation::MainLoop* loop = nullptr;
    // Unset: the process's mdns queue (four workers, never destroyed).
    foundation::WorkerPool* mdnsQueue = nullptr;
    // Unset: the process's global pool.
    foundation::WorkerPool* background = nullptr;
    foundation::NotificationCenter* center = nullptr;
    // Writes a command text to the engine; unset: the process's local API socket.
    std::function<void(const std::string& text)> sendCommandText;
    // Asks the engine for its sharing settings; unset: the process's command handler.
    std::function<void()> refreshNetworkSharingSettings;
    std::function<void(const std::string&)> log;
  };

  static std::shared_ptr<BonjourManager> create(Environment environment);
  // Stops publishing and browsing, waiting up to 5 s for each.
  ~BonjourManager() override;
  BonjourManager(const BonjourManager&) = delete;
  BonjourManager& operator=(const BonjourManager&) = delete;

  void startObserver();
  void setupListeners(const NetworkSharing::PeerDiscoveryInformation& information) override;
  void setupPublishers(const NetworkSharing::PeerDiscoveryInformation& information) override;
  void stopDiscovery() override;
  void serviceWasResolved(const Json::Value& report) override;
  void reportNetworkShare(const Json::Value& report);

  const std::shared_ptr<NetBrowser>& netbrowser() const { return netbrowser_; }
  const std::shared_ptr<NetServicePublisher>& netServicePublisher() const { return netServicePublisher_; }

 private:
  explicit BonjourManager(Environment environment);
  // [command, payload] as compact JSON to the engine, from the main loop.
  void sendCommand(const std::string& command, const Json::Value& payload);
  void log(const std::string& line) const { log_(line); }

  foundation::MainLoop& loop_;
  foundation::WorkerPool& mdnsQueue_;
  const std::function<void(const std::string&)> sendCommandText_;
  const std::function<void()> refreshNetworkSharingSettings_;
  const std::function<void(const std::string&)> log_;
  const std::shared_ptr<NetServicePublisher> netServicePublisher_;
  const std::shared_ptr<NetBrowser> netbrowser_;
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_SHARING_BONJOUR_MANAGER_H_
