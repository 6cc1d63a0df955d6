// The exported functions between the engine and its host, and the engine's side of them.

#include "app/hostbridge/host_bridge.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "app/api/websocket_event_protocol.h"
#include "app/engine/brevanto.h"
#include "app/engine/main.h"
#include "app/engine/message_data.h"
#include "app/engine/post.h"
#include "base/message_ids.h"
#include "base/process_paths.h"
#include "foundation/system_log.h"
#include "rtc_base/logging.h"
#include "rtc_base/unix_filesystem.h"
#include "speedtest/external_speedtest_handler.h"

namespace {

// The network-sharing port sits this far above the API port, or at the top of the range.
constexpr uint16_t kSharingPortOffset = 110;
constexpr uint16_t kHighestPort = 65535;
// A path the client side's context takes must be shorter than this.
constexpr size_t kPathLimit = 512;
// The status of a process whose host asked for a second engine.
constexpr int kSecondStartExitStatus = 1;

// Set by the first runBrevantoShimInPort and not reset, so the engine cannot be started again in
// this process even after it has finished.
std::atomic<uint8_t> daemonStartedThisProcess{0};
// The event protocol's queue of this process's client; 0: none.
std::atomic<uint8_t> ws_queue_id{0};

// Held only to copy or replace the two functions below, not while they run. It is not recursive,
// so calling either of them under it would deadlock as soon as that function registered or sent
// something through the bridge.
std::mutex g_bridge_mutex;
brevanto::DaemonStartFunction g_daemon_start = startDaemon;  // guarded by g_bridge_mutex
std::shared_ptr<const brevanto::MessageSendFunction> g_message_send;  // guarded by g_bridge_mutex
// Recursive: a runner may report, and so reach the engine's commands, from within its start.
std::recursive_mutex g_speedtest_mutex;
std::function<std::unique_ptr<brevanto::ExternalSpeedtestRunner>()> g_speedtest_factory;  // guarded by it
// Made by the first start request and then kept for later tests. A factory set after that is
// stored but not used, since startSpeedtest calls it only while this is null.
std::unique_ptr<brevanto::ExternalSpeedtestRunner> ext_speed_test;  // guarded by g_speedtest_mutex

// Set while this thread delivers a message in-process: a "*" callback that sends the message
// on in-process would otherwise deliver it again, without end.
thread_local bool t_delivering = false;

std::string BridgeText(const char* text) { return text ? std::string(text) : std::string(); }

// calloc zeroes the extra byte, which terminates the text, so an empty text still gives a valid
// one-byte allocation.
char* CopyBridgeText(const std::string& text) {
  char* copy = static_cast<char*>(std::calloc(text.size() + 1, 1));
  if (copy) std::memcpy(copy, text.data(), text.size());
  return copy;
}

// Sets one of the engine's folders from `given` when it is 1 to 511 bytes long, else from
// the discovered one.
void SetFolder(void (*set)(const char*), const char* given, char* (*discover)()) {
  // A path of 512 bytes or more is not cut short but replaced by the discovered folder, as are
  // null and the empty text.
  if (given && given[0] && std::strlen(given) < kPathLimit) {
    set(given);
    return;
  }
  char* discovered = discover();
  set(discovered);
  // The discovered text belongs to this function and is gone after this line, so `set` must not
  // keep the pointer.
  std::free(discovered);
}

}  // namespace

bool daemonHasRunInThisProcess() { return daemonStartedThisProcess.load() != 0; }

void runBrevantoShimInPort(uint16_t port, bool suppress_startup_connect) {
  // The exchange tests and claims in one atomic step: when two threads call at once, exactly one
  // of them sees 0 and goes on to start the engine.
  if (daemonStartedThisProcess.exchange(1) != 0) {
    RTC_LOG(LS_ERROR) << "The engine already ran in this process; ending the process";
    foundation::SystemLog::write("The engine already ran in this process; ending the process");
    // _exit runs no atexit handlers or static destructors, so the globals of the engine already
    // running are not torn down under its threads.
    _exit(kSecondStartExitStatus);
  }
  char* resource = discoverResourcePath();
  char* persistent = discoverPersistentDataPath();
  char* temporary = discoverTemporaryDataPath();
  brevanto::DaemonStartFunction start;
  {
    std::lock_guard<std::mutex> lock(g_bridge_mutex);
    start = g_daemon_start;
  }
  // Discovery returns null when allocation fails; the start function then gets an empty text in
  // place of a null pointer. The three folder texts stay allocated until it returns.
  start(resource ? resource : "", persistent ? persistent : "", temporary ? temporary : "", port,
        brevanto::networkSharingPort(port), suppress_startup_connect);
  std::free(resource);
  std::free(persistent);
  std::free(temporary);
}

void setSharedPacketTunnel() {}

char* deliverWSMessage(const char* text, int want_reply) {
  return brevanto::deliverMessageToWSCallbacks(text, want_reply != 0);
}

bool readPacketFromTun(const uint8_t* bytes, size_t length) { return brevanto::handlePacketFromTun(bytes, length); }

bool readPacketsFromTun(std::span<const foundation::FlowPacket> packets) {
  return brevanto::handlePacketsFromTun(packets);
}

bool tunReadsBlocked() { return brevanto::handleTunReadsBlocked(); }

void checkNetworkChanges(const char* interface_name) { brevanto::checkForNetworkChanges(BridgeText(interface_name)); }

bool isDaemonStopped() { return daemonStopped(); }

void runSpeedTestInstance(bool streaming, const char* guid) { startSpeedtestWrapper(streaming, guid); }

void stopSpeedTestInstance() { stopSpeedtestWrapper(); }

void redirectExtensionLogs(const char* folder, const char* prefix) { redirectLogsTo(folder, prefix); }

void generateExtensionLogs(const char* source_folder, const char* subfolder) {
  brevanto::generateLogs(source_folder, subfolder);
}

void runContainerShim(int port) {
  std::printf("Starting websockets server...\n");
  char* resource = discoverResourcePath();
  char* persistent = discoverPersistentDataPath();
  char* private_path = discoverPrivateDataPath();
  brevanto::startContainerAppDaemon(resource, persistent, private_path, port);
  std::free(resource);
  std::free(persistent);
  std::free(private_path);
  // Clearing has to come before registering, or it would take the "*" callback away again.
  brevanto::clearCallbacks();
  brevanto::registerCallback("*", wsCallback);
  // The paths are read back through the getters because the local texts are already freed, and
  // because SetFolder may have chosen other folders than those passed.
  std::printf("Started the websockets server with resource path: %s, data path: %s\n", getResourcePath(),
              getPersistentDataPath());
  // stdout is fully buffered when it is a pipe or a file; without the flush a reader would see
  // these lines only once the buffer fills or the process exits.
  std::fflush(stdout);
}

void stopContainerShim() { brevanto::stopContainerAppDaemon(); }

// With no sender registered this closes a circle: delivery calls the "*" callback, which calls
// SendMessageToExtension, which would deliver again. t_delivering breaks it at that last step.
void wsCallback(const char* text) { brevanto::SendMessageToExtension(text); }

int deliverEvent(const char* text) { return brevanto::sendMessageToWSClients(text); }

void redirectLogs(const char* folder, const char* prefix) { redirectLogsTo(folder, prefix); }

void generateContainerLogs(const char* source_folder, const char* subfolder) {
  brevanto::generateLogs(source_folder, subfolder);
}

void deleteLogsIn() { deleteLogs(); }

void startSpeedtestWrapper(bool streaming, const char* guid) {
  brevanto::startSpeedtest(streaming, guid, mySpeedTestCallback);
}

void stopSpeedtestWrapper() { brevanto::stopSpeedtest(); }

void mySpeedTestCallback(const char* result) {
  const std::string copy = BridgeText(result);
  brevanto::SendMessageToExtension(copy.c_str());
}

namespace brevanto {

void setExternalSpeedtestFactory(std::function<std::unique_ptr<ExternalSpeedtestRunner>()> factory) {
  std::lock_guard<std::recursive_mutex> lock(g_speedtest_mutex);
  g_speedtest_factory = std::move(factory);
}

void InstallExternalSpeedtestHandler(std::function<void(Speedtest&)> runner_setup) {
  // The setup is captured by the factory and given to the handler when it is made, so it is in
  // place before that handler's first test. An empty setup is not passed on.
  setExternalSpeedtestFactory([runner_setup = std::move(runner_setup)] {
    auto handler = std::make_unique<ExternalSpeedtestHandler>();
    if (runner_setup) handler->SetRunnerSetup(runner_setup);
    return handler;
  });
}

void startSpeedtest(bool streaming, const char* guid, ExternalSpeedtestRunner::ResultCallback callback) {
  RTC_LOG(LS_INFO) << "Starting Speedtest, streaming = " << streaming;
  std::lock_guard<std::recursive_mutex> lock(g_speedtest_mutex);
  // When the factory yields null nothing is stored, so the next start request calls it again.
  if (!ext_speed_test && g_speedtest_factory) ext_speed_test = g_speedtest_factory();
  if (!ext_speed_test) {
    RTC_LOG(LS_ERROR) << "No external speed test runner, not starting a test";
    return;
  }
  // The check and the start below happen in one hold of the lock, so requests from different
  // threads are taken one after the other. A stop from another thread waits until RunSpeedtest has
  // returned.
  if (ext_speed_test->running()) {
    RTC_LOG(LS_INFO) << "Speed test already running, not starting another";
    return;
  }
  ext_speed_test->RunSpeedtest(streaming, BridgeText(guid), callback);
}

void stopSpeedtest() {
  std::lock_guard<std::recursive_mutex> lock(g_speedtest_mutex);
  // Before the first start request there is no runner and nothing to stop. Stopping keeps the
  // runner, and the next startSpeedtest uses it again.
  if (!ext_speed_test) return;
  RTC_LOG(LS_INFO) << "Stopping Speedtest";
  ext_speed_test->StopTest();
}

char* deliverMessageToWSCallbacks(const char* text, bool want_reply) {
  // Deliveries can nest on one thread. Restoring the former value, not false, keeps the flag set
  // until the outermost one is done.
  const bool outer = t_delivering;
  t_delivering = true;
  WebsocketEventProtocol::deliverEvent(BridgeText(text));
  t_delivering = outer;
  if (!want_reply) return nullptr;
  std::string reply = "[";
  const uint8_t queue = ws_queue_id.load();
  bool first = true;
  // Empties the queue until popEvent gives an empty text. Events are joined as they are, so each
  // must already be a JSON value: {"a":1} and {"b":2} become [{"a":1},{"b":2}].
  for (std::string event = WebsocketEventProtocol::popEvent(queue); !event.empty();
       event = WebsocketEventProtocol::popEvent(queue)) {
    if (!first) reply += ",";
    reply += event;
    first = false;
  }
  reply += "]";
  return CopyBridgeText(reply);
}

int sendMessageToWSClients(const char* text) {
  if (!text) return -1;
  return WebsocketEventProtocol::sendEvent(text);
}

int registerCallback(const char* type, std::function<void(const char*)> callback) {
  WebsocketEventProtocol::registerStrCallback(BridgeText(type), std::move(callback));
  return 0;
}

void clearCallbacks() { WebsocketEventProtocol::clearCallbacks(); }

void initializeWebsocketQueue() {
  WebsocketEventProtocol::initialize();
  // The id goes to 0 before the old queue is removed, so a reply that loads it from here on does
  // not pick the queue being cleaned up. The exchange also hands the old id to a single caller, so
  // it is cleaned up once.
  const uint8_t previous = ws_queue_id.exchange(0);
  if (previous != 0) WebsocketEventProtocol::cleanupQueue(previous);
  const uint8_t id = WebsocketEventProtocol::setupQueue();
  ws_queue_id.store(id);
  RTC_LOG(LS_INFO) << "initialized with queue id " << static_cast<int>(id);
}

void checkForNetworkChanges(const std::string& interface_name) {
  RTC_LOG(LS_INFO) << "Got Network Change Event " << interface_name;
  if (!Brevanto::pInstance_.load()) return;
  // Posted ahead of the check, so that in posting order the check runs with the new preference
  // already in place.
  PostToMain(MSG_SET_PREFERRED_DEFAULT_NETWORK, std::make_unique<StringMessageData>(interface_name));
  PostToMain(MSG_CHECK_NETWORK_CHANGES);
}

int startContainerAppDaemon(const char* resource_path, const char* persistent_data_path,
                            const char* private_data_path, int port) {
  RTC_LOG(LS_INFO) << "Starting container app daemon on port " << port;
  SetFolder(setResourcePath, resource_path, discoverResourcePath);
  SetFolder(setPersistentDataPath, persistent_data_path, discoverPersistentDataPath);
  SetFolder(setPrivateDataPath, private_data_path, discoverPrivateDataPath);
  rtc::UnixFilesystem* fs = rtc::Filesystem::GetFilesystem();
  // Reads the folders back from the context, so the three SetFolder calls must come first. The
  // added "/" makes Pathname take the whole text as a folder, not its last part as a file name.
  // Mode 0700 leaves access to the owner alone. A failure is logged and the start goes on.
  for (const char* folder : {getPersistentDataPath(), getPrivateDataPath()}) {
    if (!fs->CreateFolder(rtc::Pathname(std::string(folder) + "/"), 0700)) {
      RTC_LOG(LS_ERROR) << "Could not create folder " << folder;
    }
  }
  // Comes last, once the folders are chosen and created, so that logging is set up with them in
  // place.
  setupLogging("container");
  return 0;
}

void stopContainerAppDaemon() {
  RTC_LOG(LS_INFO) << "stopContainerAppDaemon";
  RTC_LOG(LS_INFO) << "ws_server_ is NULL, not able to stop";
  WebsocketEventProtocol::cleanup();
}

void restartContainerAppDaemon() {
  RTC_LOG(LS_INFO) << "restartContainerAppDaemon";
  RTC_LOG(LS_INFO) << "ws_server_ is NULL, not able to Reinit";
}

int SendMessageToExtension(const char* text) {
  std::shared_ptr<const MessageSendFunction> send;
  {
    std::lock_guard<std::mutex> lock(g_bridge_mutex);
    send = g_message_send;
  }
  // The registered sender is tried before t_delivering is looked at, so a "*" callback can still
  // pass a message on through it during a delivery.
  if (send) {
    (*send)(text ? text : "");
    return 0;
  }
  // The flag belongs to the thread, so a delivery under way on another thread does not hold this
  // message back. A refused message also answers 0.
  if (t_delivering) {
    RTC_LOG(LS_ERROR) << "Not delivering a message again from within its own delivery";
    return 0;
  }
  deliverMessageToWSCallbacks(text, false);
  return 0;
}

void registerMessageSendFunction(MessageSendFunction function) {
  // After the swap this holds the replaced function. It outlives the lock below, so the old
  // captures are destroyed with the mutex free.
  std::shared_ptr<const MessageSendFunction> value =
      function ? std::make_shared<const MessageSendFunction>(std::move(function)) : nullptr;
  std::lock_guard<std::mutex> lock(g_bridge_mutex);
  g_message_send.swap(value);
}

void setDaemonStartFunction(DaemonStartFunction start) {
  std::lock_guard<std::mutex> lock(g_bridge_mutex);
  // Null brings back startDaemon, so the slot is never null and runBrevantoShimInPort can call it
  // unchecked.
  g_daemon_start = start ? start : startDaemon;
}

uint16_t networkSharingPort(uint16_t api_port) {
  // Compared before adding, because the sum could wrap in 16 bits: 8080 gives 8190 and 65425 gives
  // 65535, while 65426 would wrap to 0 and gives 65535 instead.
  return api_port > kHighestPort - kSharingPortOffset ? kHighestPort
                                                      : static_cast<uint16_t>(api_port + kSharingPortOffset);
}

}  // namespace brevanto
