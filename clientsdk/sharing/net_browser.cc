/*
 * Searches for services of one type through the Avahi daemon, resolves each to a TXT record, a
 * port and addresses, and hands usable ones to the delegate. startBrowsing keeps its thread for
 * the whole search and makes a Session per daemon connection; browse events fill services_,
 * updateInterface picks the unresolved ones, resolve starts their resolvers, and finish passes the
 * result to resolutionDone on the background pool. Avahi callbacks hold the poll lock when they
 * take browserLock_, so never wait for the poll lock with browserLock_ held. runLoopMutex_ comes
 * after browserLock_ where both are needed.
 */
#include "clientsdk/sharing/net_browser.h"

#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <json/reader.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <utility>

#include "clientsdk/sharing/avahi_session.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "foundation/system_log.h"
#include "foundation/worker_pool.h"

namespace brevanto::client {

// What one resolution of a service gave: its TXT record bytes, its port and the numeric
// address texts of every instance that answered, in the order they answered: each instance's
// resolved address first, then the host's other addresses of that family on that interface.
struct NetBrowser::ResolutionResult {
  std::string name;
  std::string txt;
  int port = -1;
  std::vector<std::string> addresses;
};

// One client of the daemon with its service browser and its resolutions in flight. The
// fields below `browser` are guarded by the poll lock of `avahi`.
class NetBrowser::Session {
 public:
  // One attempt at one service, with a resolver per instance. It is over when both waiting lists
  // are empty or the time is up, whichever comes first.
  struct Resolution {
    std::string name;
    std::vector<AvahiServiceResolver*> pending;
    // The look-ups of every address of a resolved host name: the daemon resolves each
    // instance to one address, which may be a link-local one of a host that has others.
    std::vector<AvahiRecordBrowser*> addressLookups;
    bool found = false;
    ResolutionResult result;
    std::string errors;
    foundation::Cancelable timeout;
  };

  Session(std::weak_ptr<NetBrowser> owner, std::string serviceType, uint64_t sessionGeneration)
      : browser(std::move(owner)), type(std::move(serviceType)), generation(sessionGeneration) {}
  ~Session() {
    // Stops the poll thread and frees the client first: no callback may run on the rest.
    avahi.reset();
  }

  // Poll lock held.
  void resolverAnswered(AvahiServiceResolver* resolver, AvahiResolverEvent event, AvahiIfIndex interface,
                        const char* hostName, const AvahiAddress* address, uint16_t port, AvahiStringList* txt);
  // An event of an address look-up. Poll lock held.
  void addressRecord(AvahiRecordBrowser* lookup, AvahiBrowserEvent event, AvahiProtocol protocol, const void* rdata,
                     size_t size);
  // Ends resolution `id` with what it has. Poll lock held.
  void finish(uint64_t id);
  // The resolution's 10 s are up. Main loop.
  void timedOut(uint64_t id);
  // The resolution that waits for `item` in its list `member`. Poll lock held.
  template <typename Item>
  std::map<uint64_t, Resolution>::iterator findWaiting(Item* item, std::vector<Item*> Resolution::*member) {
    // A linear search by pointer value; the item itself is not read, and end() means that no
    // resolution waits for it.
    return std::find_if(resolutions.begin(), resolutions.end(), [item, member](const auto& entry) {
      const std::vector<Item*>& waiting = entry.second.*member;
      return std::find(waiting.begin(), waiting.end(), item) != waiting.end();
    });
  }

  const std::weak_ptr<NetBrowser> browser;
  const std::string type;
  const uint64_t generation;
  AvahiServiceBrowser* serviceBrowser = nullptr;
  // The client failed or the browser could not search; set on any thread.
  std::atomic<bool> ended{false};
  std::map<uint64_t, Resolution> resolutions;
  // Ids are not reused, so a timeout that comes after its resolution ended finds nothing to end.
  uint64_t nextResolution = 1;
  // Declared last, so that it goes first.
  std::unique_ptr<AvahiSession> avahi;
};

namespace {

// The wire form of an Avahi TXT list.
std::string SerializedTxt(AvahiStringList* txt) {
  std::string data(65536, '\0');
  data.resize(avahi_string_list_serialize(txt, data.data(), data.size()));
  return data;
}

std::string ErrorText(int error) { return avahi_strerror(error); }

// The numeric text of an address, empty when it cannot be printed.
std::string AddressText(const AvahiAddress& address) {
  char text[AVAHI_ADDRESS_STR_MAX] = {};
  return avahi_address_snprint(text, sizeof text, &address) ? std::string(text) : std::string();
}

}  // namespace

// Plain functions that Avahi's C interface can call. Each turns userdata back into the Session
// given at registration, which outlives its callbacks because ~Session stops the poll thread
// first.
struct SessionCallbacks {
  static void Browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                     const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto* session = static_cast<NetBrowser::Session*>(userdata);
    // The session's callbacks run only while the browse loop, which holds the browser, keeps it.
    std::shared_ptr<NetBrowser> browser = session->browser.lock();
    if (!browser) return;
    // Avahi may pass null texts, as with a failure event, and std::string cannot be built from
    // null.
    browser->browseEvent(event, interface, protocol, name ? name : "", type ? type : "", domain ? domain : "");
    if (event == AVAHI_BROWSER_FAILURE) browser->searchEnded(*session);
  }
  static void Resolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                      const char*, const char*, const char*, const char* hostName, const AvahiAddress* address,
                      uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    static_cast<NetBrowser::Session*>(userdata)->resolverAnswered(resolver, event, interface, hostName, address, port,
                                                                  txt);
  }
  static void Address(AvahiRecordBrowser* lookup, AvahiIfIndex, AvahiProtocol protocol, AvahiBrowserEvent event,
                      const char*, uint16_t, uint16_t, const void* rdata, size_t size, AvahiLookupResultFlags,
                      void* userdata) {
    static_cast<NetBrowser::Session*>(userdata)->addressRecord(lookup, event, protocol, rdata, size);
  }
};

// Takes the single answer of one resolver: its data on success, its error otherwise. A success
// also starts a look-up for the host's remaining addresses, which keeps the resolution open. With
// an IPv4 and an IPv6 instance that both answer, two look-ups start, and the last of them to end
// calls finish.
void NetBrowser::Session::resolverAnswered(AvahiServiceResolver* resolver, AvahiResolverEvent event,
                                           AvahiIfIndex interface, const char* hostName, const AvahiAddress* address,
                                           uint16_t port, AvahiStringList* txt) {
  auto it = findWaiting(resolver, &Resolution::pending);
  if (it == resolutions.end()) {
    avahi_service_resolver_free(resolver);
    return;
  }
  Resolution& resolution = it->second;
  // Taken off the list before it is freed below, so that finish cannot free it again.
  std::erase(resolution.pending, resolver);
  if (event == AVAHI_RESOLVER_FOUND) {
    if (!resolution.found) {
      // TXT record and port come from the first instance that answers; later ones add only
      // addresses.
      resolution.result.txt = SerializedTxt(txt);
      resolution.result.port = port;
    }
    resolution.found = true;
    const std::string text = address ? AddressText(*address) : std::string();
    if (!text.empty()) {
      resolution.result.addresses.push_back(text);
    } else if (std::shared_ptr<NetBrowser> owner = browser.lock()) {
      owner->log("MDNS sockaddr_ptr return");
    }
    // The host's other addresses of the family, on the interface it answered on.
    if (address && hostName) {
      const bool v6 = address->proto == AVAHI_PROTO_INET6;
      AvahiRecordBrowser* lookup = avahi_record_browser_new(
          avahi_service_resolver_get_client(resolver), interface, address->proto, hostName, AVAHI_DNS_CLASS_IN,
          v6 ? AVAHI_DNS_TYPE_AAAA : AVAHI_DNS_TYPE_A, static_cast<AvahiLookupFlags>(0), SessionCallbacks::Address,
          this);
      if (lookup) resolution.addressLookups.push_back(lookup);
    }
  } else {
    resolution.errors = ErrorText(avahi_client_errno(avahi_service_resolver_get_client(resolver)));
  }
  avahi_service_resolver_free(resolver);
  // Checked after the look-up was added, or the resolution would end before the other addresses
  // arrive.
  if (resolution.pending.empty() && resolution.addressLookups.empty()) finish(it->first);
}

void NetBrowser::Session::addressRecord(AvahiRecordBrowser* lookup, AvahiBrowserEvent event, AvahiProtocol protocol,
                                        const void* rdata, size_t size) {
  auto it = findWaiting(lookup, &Resolution::addressLookups);
  if (it == resolutions.end()) {
    avahi_record_browser_free(lookup);
    return;
  }
  Resolution& resolution = it->second;
  if (event == AVAHI_BROWSER_NEW) {
    AvahiAddress address{};
    address.proto = protocol;
    // Raw record data is 4 bytes for IPv4 and 16 for IPv6, already in the network byte order
    // AvahiAddress keeps; any other length is skipped.
    const size_t length = protocol == AVAHI_PROTO_INET6 ? sizeof(address.data.ipv6) : sizeof(address.data.ipv4);
    if (rdata && size == length) {
      std::memcpy(&address.data, rdata, length);
      const std::string text = AddressText(address);
      std::vector<std::string>& addresses = resolution.result.addresses;
      // The look-up normally repeats the address the resolver gave, which must not appear twice.
      if (!text.empty() && std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
        addresses.push_back(text);
      }
    }
    return;
  }
  // The records the daemon has for now, or none at all: this look-up is done.
  if (event != AVAHI_BROWSER_ALL_FOR_NOW && event != AVAHI_BROWSER_FAILURE) return;
  std::erase(resolution.addressLookups, lookup);
  avahi_record_browser_free(lookup);
  if (resolution.pending.empty() && resolution.addressLookups.empty()) finish(it->first);
}

// Ends a resolution exactly once: the entry leaves the map before its resolvers and look-ups are
// freed, so a late timeout returns at the first test. One answer is enough for success, even when
// other instances are still waiting as the time runs out.
void NetBrowser::Session::finish(uint64_t id) {
  auto it = resolutions.find(id);
  if (it == resolutions.end()) return;
  Resolution resolution = std::move(it->second);
  resolutions.erase(it);
  resolution.timeout.cancel();
  for (AvahiServiceResolver* resolver : resolution.pending) avahi_service_resolver_free(resolver);
  for (AvahiRecordBrowser* lookup : resolution.addressLookups) avahi_record_browser_free(lookup);
  std::shared_ptr<NetBrowser> owner = browser.lock();
  if (!owner) return;
  if (!resolution.found) {
    owner->log("MDNS netServiceBrowser didNotResolve " + resolution.name + " errorDict " +
               (resolution.errors.empty() ? std::string("timed out") : resolution.errors));
    owner->resolutionFailed(resolution.name);
    return;
  }
  owner->log("MDNS netServiceDidResolveAddress " + resolution.name);
  // Handed to the pool so that reading the TXT record and calling the delegate happen without the
  // poll lock held here.
  owner->background_.async([weak = std::weak_ptr<NetBrowser>(owner), result = std::move(resolution.result)] {
    if (std::shared_ptr<NetBrowser> strong = weak.lock()) strong->resolutionDone(result);
  });
}

void NetBrowser::Session::timedOut(uint64_t id) {
  AvahiSessionLock lock(*avahi);
  finish(id);
}

std::shared_ptr<NetBrowser> NetBrowser::create(Environment environment) {
  return std::shared_ptr<NetBrowser>(new NetBrowser(std::move(environment)));
}

NetBrowser::NetBrowser(Environment environment)
    : loop_(environment.loop ? *environment.loop : foundation::MainLoop::shared()),
      background_(environment.background ? *environment.background : foundation::WorkerPool::shared()),
      center_(environment.center ? *environment.center : foundation::NotificationCenter::Default()),
      log_(environment.log ? std::move(environment.log)
                           : [](const std::string& line) { foundation::SystemLog::write(line); }) {}

NetBrowser::~NetBrowser() {
  // startBrowsing holds a reference to the browser, so no search can be under way here and this
  // returns at once.
  stopBrowsing();
  std::lock_guard<std::recursive_mutex> lock(browserLock_);
  if (didAddObserver_) center_.RemoveObserver(observerToken_);
}

void NetBrowser::log(const std::string& line) const { log_(line); }

std::shared_ptr<ClientShareDiscovery> NetBrowser::clientDelegate() const {
  std::lock_guard<std::recursive_mutex> lock(browserLock_);
  return clientDelegate_.lock();
}

void NetBrowser::setClientDelegate(const std::shared_ptr<ClientShareDiscovery>& delegate) {
  std::lock_guard<std::recursive_mutex> lock(browserLock_);
  clientDelegate_ = delegate;
}

bool NetBrowser::isRunning() const {
  std::lock_guard<std::recursive_mutex> lock(browserLock_);
  return isRunning_;
}

std::vector<std::string> NetBrowser::serviceNames() const {
  std::lock_guard<std::recursive_mutex> lock(browserLock_);
  std::vector<std::string> names;
  for (const Service& service : services_) names.push_back(service.name);
  return names;
}

std::shared_ptr<NetBrowser::Session> NetBrowser::currentSession() const {
  std::lock_guard<std::recursive_mutex> lock(browserLock_);
  // The copy keeps the session alive for the caller even if the search ends meanwhile.
  return session_;
}

// Blocks the calling thread for as long as the search lasts: until stopBrowsing asks it to end or
// a client cannot be made. A lost daemon does not end it; the loop drops the session and its
// services, waits briefly and begins a new one. A call while a search runs returns at once and
// leaves the running type as it is.
void NetBrowser::startBrowsing(const std::string& type) {
  const std::shared_ptr<NetBrowser> self = shared_from_this();
  {
    std::lock_guard<std::recursive_mutex> lock(browserLock_);
    if (!didAddObserver_) {
      observerToken_ = center_.AddObserver(
          kRemoveFromServiceCacheNotification,
          [weak = weak_from_this()](const std::string&, const std::string& object) {
            if (std::shared_ptr<NetBrowser> browser = weak.lock()) browser->mdnsRemoveFromServiceCache(object);
          });
      didAddObserver_ = true;
    }
    if (isRunning_) return;
    browserThread_ = std::this_thread::get_id();
    isRunning_ = true;
    terminateFlag_ = false;
  }
  log("MDNS NetBrowser thread is running, searching for type " + type);
  const auto terminating = [this] { return terminateFlag_.load(); };
  uint64_t generation = 0;
  bool lostDaemon = false;
  while (!terminating()) {
    {
      std::lock_guard<std::mutex> lock(runLoopMutex_);
      // Clears a stop left by the previous search before the new client can set its own.
      runLoopStopped_ = false;
    }
    // A search: one client of the daemon, whose browser is made once the client runs.
    auto session = std::make_shared<Session>(weak_from_this(), type, ++generation);
    int error = 0;
    // The state handler lives inside the session, so a shared pointer in it would keep the session
    // alive for ever.
    Session* raw = session.get();
    // The first search gives up at once without a daemon; after a loss lostDaemon is true and the
    // client waits for the daemon to return.
    session->avahi = AvahiSession::start(
        lostDaemon,
        [this, raw](AvahiClient* client, AvahiClientState state) {
          // The client can reach the running state more than once; one browser per session is
          // enough. The client argument is used because session->avahi is still unset while start
          // runs.
          if (state == AVAHI_CLIENT_S_RUNNING && !raw->serviceBrowser) {
            raw->serviceBrowser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                            raw->type.c_str(), kBrowseDomain,
                                                            static_cast<AvahiLookupFlags>(0), SessionCallbacks::Browse, raw);
            if (raw->serviceBrowser) {
              log("MDNS netServiceBrowser will search");
            } else {
              log("MDNS netServiceBrowser did not search: " + ErrorText(avahi_client_errno(client)));
              searchEnded(*raw);
            }
          } else if (state == AVAHI_CLIENT_FAILURE) {
            log("MDNS NetBrowser lost the mDNS daemon: " + ErrorText(avahi_client_errno(client)));
            searchEnded(*raw);
          }
        },
        &error);
    if (!session->avahi) {
      // No daemon: the next discovery state tries again.
      log("MDNS NetBrowser could not reach the mDNS daemon: " + ErrorText(error));
      break;
    }
    {
      // Published only now that avahi is set, so whoever gets the session can use its client and
      // lock.
      std::lock_guard<std::recursive_mutex> lock(browserLock_);
      session_ = session;
    }
    // A search that ended while the client was being made has no run loop to stop yet.
    if (!session->ended) runRunLoop();
    {
      std::lock_guard<std::recursive_mutex> lock(browserLock_);
      session_.reset();
      // What the lost daemon found is gone with it; the new search finds it again.
      services_.clear();
    }
    // Released outside browserLock_: the destructor waits for the poll thread, whose callbacks may
    // be waiting for that lock.
    session.reset();
    log("MDNS netServiceBrowser did stop search");
    if (terminating()) break;
    lostDaemon = true;
    std::unique_lock<std::mutex> lock(runLoopMutex_);
    // The search that just ended may have left this flag set, which would cut the pause short. A
    // stop that arrived before the reset still counts through terminateFlag_.
    runLoopStopped_ = false;
    runLoopWake_.wait_for(lock, std::chrono::milliseconds(kSearchAgainDelayMs),
                          [this] { return runLoopStopped_ || terminateFlag_.load(); });
  }
  log("MDNS NetBrowser thread exited");
  std::lock_guard<std::recursive_mutex> lock(browserLock_);
  // Changed under one lock, so that a new startBrowsing sees either the running state or a fully
  // reset one.
  isRunning_ = false;
  browserThread_.reset();
  terminateFlag_ = false;
}

void NetBrowser::searchEnded(Session& session) {
  // Set before session_ is compared. If the session is not current yet, startBrowsing sees the
  // flag after publishing it and does not wait; if it is, the wake below ends the wait.
  session.ended = true;
  std::lock_guard<std::recursive_mutex> lock(browserLock_);
  if (session_.get() != &session) return;
  std::lock_guard<std::mutex> wake(runLoopMutex_);
  runLoopStopped_ = true;
  runLoopWake_.notify_all();
}

void NetBrowser::runRunLoop() {
  std::unique_lock<std::mutex> lock(runLoopMutex_);
  // The condition is tested before sleeping, so a stop sent earlier is not lost.
  runLoopWake_.wait(lock, [this] { return runLoopStopped_ || terminateFlag_.load(); });
}

void NetBrowser::stopRunLoopInThread() {
  log("MDNS NetBrowser stopRunLoopInThread telling run loop to stop");
  std::lock_guard<std::mutex> lock(runLoopMutex_);
  runLoopStopped_ = true;
  runLoopWake_.notify_all();
}

// Asks the browse thread to end and waits for a limited time. True means that no search runs any
// more, or that none ran; false that the thread was still busy when the steps were used up.
bool NetBrowser::stopBrowsing() {
  {
    std::lock_guard<std::recursive_mutex> lock(browserLock_);
    if (!isRunning_ || !browserThread_) return true;
    log("MDNS NetBrowser stopBrowsing");
    services_.clear();
    terminateFlag_ = true;
    log("MDNS NetBrowser stopBrowsing sending stopRunLoopInThread to thread");
    stopRunLoopInThread();
  }
  log("MDNS NetBrowser stopBrowsing waiting for thread to exit");
  // Waits without browserLock_, which startBrowsing needs to clear isRunning_.
  for (int step = 0; step < kStopWaitSteps && isRunning(); ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopWaitStepMs));
  }
  return !isRunning();
}

// Keeps one entry per name, type and domain, with an instance for each interface and protocol. A
// host seen over IPv4 and IPv6 on two interfaces is one service with four instances; a repeated
// one is not added.
void NetBrowser::addService(const std::string& name, const std::string& type, const std::string& domain,
                            Instance instance) {
  std::lock_guard<std::recursive_mutex> lock(browserLock_);
  auto it = std::find_if(services_.begin(), services_.end(), [&](const Service& service) {
    return service.name == name && service.type == type && service.domain == domain;
  });
  if (it == services_.end()) {
    services_.push_back(Service{name, type, domain, {instance}});
  } else if (std::find(it->instances.begin(), it->instances.end(), instance) == it->instances.end()) {
    it->instances.push_back(instance);
  }
}

void NetBrowser::removeService(const std::string& name, const std::string& type, const std::string& domain,
                               Instance instance) {
  std::lock_guard<std::recursive_mutex> lock(browserLock_);
  for (Service& service : services_) {
    if (service.name == name && service.type == type && service.domain == domain) std::erase(service.instances, instance);
  }
  // A service goes only with its last instance: of four, three removals leave it listed.
  std::erase_if(services_, [](const Service& service) { return service.instances.empty(); });
}

// Starts a resolution for each service that has no port and none under way. Setting resolving in
// the same locked pass keeps two passes from taking the same service.
void NetBrowser::updateInterface() {
  std::vector<Service> unresolved;
  {
    std::lock_guard<std::recursive_mutex> lock(browserLock_);
    for (Service& service : services_) {
      if (service.port != -1 || service.resolving) continue;
      service.resolving = true;
      unresolved.push_back(service);
    }
  }
  for (Service& service : unresolved) {
    // Posted rather than called: browse events come here with the poll lock held, and resolve
    // takes that lock itself.
    loop_.postWeak(weak_from_this(), [service = std::move(service)](NetBrowser& browser) { browser.resolve(service); });
  }
}

void NetBrowser::delayAndResolveAgain() {
  loop_.postDelayed(kResolveAgainDelayMs, [weak = weak_from_this()] {
    std::shared_ptr<NetBrowser> browser = weak.lock();
    if (!browser) return;
    browser->background_.async([weak] {
      if (std::shared_ptr<NetBrowser> strong = weak.lock()) strong->updateInterface();
    });
  });
}

void NetBrowser::resolve(const Service& service) {
  std::shared_ptr<Session> session = currentSession();
  if (!session) {
    resolutionFailed(service.name);
    return;
  }
  // Held to the end, so no answer can arrive before the resolution is in the map.
  AvahiSessionLock lock(*session->avahi);
  log("MDNS netServiceBrowser netServiceWillResolve " + service.name);
  Session::Resolution resolution;
  resolution.name = service.name;
  resolution.result.name = service.name;
  AvahiClient* client = session->avahi->client();
  for (const Instance& instance : service.instances) {
    // Each instance resolves to an address of its own family.
    AvahiServiceResolver* resolver = avahi_service_resolver_new(
        client, instance.interface, instance.protocol, service.name.c_str(), service.type.c_str(),
        service.domain.c_str(), instance.protocol, static_cast<AvahiLookupFlags>(0), SessionCallbacks::Resolve, session.get());
    if (resolver) resolution.pending.push_back(resolver);
  }
  if (resolution.pending.empty()) {
    log("MDNS netServiceBrowser didNotResolve " + service.name + " errorDict " +
        ErrorText(avahi_client_errno(client)));
    resolutionFailed(service.name);
    return;
  }
  const uint64_t id = session->nextResolution++;
  // A weak reference, so a waiting timeout does not prolong the session and its poll thread.
  resolution.timeout = loop_.postDelayed(kResolveTimeoutMs, [weak = std::weak_ptr<Session>(session), id] {
    if (std::shared_ptr<Session> strong = weak.lock()) strong->timedOut(id);
  });
  session->resolutions.emplace(id, std::move(resolution));
}

// Leaves the port alone: a service at -1 is resolved again by the next pass, one with a port keeps
// it.
void NetBrowser::resolutionFailed(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(browserLock_);
  for (Service& service : services_) {
    if (service.name == name) service.resolving = false;
  }
}

// Turns the raw result into a report and closes the attempt. A usable result on port 8080 stores
// 8080, so later passes skip the service, and goes to the delegate. Without a usable address the
// port is not stored and a new pass is scheduled. Any other outcome stores the port but reports
// nothing.
void NetBrowser::resolutionDone(const ResolutionResult& result) {
  const ShareReportResult share =
      shareReportFromResolution(result.txt, result.port, result.addresses, [this](const std::string& line) { log(line); });
  std::shared_ptr<ClientShareDiscovery> delegate;
  {
    std::lock_guard<std::recursive_mutex> lock(browserLock_);
    for (Service& service : services_) {
      if (service.name != result.name) continue;
      service.resolving = false;
      // A service without a usable address stays unresolved, so that the next pass
      // resolves it again.
      if (share.outcome != ShareReportOutcome::noUsableAddress) service.port = result.port;
    }
    delegate = clientDelegate_.lock();
  }
  if (share.outcome == ShareReportOutcome::report) {
    // Called after browserLock_ is released, so the delegate's work does not hold up the browser.
    if (delegate) delegate->serviceWasResolved(share.report);
  } else if (share.outcome == ShareReportOutcome::noUsableAddress) {
    delayAndResolveAgain();
  }
}

// Asks again for services whose name contains the given uuid, even those already resolved, so the
// delegate can get a fresh report. The uuid "a1b2" matches a service named "host-a1b2". Text that
// is no JSON object with a textual uuid is ignored.
void NetBrowser::mdnsRemoveFromServiceCache(const std::string& object) {
  Json::Value parsed;
  Json::CharReaderBuilder reader;
  std::istringstream stream(object);
  std::string error;
  if (!Json::parseFromStream(reader, stream, &parsed, &error) || !parsed.isObject()) return;
  const Json::Value& uuid = parsed["uuid"];
  if (!uuid.isString()) return;
  std::vector<Service> matches;
  {
    std::lock_guard<std::recursive_mutex> lock(browserLock_);
    for (Service& service : services_) {
      if (service.name.find(uuid.asString()) == std::string::npos || service.resolving) continue;
      service.resolving = true;
      matches.push_back(service);
    }
  }
  // Runs after browserLock_ is released, because resolve waits for the poll lock.
  for (const Service& service : matches) resolve(service);
}

TxtDictionary NetBrowser::dictionaryFromTXTRecordData(std::string_view data) {
  // The qualified name reaches the namespace's function; unqualified, the member would call
  // itself.
  return brevanto::client::dictionaryFromTXTRecordData(data);
}

void NetBrowser::browseEvent(int event, int interface, int protocol, const std::string& name, const std::string& type,
                             const std::string& domain) {
  switch (static_cast<AvahiBrowserEvent>(event)) {
    case AVAHI_BROWSER_NEW:
      log("MDNS NetBrowser Service didFind service: " + name + " more coming 0");
      addService(name, type, domain, Instance{interface, protocol});
      updateInterface();
      break;
    case AVAHI_BROWSER_REMOVE:
      log("MDNS NetBrowser Service didRemove service " + name + " more coming 0");
      removeService(name, type, domain, Instance{interface, protocol});
      // A removal also starts a pass, which may pick up services left unresolved earlier.
      updateInterface();
      break;
    case AVAHI_BROWSER_FAILURE:
      log("MDNS netServiceBrowser browse failed");
      break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
      break;
  }
}

}  // namespace brevanto::client
