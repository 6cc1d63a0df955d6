#include "app/api/websocket_server.h"

#include <libwebsockets.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>

#include "app/api/api_connection_limits.h"
#include "app/api/websocket_event_protocol.h"
#include "app/api/websocket_http_protocol.h"
#include "app/engine/main.h"
#include "app/packetpath/appmonitor.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/time_utils.h"

namespace brevanto {

namespace {

// Largest receive piece of the event protocol: its callback gets message data in pieces
// of at most this size.
constexpr size_t kEventRxBufferSize = 1024;
// At most this many connections parse request headers at the same time; more than the
// handshakes that ApiConnectionLimits lets wait, so that a new client always finds one.
constexpr unsigned short kHeaderParsingSlots = 64;
static_assert(kHeaderParsingSlots > ApiConnectionLimits::kMaxPendingHandshakes);
// Descriptors of the library itself beside the connections (listening socket, wake-up
// pipe), with room to spare.
constexpr size_t kLibraryDescriptors = 16;
// lws_service blocks until socket activity or lws_cancel_service.
constexpr int kServiceWaitForeverMs = INT_MAX;
// lws_service with a negative timeout makes one pass without waiting.
constexpr int kServiceNoWaitMs = -1;
// Pacing of a server that never services its context (port -1).
constexpr int kIdleLoopWaitMs = 1000;
constexpr int kNoPort = -1;

struct lws_protocols protocols[] = {
    {"http-only", WebsocketHTTPProtocol::callback, 0, 0, 0, nullptr, 0},
    {"event-protocol", WebsocketEventProtocol::callback, sizeof(void*), kEventRxBufferSize, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

const struct lws_protocols* EventProtocolEntry() { return &protocols[1]; }

// The library's line for an accept that failed, followed by the error number.
constexpr char kAcceptFailedLine[] = "accept: errno ";

// Set when an accept failed for want of resources; the service loop then backs off.
std::atomic<bool> accept_starved{false};
// Reports of such failures: when the last was logged (engine clock, 0: never) and how many
// came since.
std::mutex accept_report_mutex;
int64_t accept_reported_ms = 0;     // guarded by accept_report_mutex
size_t accept_failures_unreported = 0;  // guarded by accept_report_mutex

// The descriptors the process has open now.
uint64_t OpenDescriptors() {
  std::error_code error;
  uint64_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  // Less the one that lists them.
  return count > 0 ? count - 1 : 0;
}

// The process's soft open-file limit, in descriptors.
uint64_t OpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return ApiConnectionLimits::kMaxConnections * ApiConnectionLimits::kDescriptorShareDivisor;
  }
  return limit.rlim_cur;
}

// libwebsockets 4.1 leaks a little memory each time it fails to create a context, and a
// busy port is retried ten times; so a listening address that cannot be bound is found
// out before the library tries it.
bool ListenAddressIsFree(const std::string& address, int port, std::string* error) {
  rtc::PhysicalSocketServer sockets;
  std::unique_ptr<rtc::Socket> probe(sockets.CreateSocket(AF_INET, SOCK_STREAM));
  if (!probe) return true;  // the library reports what is wrong
  probe->SetOption(rtc::Socket::OPT_REUSEADDR, 1);
  if (probe->Bind(rtc::SocketAddress(address, port)) == 0) return true;
  *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(probe->GetError());
  RTC_LOG(LS_WARNING) << "Local API " << *error;
  return false;
}

}  // namespace

WebsocketServer::WebsocketServer(const std::string& listen_address, int port, const std::string& resource_path,
                                 const std::string& socket_path, bool notify_watchdog)
    : listen_address_(listen_address),
      port_(port),
      resource_path_(resource_path),
      socket_path_(socket_path),
      notify_watchdog_(notify_watchdog) {
  installLwsLogHook();
  rtc::CritScope lock(&crit_);
  WebsocketHTTPProtocol::setResourcePath(resource_path_);
  WebsocketEventProtocol::setProtocol(EventProtocolEntry());
}

WebsocketServer::~WebsocketServer() {
  bool started;
  {
    rtc::CritScope lock(&crit_);
    started = thread_ != nullptr;
  }
  if (started) {
    Stop();
    RTC_LOG(LS_INFO) << "~WebsocketServer: Waiting for websocket thread to stop";
    // Joined without the lock, which the service loop takes until it ends.
    thread_->Stop();
    rtc::CritScope lock(&crit_);
    thread_.reset();
  }
  WebsocketHTTPProtocol::cleanupResourceScanner();
}

void WebsocketServer::SetListenOutcome(ListenOutcome outcome) { listen_outcome_ = std::move(outcome); }

bool WebsocketServer::FilterLibraryLog(const std::string& line) {
  if (line.rfind(kAcceptFailedLine, 0) != 0) return true;
  const int error = std::atoi(line.c_str() + sizeof(kAcceptFailedLine) - 1);
  if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) return true;
  accept_starved.store(true);
  const int64_t now = rtc::TimeMillis();
  std::lock_guard<std::mutex> lock(accept_report_mutex);
  ++accept_failures_unreported;
  if (accept_reported_ms != 0 && now - accept_reported_ms < ApiConnectionLimits::kRefusalLogIntervalMs) return false;
  RTC_LOG(LS_WARNING) << "Local API cannot accept connections: " << std::strerror(error) << "; "
                      << accept_failures_unreported << " failed since the last report, retrying every "
                      << kAcceptBackoffMs << " ms";
  accept_reported_ms = now;
  accept_failures_unreported = 0;
  return false;
}

void WebsocketServer::Start() {
  rtc::CritScope lock(&crit_);
  stop_ = false;
  reinit_ = false;
  thread_ = rtc::Thread::Create();
  thread_->SetName("ws-srv", this);
  thread_->Start();
  thread_->PostTask([this] {
    RTC_LOG(LS_INFO) << "WebsocketServer thread running!";
    run();
    RTC_LOG(LS_INFO) << "WebsocketServer thread exiting.";
  });
}

void WebsocketServer::Stop() {
  {
    rtc::CritScope lock(&crit_);
    stop_ = true;
  }
  CancelService();
}

rtc::Thread* WebsocketServer::WebsockThread() const {
  rtc::CritScope lock(&crit_);
  return thread_.get();
}

void WebsocketServer::CancelService() {
  {
    rtc::CritScope lock(&crit_);
    if (context_) lws_cancel_service(context_);
  }
  WakeServiceThread();
  WebsocketEventProtocol::resetWakeFlags();
}

void WebsocketServer::Reinit() {
  {
    rtc::CritScope lock(&crit_);
    reinit_ = true;
    if (context_) lws_cancel_service(context_);
  }
  WakeServiceThread();
}

void WebsocketServer::setApiProtection(bool enabled) {
  {
    rtc::CritScope lock(&crit_);
    if (enabled == api_protection_) return;
    api_protection_ = enabled;
  }
  RTC_LOG(LS_INFO) << "Setting API protection to " << (enabled ? "enabled" : "disabled");
  WebsocketHTTPProtocol::setApiProtection(enabled);
  WebsocketEventProtocol::setApiProtection(enabled);
}

int WebsocketServer::BoundPort() const {
  rtc::CritScope lock(&crit_);
  if (!context_) return kNoPort;
  struct lws_vhost* vhost = lws_get_vhost_by_name(context_, "default");
  return vhost ? lws_get_vhost_listen_port(vhost) : kNoPort;
}

bool WebsocketServer::StopRequested() const {
  rtc::CritScope lock(&crit_);
  return stop_;
}

bool WebsocketServer::ReinitRequested() const {
  rtc::CritScope lock(&crit_);
  return reinit_;
}

void WebsocketServer::run() {
  failure_count_ = 0;
  RTC_LOG(LS_INFO) << "Using resource path " << resource_path_;
  AttemptToCreateContext();
  int result = 0;

  while (!StopRequested()) {
    struct lws_context* context;
    {
      rtc::CritScope lock(&crit_);
      context = context_;
    }
    if (context) {
      if (WebsocketEventProtocol::takeWriteRequest()) {
        lws_callback_on_writable_all_protocol(context, EventProtocolEntry());
      }
      if (port_ != kNoPort) {
        result = lws_service(context, kServiceWaitForeverMs);
        // A connection that cannot be accepted stays readable on the listening socket: the
        // next try waits, as connections and the engine free what was missing.
        if (accept_starved.exchange(false)) WaitOnServiceThreadUntil(rtc::TimeMillis() + kAcceptBackoffMs);
      } else if (rtc::Thread* thread = rtc::Thread::Current()) {
        thread->socketserver()->Wait(kIdleLoopWaitMs, false);
      }
      WebsocketEventProtocol::markPassDone();
      if (result < 0) RTC_LOG(LS_ERROR) << "Error from lws_service " << result;
    } else {
      RTC_LOG(LS_ERROR) << "context is null while running websocket server";
      rtc::CritScope lock(&crit_);
      reinit_ = true;
    }

    if (ReinitRequested()) {
      // Flush what waits before the connections go.
      if (WebsocketEventProtocol::takeWriteRequest() && context && port_ != kNoPort) {
        lws_callback_on_writable_all_protocol(context, EventProtocolEntry());
        lws_service(context, kServiceNoWaitMs);
      }
      AttemptToCreateContext();
      WebsocketEventProtocol::markPassDone();
      rtc::CritScope lock(&crit_);
      if (context_) {
        reinit_ = false;
        result = 0;
      }
    }
    if (result < 0) break;
  }

  {
    rtc::CritScope lock(&crit_);
    WebsocketEventProtocol::clearCallbacks();
    WebsocketEventProtocol::setContext(nullptr);
    if (context_) lws_context_destroy(context_);
    context_ = nullptr;
  }
  RTC_LOG(LS_INFO) << "Websocket server exited cleanly";

  AppMonitor* monitor = AppMonitor::pInstance_;
  if (notify_watchdog_ && monitor) monitor->SignalWSExited();
}

void WebsocketServer::AttemptToCreateContext() {
  {
    rtc::CritScope lock(&crit_);
    WebsocketEventProtocol::setContext(nullptr);
    if (context_) {
      RTC_LOG(LS_INFO) << "Destroying existing lws context";
      lws_context_destroy(context_);
      context_ = nullptr;
    }
  }

  if (CreateContext() == 0) {
    failure_count_ = 0;
    if (ListenOutcome told = std::exchange(listen_outcome_, nullptr)) told(true, std::string());
    return;
  }
  if (failure_count_++ >= kMaxContextFailures - 1) {
    {
      rtc::CritScope lock(&crit_);
      stop_ = true;
    }
    RTC_LOG(LS_ERROR) << "Failed to create context, could not obtain socket on port " << port_ << ", exiting...";
    if (ListenOutcome told = std::exchange(listen_outcome_, nullptr)) {
      told(false, bind_error_.empty() ? "cannot listen on port " + std::to_string(port_) : bind_error_);
    }
    return;
  }
  const int64_t retry_at = rtc::TimeMillis() + kContextRetryDelayMs;
  RTC_LOG(LS_INFO) << "Retrying websocket context creation in " << kContextRetryDelayMs << " ms";
  WaitOnServiceThreadUntil(retry_at);
}

int WebsocketServer::CreateContext() {
  const char* socket_path = socket_path_.empty() ? nullptr : socket_path_.c_str();
  RTC_LOG(LS_INFO) << "Creating websocket context on port " << port_ << " with sock path "
                   << (socket_path ? socket_path : "null");

  struct lws_context_creation_info info;
  std::memset(&info, 0, sizeof(info));
  info.port = socket_path ? CONTEXT_PORT_NO_LISTEN : port_;
  // The listening socket is bound to the loopback address only; IPv6 is off so that the
  // library does not listen on a dual-stack wildcard socket instead.
  info.iface = listen_address_.c_str();
  info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
  info.protocols = protocols;
  info.gid = -1;
  info.uid = -1;
  info.max_http_header_pool = kHeaderParsingSlots;
  info.timeout_secs_ah_idle = WebsocketHTTPProtocol::kHandshakeTimeoutSecs;
  const size_t max_connections = ApiConnectionLimits::ConnectionLimitFor(OpenFileLimit(), OpenDescriptors());
  // The library sizes its tables by this rather than by the whole open-file limit.
  info.fd_limit_per_thread = static_cast<unsigned int>(max_connections + kLibraryDescriptors);

  rtc::CritScope lock(&crit_);
  bind_error_.clear();
  if (!socket_path && !ListenAddressIsFree(listen_address_, port_, &bind_error_)) {
    lwsl_err("libwebsocket init failed\n");
    return -1;
  }
  // Set before the context exists: it accepts connections as soon as it does.
  WebsocketHTTPProtocol::setConnectionLimit(max_connections);
  context_ = lws_create_context(&info);
  if (!context_) {
    lwsl_err("libwebsocket init failed\n");
    return -1;
  }
  WebsocketEventProtocol::setContext(context_);
  RTC_LOG(LS_INFO) << "Local API accepts up to " << max_connections << " connections";
  return 0;
}

void WebsocketServer::WaitOnServiceThreadUntil(int64_t until) {
  rtc::Thread* thread = rtc::Thread::Current();
  if (!thread) return;
  // Stop ends the wait early; the fake clock of the tests wakes it when it moves.
  while (!StopRequested()) {
    const int64_t left = until - rtc::TimeMillis();
    if (left <= 0) break;
    thread->socketserver()->Wait(static_cast<int>(left), false);
  }
}

void WebsocketServer::WakeServiceThread() {
  rtc::CritScope lock(&crit_);
  if (thread_) thread_->socketserver()->WakeUp();
}

}  // namespace brevanto
