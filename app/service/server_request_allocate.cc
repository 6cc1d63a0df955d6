// Server allocation: the chosen server's own API hands out a session with the addresses the
// tunnel connects to.

#include <cstdlib>

#include "app/engine/service_engine.h"
#include "app/service/server_request.h"
#include "app/service/server_request_records.h"
#include "base/jsonutil.h"
#include "base/timefunc.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"
#include "rtc_base/socket_address.h"

namespace brevanto {
namespace {

constexpr char kAllocateCreatePath[] = "/api/create";
constexpr char kAllocateTag[] = "Allocate Request";
constexpr char kTimeFormat[] = "%Y/%m/%d %H:%M:%S";
constexpr int kAllocateTimeoutSeconds = 20;
constexpr int kTokenRepeatDelayMs = 3100;
// IPv6 candidates always use this port, WebSocket candidates 443.
constexpr int kIpv6TunnelPort = 9331;
constexpr int kWebSocketPort = 443;

constexpr char kBadComms[] = "{{SERVERREQ.BADCOMMS}}";
constexpr char kBadValue[] = "{{SERVERREQ.BADVALUE}}";

const Json::Value& Member(const Json::Value& object, const char* key) {
  static const Json::Value kNull;
  return object.isObject() ? object[key] : kNull;
}

// The "HostPort" of the first mapping of `key` in the answer's "ports"; 0 when missing.
int HostPort(const Json::Value& answer, const char* key) {
  const Json::Value& mappings = Member(Member(answer, "ports"), key);
  if (!mappings.isArray() || mappings.empty()) return 0;
  const Json::Value& port = Member(mappings[0], "HostPort");
  return port.isString() ? std::atoi(port.asString().c_str()) : 0;
}

// The address of a text that holds a literal of `family`; false for anything else.
bool AddressOf(const Json::Value& value, int family, rtc::IPAddress* address) {
  return value.isString() && rtc::IPFromString(value.asString(), address) && address->family() == family;
}

void LogTime(const char* what) {
  const std::string now = GetTimeFormattedString(kTimeFormat, false);
  if (now.empty()) {
    RTC_LOG(LS_INFO) << what;
  } else {
    RTC_LOG(LS_INFO) << what << " at " << now;
  }
}

}  // namespace

void ServerRequest::AllocateServer(const Json::Value& server) {
  ServerDescriptor descriptor;
  ServerDescriptor::parse(server, &descriptor);
  if (allocation_running_.load()) {
    RTC_LOG(LS_INFO) << "Allocate server request in progress, ignoring new request";
    return;
  }
  const Json::Value& long_name = Member(server, "longName");
  RTC_LOG(LS_INFO) << "Request to allocate server on " << (long_name.isString() ? long_name.asString() : "");

  bool have_directory = false;
  {
    rtc::CritScope lock(&state_lock_);
    have_directory = directory_cache_ && !directory_cache_->empty();
  }
  ServerAllocationError error;
  error.server = descriptor;
  if (!have_directory) {
    RTC_LOG(LS_WARNING) << "Directory list is empty, not able to allocate server";
    error.error = DIRECTORY_ERROR;
    SignalServerAllocationError(error);
    return;
  }
  std::vector<RequestHelper::InterfaceEntry> networks;
  if (!GetRequestNetworks(networks, true) || networks.empty()) {
    error.error = NETWORK_ERROR;
    error.message = kBadComms;
    SignalServerAllocationError(error);
    return;
  }
  if (stopping_.load() || !request_thread_) return;
  PostToThread(request_thread_.get(), SR_ALLOCATE_REQUEST, new AllocateRequest(server, networks, false), 0);
  SignalServerRequestActive();
}

void ServerRequest::RunAllocateRequest(AllocateRequest* request) {
  Json::Value server;
  {
    rtc::CritScope lock(&state_lock_);
    last_server_ = request->server;
    server = last_server_;
  }
  const bool is_private = isServerPrivate(server);
  const std::string tag = getVersionTag(is_private);
  RTC_LOG(LS_INFO) << "Allocating server with tag " << tag;

  LoginErrorType code = OK_NO_ERROR;
  std::string message;
  ReqestErrorBehaviorFlags flags;
  if (!PreemptiveTokenRefresh(request, code, message, flags)) {
    PostResult(SR_LOGIN_ERROR, std::make_unique<LoginConnectErrorMsgData>(code, message, 0, 0, flags));
    return;
  }

  ServiceEngine* engine = engine_.load();
  Json::Value ports(Json::arrayValue);
  Json::Value subnets(Json::arrayValue);
  if (engine && is_private) {
    const Json::Value requested_ports = engine->getRequestedForwardPorts();
    if (requested_ports.isArray()) ports = requested_ports;
    const Json::Value requested_subnets = engine->getRequestedDownstreamSubnets();
    if (requested_subnets.isArray()) subnets = requested_subnets;
  }

  allocation_running_.store(true);
  PostResult(SR_RAISE_SERVER_ALLOCATING, nullptr);

  RequestHelper* helper = CreateRequestHelper();
  Json::Value body(Json::objectValue);
  {
    rtc::CritScope lock(&state_lock_);
    if (oauth_token_.empty()) {
      body["username"] = username_;
      if (!password_.empty()) body["password"] = password_;
    }
  }
  body["ver"] = tag;
  body["ports"] = ports;
  body["subnets"] = subnets;
  body["dynip"] = true;
  if (engine) {
    const bool residential = engine->getUseResidentialProxies();
    body["useSocks5"] = residential;
    if (residential) body["socks5Rules"] = engine->getRequestedResidentialProxyPorts();
  }
  ConfigureSSRequest(helper, server, kAllocateCreatePath, kAllocateTag, &body, request, POST, std::string(), SERVICE_AUTH,
                     false);
  helper->setTimeout(kAllocateTimeoutSeconds);
  helper->setInterfaces(request->interfaces, true);
  LogTime("Allocate starting");
  helper->setExpectedHttpCodes({401, 402, 403, 409, 410, 500});
  helper->SignalUrlAttemptDone.connect(this, &ServerRequest::ipShuffleCallback);
  helper->exec();
  LogTime("Allocate ended");
  if (stopping_.load()) {
    RTC_LOG(LS_INFO) << "Allocation ended while stopping";
    ReleaseRequestHelper(helper);
    return;
  }

  Json::Value answer;
  std::string parse_error;
  const bool parsed =
      ParseJsonBounded(helper->getResultBody(), JsonParseLimits(), &answer, &parse_error) == JsonParseResult::kOk &&
      answer.isObject();
  if (parsed && answer.isMember("brevantoData")) {
    PostResult(SR_BREVANTO_OBJECT, std::make_unique<UserAccountingMsgData>(answer["brevantoData"], false));
  }

  const int64_t status = helper->getHttpStatus();
  if (status == 200) {
    if (!parsed) {
      // The answer carries the session token, so only its size is logged.
      RTC_LOG(LS_ERROR) << "Failed to parse JSON " << (parse_error.empty() ? "(not an object)" : parse_error)
                        << ". JSON was : " << helper->getResultBody().size() << " bytes";
      PostResult(SR_ALLOCATION_ERROR, std::make_unique<LoginConnectErrorMsgData>(SERVER_ERROR, kBadValue, helper,
                                                                                 ReqestErrorBehaviorFlags()));
    } else {
      HandleAllocationAnswer(helper, answer, parsed);
    }
  } else {
    HandleAllocationFailure(request, helper, answer, parsed);
  }
  ReleaseRequestHelper(helper);
}

void ServerRequest::HandleAllocationAnswer(RequestHelper* helper, const Json::Value& answer, bool) {
  const int udp_port = HostPort(answer, "9331/udp");
  const int tcp_port = Member(answer["ports"], "9331/tcp").isNull() ? 0 : HostPort(answer, "9331/tcp");
  const Json::Value& host = answer["host"];
  const bool have_host = host.isString();
  auto data = std::make_unique<ServerConnectData>();

  const Json::Value& ipv4 = answer["ipAddress"];
  if (ipv4.isNull()) {
    RTC_LOG(LS_INFO) << "No IPv4 addresses returned";
  } else if (ipv4.isArray()) {
    for (const Json::Value& element : ipv4) {
      // A text that is no IPv4 address gives no candidate at all: one without an address
      // could not be connected, yet would count as a usable allocation.
      rtc::IPAddress address;
      if (!AddressOf(element, AF_INET, &address) || rtc::IPIsAny(address) || udp_port < 1) {
        RTC_LOG(LS_WARNING) << "Got bad ipv4 allocation data from server, ignoring";
      } else {
        const rtc::SocketAddress udp(address, udp_port);
        RTC_LOG(LS_INFO) << "Got udp candidate from server: " << udp.ToString();
        data->udp_candidates.push_back(udp);
      }
      if (address.family() != AF_INET || rtc::IPIsAny(address)) continue;
      if (tcp_port > 0) {
        const rtc::SocketAddress tcp(address, tcp_port);
        RTC_LOG(LS_INFO) << "Got tcp candidate from server: " << tcp.ToString();
        data->tcp_candidates.push_back(tcp);
      }
      if (have_host) {
        rtc::SocketAddress ws(host.asString(), kWebSocketPort);
        ws.SetResolvedIP(address);
        RTC_LOG(LS_INFO) << "Got ws candidate from server: " << ws.ToString();
        data->https_candidates.push_back(ws);
      }
    }
  }

  if (answer.isMember("tun_ipv4")) {
    rtc::IPAddress address;
    if (AddressOf(answer["tun_ipv4"], AF_INET, &address)) data->tunnel_ipv4 = address;
    if (answer.isMember("tun_ipv4_gw") && AddressOf(answer["tun_ipv4_gw"], AF_INET, &address)) {
      data->tunnel_ipv4_gateway = address;
    }
    if (answer.isMember("tun_ipv4_mask") && AddressOf(answer["tun_ipv4_mask"], AF_INET, &address)) {
      data->tunnel_ipv4_mask = address;
    }
  }

  const Json::Value& ipv6 = answer["GlobalIPv6Address"];
  if (ipv6.isNull()) {
    RTC_LOG(LS_INFO) << "No IPv6 addresses returned";
  } else {
    rtc::IPAddress global;
    const bool usable = AddressOf(ipv6, AF_INET6, &global) && !rtc::IPIsAny(global);
    if (usable && have_host) {
      rtc::SocketAddress ws(host.asString(), kWebSocketPort);
      ws.SetResolvedIP(global);
      RTC_LOG(LS_INFO) << "Got candidate from server: " << ws.ToString();
      data->https_candidates_v6.push_back(ws);
    }
    if (!usable) {
      RTC_LOG(LS_WARNING) << "Got bad ipv6 allocation data from server, ignoring "
                          << (ipv6.isString() ? ipv6.asString() : std::string());
    } else {
      const rtc::SocketAddress udp(global, kIpv6TunnelPort);
      RTC_LOG(LS_INFO) << "Got candidate from server: " << udp.ToString();
      data->udp_candidates_v6.push_back(udp);
      if (tcp_port > 0) data->tcp_candidates_v6.push_back(udp);
      in6_addr bytes = global.ipv6_address();
      bytes.s6_addr[9] = 0x01;
      data->tunnel_ipv6 = rtc::IPAddress(bytes);
      RTC_LOG(LS_INFO) << "Get tun ipv6 " << data->tunnel_ipv6.ToString() << " from global " << ipv6.asString();
    }
  }

  if (data->udp_candidates.empty() && data->udp_candidates_v6.empty()) {
    RTC_LOG(LS_WARNING) << "no valid addresses from server, ignoring";
    PostResult(SR_ALLOCATION_ERROR,
               std::make_unique<LoginConnectErrorMsgData>(SERVER_ERROR, "{{SERVERREQ.ALLOCATE.NOADDR}}", helper,
                                                          ReqestErrorBehaviorFlags()));
    return;
  }
  const Json::Value& token = answer["token"];
  data->token = token.isString() ? token.asString() : std::string();
  PostResult(SR_SERVER_ALLOCATED, std::make_unique<ServerConnectDataMsg>(data.release()));
}

void ServerRequest::HandleAllocationFailure(AllocateRequest* request, RequestHelper* helper, const Json::Value& answer,
                                            bool parsed) {
  const int64_t status = helper->getHttpStatus();
  ReqestErrorBehaviorFlags flags;
  std::string message;
  LoginErrorType code = NETWORK_ERROR;
  if (status < 1) {
    message = kBadComms;
    requestErrorPrint("allocate", helper, message);
    PostResult(SR_ALLOCATION_ERROR, std::make_unique<LoginConnectErrorMsgData>(NETWORK_ERROR, message, helper, flags));
    return;
  }
  if (status >= 500 && status <= 599) {
    message = retreiveErrorMessage(answer, kBadValue);
    code = SERVER_ERROR;
  } else if (status >= 400 && status <= 499) {
    message = retreiveErrorMessage(answer, kBadValue);
    code = ACCOUNT_ERROR;
    flags.noFallback = true;
    bool refresh = false;
    switch (status) {
      case 401:
        code = CREDENTIAL_ERROR;
        flags.triggerLogout = true;
        flags.extraRetryDelay = true;
        refresh = true;
        break;
      case 402:
        flags.extraRetryDelay = true;
        break;
      case 403:
        flags.noFallback = false;
        flags.extraRetryDelay = true;
        break;
      case 409:
        flags.noFallback = false;
        break;
      case 410:
        code = TOKEN_EXPIRED_ERROR;
        flags.triggerLogout = true;
        flags.extraRetryDelay = true;
        message = "{{SERVERREQ.EXPIREDTOKEN}}";
        refresh = true;
        break;
      case 429:
        code = RATELIMITED_ERROR;
        flags.noFallback = false;
        flags.extraRetryDelay = true;
        message = "{{SERVERREQ.RATELIMIT}}";
        break;
      default:
        break;
    }
    if (refresh && !request->option && RunRefreshOAuthTokenRequest(request, code, message, flags)) {
      UnregisterRequestHelper(helper);
      PostToThread(rtc::Thread::Current(), SR_ALLOCATE_REQUEST,
                   new AllocateRequest(request->server, request->interfaces, true), kTokenRepeatDelayMs);
      RTC_LOG(LS_INFO) << "Token refreshed, repeating the allocation in " << kTokenRepeatDelayMs << " ms";
      return;
    }
  } else {
    message = retreiveErrorMessage(answer, "{{SERVERREQ.UNKNOWNCODE}}");
  }
  requestErrorPrint("allocate", helper, message);
  if (parsed) parseServerErrorBehaviorHints(answer, flags, code);
  PostResult(SR_ALLOCATION_ERROR, std::make_unique<LoginConnectErrorMsgData>(code, message, helper, flags));
}

}  // namespace brevanto
