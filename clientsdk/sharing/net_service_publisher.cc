/*
 * Publishes one sharing host on the local network through Avahi and keeps it there until told to
 * stop. setupPublisher checks the host data, stops an earlier publication, then blocks its calling
 * thread while the session's client callback registers the service through an entry group.
 * stopPublishing, or a failure in that callback, sets a stop flag that wakes the blocked thread,
 * which then tears everything down. publishLock_ guards the running state and runLoopMutex_ the
 * stop flag; where both are held, publishLock_ is taken first.
 */
#include "clientsdk/sharing/net_service_publisher.h"

#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include <chrono>
#include <utility>

#include "clientsdk/sharing/avahi_session.h"
#include "clientsdk/sharing/txt_record.h"
#include "foundation/system_log.h"

namespace brevanto::client {
namespace {

// What the entry group's callbacks need; lives on the publish loop's stack while the
// session, and so the group, exists.
struct Publication {
  std::function<void(const std::string&)> log;
  std::function<void()> end;
  std::string name;
  std::string type;
  uint16_t port = 0;
  // Owned by setupPublisher, which frees it once the session is gone.
  AvahiStringList* txt = nullptr;
  // Null until Publish creates it; the client owns it, so it is not freed separately.
  AvahiEntryGroup* group = nullptr;
};

// Only logs the group's progress. Avahi can call this before avahi_entry_group_new has returned,
// so the client is reached through the `group` argument, not through publication->group, which may
// still be null.
void GroupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
  auto* publication = static_cast<Publication*>(userdata);
  switch (state) {
    case AVAHI_ENTRY_GROUP_REGISTERING:
      publication->log("NetService netServiceWillPublish " + publication->name);
      break;
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      publication->log("NetService netServiceDidPublish " + publication->name);
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:
    case AVAHI_ENTRY_GROUP_FAILURE:
      publication->log(std::string("NetService didNotPublish error ") +
                       avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
      break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
      break;
  }
}

// Adds the service to a new group and commits it; false after a log line when a step fails.
bool Publish(AvahiClient* client, Publication& publication) {
  if (!publication.group) publication.group = avahi_entry_group_new(client, GroupChanged, &publication);
  if (!publication.group) {
    publication.log(std::string("NetService didNotPublish error ") + avahi_strerror(avahi_client_errno(client)));
    return false;
  }
  // The null domain and host leave both to the daemon's defaults, and the unspecified interface
  // and protocol publish on all of them.
  const int added = avahi_entry_group_add_service_strlst(
      publication.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
      publication.name.c_str(), publication.type.c_str(), nullptr, nullptr, publication.port, publication.txt);
  // A negative `added` is carried over, so the commit is skipped and the log shows the error of
  // the step that failed first.
  const int committed = added < 0 ? added : avahi_entry_group_commit(publication.group);
  if (committed < 0) {
    publication.log(std::string("NetService didNotPublish error ") + avahi_strerror(committed));
    return false;
  }
  return true;
}

}  // namespace

// Instances must be held by a shared_ptr, because setupPublisher calls shared_from_this.
std::shared_ptr<NetServicePublisher> NetServicePublisher::create(std::function<void(const std::string&)> log) {
  return std::shared_ptr<NetServicePublisher>(new NetServicePublisher(std::move(log)));
}

// An empty `log` is replaced here, so log_ can be called and copied into a Publication without a
// check.
NetServicePublisher::NetServicePublisher(std::function<void(const std::string&)> log)
    : log_(log ? std::move(log) : [](const std::string& line) { foundation::SystemLog::write(line); }) {}

NetServicePublisher::~NetServicePublisher() { stopPublishing(); }

bool NetServicePublisher::isRunning() const {
  std::lock_guard<std::recursive_mutex> lock(publishLock_);
  return isRunning_;
}

std::optional<NetworkSharing::PeerDiscoveryInformation> NetServicePublisher::currentPeerDiscoveryInformation() const {
  std::lock_guard<std::recursive_mutex> lock(publishLock_);
  return currentPeerDiscoveryInformation_;
}

// Blocks until the publication ends. `self` keeps the object alive meanwhile; being declared
// first, it is released after the final lock_guard has unlocked publishLock_.
void NetServicePublisher::setupPublisher(const NetworkSharing::PeerDiscoveryInformation& information) {
  const std::shared_ptr<NetServicePublisher> self = shared_from_this();
  {
    std::lock_guard<std::recursive_mutex> lock(publishLock_);
    if (information.serviceName.empty() || information.serviceType.empty() || information.hostPort == 0) {
      log("NetServicePublisher Failed to setup publisher due to invalid or incomplete host data.");
      return;
    }
    // Asking again for what is already published leaves the running publication untouched.
    if (isRunning_ && currentPeerDiscoveryInformation_ == information) return;
  }
  // Runs without publishLock_, since the thread being stopped needs that lock to clear isRunning_.
  if (isRunning() && !stopPublishing()) {
    log("NetServicePublisher Failed to stop running publisher, not setting up publisher");
    return;
  }
  NetworkSharing::PeerHostUserData::WriteError error;
  const std::optional<std::string> userData = information.hostData.toString(&error);
  if (!userData) {
    log("NetServicePublisher Failed to convert PeerHostUserData to Data: " + error.description);
    return;
  }
  // Ports outside 1..65535 cannot be published.
  if (information.hostPort < 0 || information.hostPort > 65535) {
    log("NetServicePublisher Failed to setup publisher due to invalid or incomplete host data.");
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(publishLock_);
    // Another caller may have started a publication while this one stopped the last.
    if (isRunning_) return;
    {
      // The flag left by the previous run is cleared before isRunning_ becomes true.
      // stopPublishing signals only a running loop, so this reset cannot wipe out its request.
      std::lock_guard<std::mutex> wake(runLoopMutex_);
      runLoopStopped_ = false;
    }
    currentPeerDiscoveryInformation_ = information;
    publisherThread_ = std::this_thread::get_id();
    isRunning_ = true;
  }
  log("NetServicePublisher thread is running");
  Publication publication;
  publication.log = log_;
  publication.end = [this] { stopRunLoopInThread(); };
  publication.name = information.serviceName;
  publication.type = information.serviceType;
  // The range check above keeps this cast lossless; 70000, for instance, would otherwise become
  // 4464.
  publication.port = static_cast<uint16_t>(information.hostPort);
  // The list takes its own copy of the bytes, and the explicit size lets the value hold zero
  // bytes.
  publication.txt = avahi_string_list_add_pair_arbitrary(nullptr, kUserDataKey,
                                                          reinterpret_cast<const uint8_t*>(userData->data()),
                                                          userData->size());
  int failure = 0;
  std::unique_ptr<AvahiSession> session = AvahiSession::start(
      false,
      [&publication](AvahiClient* client, AvahiClientState state) {
        // The client can report the running state more than once; the group check keeps a repeat
        // from adding the service again.
        if (state == AVAHI_CLIENT_S_RUNNING && !publication.group) {
          if (!Publish(client, publication)) publication.end();
        } else if (state == AVAHI_CLIENT_FAILURE) {
          publication.log(std::string("NetService didNotPublish error ") + avahi_strerror(avahi_client_errno(client)));
          publication.end();
        }
      },
      &failure);
  if (session) {
    std::unique_lock<std::mutex> lock(runLoopMutex_);
    // The predicate covers spurious wakeups and an end() that came before the wait began, in which
    // case it returns at once.
    runLoopWake_.wait(lock, [this] { return runLoopStopped_; });
  } else {
    // A failed start skips the wait but still passes through the cleanup below, so the running
    // state is reset.
    log(std::string("NetService didNotPublish error ") + avahi_strerror(failure));
  }
  log("NetServicePublisher thread exited");
  // Frees the group with the client: the service leaves the network.
  session.reset();
  // Freed after the session, because until then a client callback may still hand the list to
  // Publish.
  avahi_string_list_free(publication.txt);
  log("NetService netServiceDidStop");
  // Cleared last, so whoever sees isRunning() turn false knows the group and the list are already
  // gone.
  std::lock_guard<std::recursive_mutex> lock(publishLock_);
  isRunning_ = false;
  publisherThread_.reset();
  currentPeerDiscoveryInformation_.reset();
}

// Called both by stopPublishing and by the client callback. Setting the flag under the mutex keeps
// the wakeup from slipping in between the waiter's check and its sleep.
void NetServicePublisher::stopRunLoopInThread() {
  log("NetServicePublisher stopRunLoopInThread telling run loop to stop");
  std::lock_guard<std::mutex> lock(runLoopMutex_);
  runLoopStopped_ = true;
  runLoopWake_.notify_all();
}

// Returns true when no publication runs afterwards, including when none ran at all.
bool NetServicePublisher::stopPublishing() {
  {
    std::lock_guard<std::recursive_mutex> lock(publishLock_);
    if (!isRunning_ || !publisherThread_) return true;
    log("NetServicePublisher stopPublishing");
    log("NetServicePublisher stopPublishing sending stopRunLoopInThread to thread");
    stopRunLoopInThread();
  }
  log("NetServicePublisher stopPublishing waiting for thread to exit");
  // Polls with publishLock_ released between checks, so the publishing thread can take it to
  // finish. The sleeps add up to at most kStopWaitSteps times kStopWaitStepMs.
  for (int step = 0; step < kStopWaitSteps && isRunning(); ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopWaitStepMs));
  }
  // False means the time ran out; the stop flag stays set, so the loop may still end later.
  return !isRunning();
}

}  // namespace brevanto::client
