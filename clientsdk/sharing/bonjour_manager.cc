/*
 * Connects the mDNS browser and publisher with the engine. Requests from the coordinator become
 * tasks on the mDNS queue; what the browser resolves comes back through serviceWasResolved and
 * leaves as a command text posted to the main loop. The tasks hold the browser, the publisher and
 * the callbacks rather than the manager, except for startObserver's, which holds the manager
 * weakly. Start the observer before the listeners, as it is what makes the manager the browser's
 * delegate.
 */
#include "clientsdk/sharing/bonjour_manager.h"

#include <cmath>
#include <utility>

#include "base/jsonutil.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/connection/brevanto_socket.h"
#include "clientsdk/sharing/net_service_publisher.h"
#include "foundation/main_loop.h"
#include "foundation/system_log.h"
#include "foundation/worker_pool.h"

namespace brevanto::client {
namespace {

foundation::WorkerPool& ProcessMdnsQueue() {
  // Allocated and never deleted, so that loops still holding a worker at process exit do not meet
  // a destroyed queue.
  static foundation::WorkerPool* const queue =
      new foundation::WorkerPool(BonjourManager::kMdnsQueueLabel, foundation::WorkerPool::kMaxThreads);
  return *queue;
}

// JSON text cannot carry NaN or the infinities.
bool AllNumbersFinite(const Json::Value& value) {
  // Integers, text, booleans and null pass; a list or object fails with its first non-finite
  // number at any depth.
  if (value.isDouble()) return std::isfinite(value.asDouble());
  if (value.isArray() || value.isObject()) {
    for (const Json::Value& member : value) {
      if (!AllNumbersFinite(member)) return false;
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<BonjourManager> BonjourManager::create(Environment environment) {
  return std::shared_ptr<BonjourManager>(new BonjourManager(std::move(environment)));
}

// Members are initialised in the order the header declares them. log_ comes before the publisher
// and the browser because both are given the member; environment.log may have been moved from by
// then.
BonjourManager::BonjourManager(Environment environment)
    : loop_(environment.loop ? *environment.loop : foundation::MainLoop::shared()),
      mdnsQueue_(environment.mdnsQueue ? *environment.mdnsQueue : ProcessMdnsQueue()),
      sendCommandText_(environment.sendCommandText
                           ? std::move(environment.sendCommandText)
                           : [](const std::string& text) { BrevantoSocket::sharedInstance()->sendCommand(text); }),
      refreshNetworkSharingSettings_(environment.refreshNetworkSharingSettings
                                         ? std::move(environment.refreshNetworkSharingSettings)
                                         : [] { BrevantoHandler::sharedInstance()->refreshNetworkSharingSettings(); }),
      log_(environment.log ? std::move(environment.log)
                           : [](const std::string& line) { foundation::SystemLog::write(line); }),
      netServicePublisher_(NetServicePublisher::create(log_)),
      netbrowser_(NetBrowser::create({environment.loop, environment.background, environment.center, log_})) {}

BonjourManager::~BonjourManager() {
  // Needed because queued tasks share the publisher and the browser: a loop under way would
  // otherwise outlive the manager.
  netServicePublisher_->stopPublishing();
  netbrowser_->stopBrowsing();
}

void BonjourManager::startObserver() {
  log("MDNS BonjourManager startObserver called");
  mdnsQueue_.async([weak = weak_from_this()] {
    std::shared_ptr<BonjourManager> self = weak.lock();
    if (!self) return;
    self->log("MDNS BonjourManager startObserver - setting clientDelegate and refreshing settings");
    // The delegate goes in before the settings are asked for, so that hosts found as a result have
    // a receiver.
    self->netbrowser_->setClientDelegate(self);
    self->refreshNetworkSharingSettings_();
  });
}

void BonjourManager::setupListeners(const NetworkSharing::PeerDiscoveryInformation& information) {
  log("MDNS BonjourManager setupListeners called - enableRequests: " + std::to_string(information.enableRequests) +
      ", serviceType: " + information.serviceType);
  if (!information.enableRequests) {
    log("MDNS BonjourManager setupListeners - enableRequests is false, returning");
    return;
  }
  // The loop holds the browser, not the manager: a manager that goes stops it.
  mdnsQueue_.async([browser = netbrowser_, log = log_, type = information.serviceType] {
    log("MDNS BonjourManager setupListeners - starting browsing for type: " + type);
    // Holds this worker until browsing ends, so a later stop needs another worker of the queue.
    browser->startBrowsing(type);
  });
}

void BonjourManager::setupPublishers(const NetworkSharing::PeerDiscoveryInformation& information) {
  log("MDNS BonjourManager setupPublishers called - hostPort: " + std::to_string(information.hostPort));
  mdnsQueue_.async([publisher = netServicePublisher_, log = log_, information] {
    log("MDNS BonjourManager setupPublishers - setting up publisher");
    publisher->setupPublisher(information);
  });
}

void BonjourManager::stopDiscovery() {
  mdnsQueue_.async([publisher = netServicePublisher_, browser = netbrowser_, log = log_] {
    log("MDNS Netbrowser stopBrowsing");
    publisher->stopPublishing();
    browser->stopBrowsing();
  });
}

void BonjourManager::serviceWasResolved(const Json::Value& report) { reportNetworkShare(report); }

void BonjourManager::reportNetworkShare(const Json::Value& report) {
  log("MDNS Reporting Network share " + CompactJsonText(report));
  sendCommand(kReportNetworkShareCommand, report);
}

void BonjourManager::sendCommand(const std::string& command, const Json::Value& payload) {
  // The copied callbacks let a report already posted go out even when the manager is gone by then.
  loop_.post([command, payload, send = sendCommandText_, log = log_] {
    if (!AllNumbersFinite(payload)) {
      log("MDNS Could not serialize " + command + " with error: a number that JSON cannot carry");
      return;
    }
    // Gives a two-element list, for example ["report_network_share",{"port":80}] for a report
    // holding only that member.
    Json::Value message(Json::arrayValue);
    message.append(command);
    message.append(payload);
    send(CompactJsonText(message));
  });
}

}  // namespace brevanto::client
