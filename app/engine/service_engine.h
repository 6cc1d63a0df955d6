#ifndef APP_ENGINE_SERVICE_ENGINE_H_
#define APP_ENGINE_SERVICE_ENGINE_H_

// The narrow door through which the service client and its neighbours reach the engine:
// posting to the engine thread "main", secure storage, request enrichment, the remote
// configuration and the few engine values that requests carry. The engine implements it;
// tests hand the client a recording stand-in instead.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtc_base/location.h"
#include "urlfetcher/request_helper.h"

namespace rtc {
class MessageData;
class MessageHandler;
}  // namespace rtc

namespace brevanto {

class ISecureStorageProvider;
class RemoteConfig;

// How far a statistics upload reaches into the engine's queues, counted from the first entry
// the engine ever queued: confirming an upload removes only what it carried, so statistics
// queued while it was on its way stay for the next one.
struct StatisticsMarks {
  uint64_t network_end = 0;
  uint64_t tunnel_end = 0;
};

struct UnreportedStatistics {
  Json::Value network;
  Json::Value tunnel;
  StatisticsMarks marks;
};

class ServiceEngine {
 public:
  virtual ~ServiceEngine() = default;

  // Posts message `id` with `data` to "main" for `handler`, the engine itself when null; a
  // delay above 0 makes it a timer. Callable from any thread. When the engine's thread is
  // gone the record is released and nothing is posted.
  virtual void PostToMainThread(const webrtc::Location& posted_from, rtc::MessageHandler* handler, uint32_t id,
                                std::unique_ptr<rtc::MessageData> data, int32_t delay_ms) = 0;
  // Removes pending messages of `handler` (null: the engine) with `id` from "main".
  virtual void ClearFromMainThread(rtc::MessageHandler* handler, uint32_t id) = 0;

  virtual ISecureStorageProvider* secureStorage() = 0;
  // What every JSON body of a service request passes through; null sends bodies unchanged.
  virtual RequestDataEnricher* requestDataEnricher() = 0;
  virtual RemoteConfig* remote_config() = 0;

  // The directory gateway URI and the directory override host or URL; empty when none.
  virtual std::string GetDirectoryGatewayUri() = 0;
  virtual std::string GetDirectoryOverrideUrl() = 0;
  // The device UUID; empty while unknown.
  virtual std::string getUuid() = 0;
  // The secure-storage record name of the OAuth refresh token.
  virtual std::string GetOauthRefreshTokenKey() = 0;
  // Keeps a new token pair and hands the token to the service client; false when it could
  // not be kept (the previous pair stays then).
  virtual bool updateOauthToken(const std::string& token, const std::string& refresh_token) = 0;

  // What a private server is asked to forward: "port/protocol" texts (optionally preceded by
  // "address:") and "address/prefix" texts.
  virtual Json::Value getRequestedForwardPorts() = 0;
  virtual Json::Value getRequestedDownstreamSubnets() = 0;
  // Whether traffic rules go through the residential proxy, and their ports as one text.
  virtual bool getUseResidentialProxies() = 0;
  virtual std::string getRequestedResidentialProxyPorts() = 0;
  // The referrer record {"source", "medium", "term", "content", "campaign", ...}; null when
  // the engine has none.
  virtual Json::Value getReferrerJson() { return Json::Value(); }
  // The network and tunnel statistics not reported yet (null when none), with the marks that
  // confirm just these once the service took them, and the key that enciphers them for the
  // service.
  virtual UnreportedStatistics getUlpUnreportedStats() { return {}; }
  virtual std::string getReportingKey() { return std::string(); }
};

// The networks over which service requests may go. The adapter manager supplies them; tests
// hand in a fixed list.
class RequestNetworkSource {
 public:
  virtual ~RequestNetworkSource() = default;
  // Appends the usable networks; leaves `networks` untouched when there is none.
  virtual void GetRequestNetworks(std::vector<RequestHelper::InterfaceEntry>& networks, bool allow_ipv6) = 0;
};

}  // namespace brevanto

#endif  // APP_ENGINE_SERVICE_ENGINE_H_
