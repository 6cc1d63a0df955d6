// The server tests of automatic server selection: parallel HTTPS requests to every candidate's
// "/api/metric" over every request network and public address, on the calling thread's
// libcurl multi handle.

#include <curl/curl.h>
#include <json/reader.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app/connect/auto_connect.h"
#include "base/process_paths.h"
#include "net/socketutil.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "urlfetcher/shareable_curl_multi.h"
#include "urlfetcher/url_fetcher.h"

namespace brevanto {

namespace {

constexpr double kNoTestResult = 99999.0;
constexpr size_t kBatchSize = 5;
constexpr long kRequestTimeoutS = 20;
constexpr int64_t kEndAfterCompletionMs = 3000;
constexpr int64_t kEndWithoutAnswerMs = 5000;
constexpr const char kCaBundleName[] = "cacert.pem";

uint16_t SampleLimit(AutoConnect::TestType type) { return type == AutoConnect::TEST_LATENCY ? 5 : 1; }

const char* TypeName(AutoConnect::TestType type) {
  switch (type) {
    case AutoConnect::TEST_LATENCY:
      return "latency";
    case AutoConnect::TEST_METRIC:
      return "metric";
  }
  return "unknown";
}

std::string ServerText(const Json::Value& server, const Json::StaticString& key) {
  const Json::Value& value = server[key];
  return value.isConvertibleTo(Json::stringValue) ? value.asString() : std::string();
}

// The address text of "publicIP" at `index`; empty when there is none.
std::string PublicIp(const Json::Value& server, int index) {
  const Json::Value& list = server[AutoConnect::Keys::PUBLICIP];
  if (!list.isArray() || index < 0 || static_cast<Json::ArrayIndex>(index) >= list.size()) return std::string();
  const Json::Value& entry = list[static_cast<Json::ArrayIndex>(index)];
  return entry.isString() ? entry.asString() : std::string();
}

bool IsIpv6Text(const std::string& text) { return text.find(':') != std::string::npos; }

bool FileExists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace

void ac_init_timedstring(ac_timedstring* timing) {
  if (timing == nullptr) return;
  timing->done = false;
  timing->size = 0;
  timing->lastWriteMs = 0;
  timing->startMs = 0;
  char* data = static_cast<char*>(std::realloc(timing->data, 1));
  if (data != nullptr) {
    timing->data = data;
    timing->data[0] = '\0';
  }
}

size_t ac_write_callback(char* data, size_t size, size_t count, void* target) {
  auto* timing = static_cast<ac_timedstring*>(target);
  if (timing == nullptr || size == 0) return 0;
  const size_t n = size * count;
  timing->lastWriteMs = rtc::TimeMillis();
  if (timing->done) return n;
  char* grown = static_cast<char*>(std::realloc(timing->data, timing->size + n + 1));
  if (grown == nullptr) return 0;
  std::memcpy(grown + timing->size, data, n);
  timing->size += n;
  grown[timing->size] = '\0';
  timing->data = grown;
  return n;
}

// The libcurl hooks that reach into the selection's flags.
struct AutoConnectCurlHooks {
  static int cancelable_progress_callback(void* client, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<AutoConnect*>(client);
    std::lock_guard<std::recursive_mutex> lock(self->lock_);
    if (self->cancelled_) return 1;
    return self->shortCircuited_ ? 1 : 0;
  }

  // Marks the socket as the engine's own traffic and binds it to the test's network; a
  // socket that cannot be bound still goes out over the default route.
  static curl_socket_t ios_opensocket_callback(void* client, curlsocktype, curl_sockaddr* address) {
    const char* name = static_cast<const char*>(client);
    if (name == nullptr || address == nullptr) return CURL_SOCKET_BAD;
    const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
      RTC_LOG(LS_ERROR) << "SERVERTEST: Failed to create socket for interface " << name;
      return CURL_SOCKET_BAD;
    }
    ApplyEngineSocketMark(fd);
    if (name[0] != '\0') {
      if (BindSocketToNetwork(fd, name, address->family)) {
        RTC_LOG(LS_VERBOSE) << "SERVERTEST: Bound socket to interface " << name;
      } else {
        RTC_LOG(LS_ERROR) << "SERVERTEST: Failed to bind socket to interface " << name;
      }
    }
    return fd;
  }
};

struct AutoConnect::testDataContainer {
  ~testDataContainer() {
    if (timing != nullptr) {
      std::free(timing->data);
      std::free(timing);
    }
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (resolveList != nullptr) curl_slist_free_all(resolveList);
    if (connectTo != nullptr) curl_slist_free_all(connectTo);
    if (share != nullptr) {
      const CURLSHcode code = curl_share_cleanup(share);
      if (code != CURLSHE_OK) RTC_LOG(LS_ERROR) << "error cleaning up share handle: " << code;
    }
  }

  CURL* easy = nullptr;
  ac_timedstring* timing = nullptr;
  uint64_t totalMs = 0;
  uint16_t samples = 0;
  uint16_t attempts = 0;
  bool lastSucceeded = false;
  // The handle is in the multi handle.
  bool inMulti = false;
  std::string name;
  curl_slist* resolveList = nullptr;
  curl_slist* connectTo = nullptr;
  CURLSH* share = nullptr;
  Json::Value* server = nullptr;
  std::string publicIp;
  int ipIndex = 0;
  // The open-socket hook's name; outlives the handle.
  std::string interfaceName;
};

void* AutoConnect::getTesterCurlObject(testDataContainer* container, const Json::Value& server, int ip_index,
                                       const RequestHelper::InterfaceEntry* network) {
  const std::string address = PublicIp(server, ip_index);
  const bool valid_index = !address.empty();
  if (network != nullptr && valid_index) {
    rtc::IPAddress local;
    rtc::IPAddress remote;
    const bool local_ok = rtc::IPFromString(network->address, &local);
    const bool remote_ok = rtc::IPFromString(address, &remote);
    if (local_ok && remote_ok && local.family() != remote.family()) return nullptr;
  }
  const bool self_hosted = isSelfHostedServer(server);
  std::string host = ServerText(server, Keys::HOSTNAME);
  if (self_hosted && valid_index) host = IsIpv6Text(address) ? "[" + address + "]" : address;
  const Json::Value& port_value = server[Keys::API_PORT];
  const long port = port_value.isInt() ? port_value.asInt() : 443;
  const std::string url = "https://" + host + ":" + std::to_string(port) + "/api/metric";

  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kRequestTimeoutS);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, kRequestTimeoutS);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, getUserAgent());
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &AutoConnectCurlHooks::cancelable_progress_callback);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  if (self_hosted && URLFetcher::allowUnverifiedSelfHostedServers()) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    const std::string resources = getResourcePath();
    const std::string bundle = resources + "/" + kCaBundleName;
    if (!resources.empty() && FileExists(bundle)) curl_easy_setopt(easy, CURLOPT_CAINFO, bundle.c_str());
  }
  // Every socket carries the engine's mark; with a network it is also bound to it.
  container->interfaceName = network != nullptr ? network->name : std::string();
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &AutoConnectCurlHooks::ios_opensocket_callback);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, const_cast<char*>(container->interfaceName.c_str()));
  // libcurl hands a kept connection to any transfer for the same host and port; naming the
  // interface and the address keeps each test on connections of its own network and address.
  if (network != nullptr && !network->name.empty() && !network->address.empty()) {
    curl_easy_setopt(easy, CURLOPT_INTERFACE, (std::string("if!") + network->name).c_str());
  }
  if (valid_index) {
    const std::string pinned = IsIpv6Text(address) ? "[" + address + "]" : address;
    const std::string target = host + ":" + std::to_string(port) + ":" + pinned + ":" + std::to_string(port);
    container->connectTo = curl_slist_append(nullptr, target.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, container->connectTo);
  }
  if (!self_hosted && valid_index) {
    container->share = curl_share_init();
    if (container->share != nullptr) {
      curl_share_setopt(container->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_easy_setopt(easy, CURLOPT_SHARE, container->share);
    }
    const std::string entry =
        host + ":" + std::to_string(port) + ":" + (IsIpv6Text(address) ? "[" + address + "]" : address);
    container->resolveList = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, container->resolveList);
  }
  return easy;
}

AutoConnect::testDataContainer* AutoConnect::setupFor(std::vector<Json::Value>::iterator server, int ip_index,
                                                      const RequestHelper::InterfaceEntry* network) {
  auto* container = new testDataContainer();
  container->publicIp = PublicIp(*server, ip_index);
  container->ipIndex = ip_index;
  container->server = &*server;
  container->name = ServerText(*server, Keys::LONGNAME) + " (" + container->publicIp + ")";
  container->easy = static_cast<CURL*>(getTesterCurlObject(container, *server, ip_index, network));
  container->timing = static_cast<ac_timedstring*>(std::calloc(1, sizeof(ac_timedstring)));
  ac_init_timedstring(container->timing);
  if (container->easy != nullptr) {
    curl_easy_setopt(container->easy, CURLOPT_WRITEFUNCTION, &ac_write_callback);
    curl_easy_setopt(container->easy, CURLOPT_WRITEDATA, container->timing);
  }
  return container;
}

void AutoConnect::processResultFor(testDataContainer* container, void* multi) {
  ac_timedstring* timing = container->timing;
  if (timing->lastWriteMs != 0) {
    timing->done = true;
    if (container->samples >= 1) container->totalMs += static_cast<uint64_t>(timing->lastWriteMs - timing->startMs);
    ++container->samples;
    container->lastSucceeded = true;
  }
  if (container->inMulti && multi != nullptr) curl_multi_remove_handle(static_cast<CURLM*>(multi), container->easy);
  container->inMulti = false;
}

bool AutoConnect::determineNextRun(testDataContainer* container, TestType type) {
  container->timing->lastWriteMs = 0;
  if (container->samples >= SampleLimit(type) || container->easy == nullptr) return false;
  if (container->attempts != 0 && !container->lastSucceeded) {
    RTC_LOG(LS_INFO) << "skipping " << container->name << " because last test failed";
    return false;
  }
  CURLM* multi = ShareableCurlMulti::Shared().GetOrCreateMulti();
  if (multi == nullptr) return false;
  ++container->attempts;
  container->lastSucceeded = false;
  container->timing->startMs = rtc::TimeMillis();
  if (curl_multi_add_handle(multi, container->easy) != CURLM_OK) return false;
  container->inMulti = true;
  return true;
}

double AutoConnect::computeResult(testDataContainer* container, TestType type) {
  double result = kNoTestResult;
  if (type == TEST_LATENCY && container->samples >= 2) {
    result = static_cast<double>(container->totalMs) / static_cast<double>(container->samples - 1);
  }
  if (container->timing->done) {
    Json::Value answer;
    Json::Reader reader;
    const char* begin = container->timing->data;
    if (reader.parse(begin, begin + container->timing->size, answer, false) && answer.isObject() &&
        answer[Keys::UNIFIEDMETRIC].isNumeric()) {
      const double metric = answer[Keys::UNIFIEDMETRIC].asDouble();
      (*container->server)[Keys::UNIFIEDMETRIC] = metric;
      if (type == TEST_METRIC) result = metric;
    }
  }
  return result;
}

std::vector<Json::Value>* AutoConnect::testServers(std::vector<Json::Value>* servers, TestType type,
                                                   std::vector<RequestHelper::InterfaceEntry>* networks,
                                                   ServerComparator comparator) {
  auto* result = new std::vector<Json::Value>();
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (cancelled_) {
      RTC_LOG(LS_INFO) << "autoconnect canceled";
      return result;
    }
    if (shortCircuited_) {
      RTC_LOG(LS_INFO) << "autoconnect short circuiting";
      return result;
    }
  }
  if (servers == nullptr || servers->empty()) return result;

  RTC_LOG(LS_INFO) << "testing by " << TypeName(type);
  RTC_LOG(LS_INFO) << "servers to test :";
  for (const Json::Value& server : *servers) {
    RTC_LOG(LS_INFO) << "\t" << ServerText(server, Keys::LONGNAME) << " (" << ServerText(server, Keys::DC) << ")";
  }

  const uint16_t limit = SampleLimit(type);
  for (size_t batch_start = 0; batch_start < servers->size(); batch_start += kBatchSize) {
    const size_t batch_end = std::min(servers->size(), batch_start + kBatchSize);
    std::vector<std::unique_ptr<testDataContainer>> containers;
    for (size_t i = batch_start; i < batch_end; ++i) {
      auto server = servers->begin() + static_cast<std::ptrdiff_t>(i);
      (*server)[Keys::TESTAVE] = 99999;
      (*server)[Keys::LASTUSEDIP] = 0;
      const Json::Value& addresses = (*server)[Keys::PUBLICIP];
      if (!addresses.isArray()) continue;
      for (Json::ArrayIndex a = 0; a < addresses.size(); ++a) {
        if (networks == nullptr || networks->empty()) {
          containers.emplace_back(setupFor(server, static_cast<int>(a), nullptr));
        } else {
          for (const RequestHelper::InterfaceEntry& network : *networks) {
            containers.emplace_back(setupFor(server, static_cast<int>(a), &network));
          }
        }
      }
    }

    CURLM* multi = ShareableCurlMulti::Shared().GetOrCreateMulti();
    const int64_t batch_started = rtc::TimeMillis();
    int64_t last_completion = batch_started;
    int progress = 0;
    int completed = 0;
    bool stop = isCancelled() || multi == nullptr;
    while (!stop) {
      if (isShortCircuited()) break;
      int started = 0;
      for (auto& container : containers) {
        if (determineNextRun(container.get(), type)) ++started;
      }
      if (started == 0) {
        RTC_LOG(LS_INFO) << "all tests complete or skipped";
        break;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      while (true) {
        long timeout = -1;
        curl_multi_timeout(multi, &timeout);
        const int wait_ms = (timeout >= 0 && timeout <= 1999) ? static_cast<int>(timeout) : 1000;
        if (curl_multi_wait(multi, nullptr, 0, wait_ms, nullptr) == CURLM_OK) {
          if (completed != 0 && rtc::TimeMillis() - last_completion > kEndAfterCompletionMs) {
            RTC_LOG(LS_INFO) << "ending tests early because we have completed tests with others hanging";
            stop = true;
            break;
          }
          int queued = 0;
          while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            auto found = std::find_if(containers.begin(), containers.end(),
                                      [&](const auto& c) { return c->easy == message->easy_handle && c->inMulti; });
            if (found == containers.end()) continue;
            testDataContainer* container = found->get();
            processResultFor(container, multi);
            if (determineNextRun(container, type)) {
              ++progress;
            } else if (container->samples >= limit) {
              ++completed;
              ++progress;
              last_completion = rtc::TimeMillis();
            }
          }
          if (progress == 0 && rtc::TimeMillis() - batch_started > kEndWithoutAnswerMs) {
            stop = true;
            break;
          }
        }
        curl_multi_perform(multi, &running);
        if (running == 0) break;
        if (isCancelled() || isShortCircuited()) {
          stop = true;
          break;
        }
      }
      for (auto& container : containers) {
        if (!container->inMulti) continue;
        if (container->timing->lastWriteMs != 0) {
          processResultFor(container.get(), multi);
        } else {
          curl_multi_remove_handle(multi, container->easy);
          container->inMulti = false;
        }
      }
      if (isShortCircuited() || isCancelled()) break;
    }

    for (auto& container : containers) {
      const double value = computeResult(container.get(), type);
      Json::Value& server = *container->server;
      const double current = server[Keys::TESTAVE].isNumeric() ? server[Keys::TESTAVE].asDouble() : kNoTestResult;
      if (value < current) {
        server[Keys::TESTAVE] = value;
        server[Keys::LASTUSEDIP] = container->ipIndex;
      }
    }
    containers.clear();
    if (isCancelled()) {
      RTC_LOG(LS_INFO) << "autoconnect canceled";
      return result;
    }
  }

  if (type == TEST_LATENCY) {
    const bool any = std::any_of(servers->begin(), servers->end(), [](const Json::Value& server) {
      return server[Keys::TESTAVE].asDouble() != kNoTestResult;
    });
    if (!any) {
      RTC_LOG(LS_INFO) << "no latency results, falling back to distance";
      for (Json::Value& server : *servers) server[Keys::TESTAVE] = server[Keys::DISTANCE];
    }
  }

  *result = *servers;
  std::stable_sort(result->begin(), result->end(), comparator);

  RTC_LOG(LS_INFO) << "ranked server results by " << TypeName(type) << " :";
  for (const Json::Value& server : *result) {
    if (type == TEST_LATENCY) {
      RTC_LOG(LS_INFO) << "\t" << ServerText(server, Keys::LONGNAME) << " (" << ServerText(server, Keys::DC) << ") - "
                       << ServerText(server, Keys::TESTAVE) << " ms - " << ServerText(server, Keys::UNIFIEDMETRIC) << " metric";
    } else if (type == TEST_METRIC) {
      RTC_LOG(LS_INFO) << "\t" << ServerText(server, Keys::LONGNAME) << " (" << ServerText(server, Keys::DC) << ") - "
                       << ServerText(server, Keys::UNIFIEDMETRIC) << " metric";
    } else {
      RTC_LOG(LS_INFO) << "\t" << ServerText(server, Keys::LONGNAME) << " (" << ServerText(server, Keys::DC) << ")";
    }
  }
  return result;
}

}  // namespace brevanto
