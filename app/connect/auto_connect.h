#ifndef APP_CONNECT_AUTO_CONNECT_H_
#define APP_CONNECT_AUTO_CONNECT_H_

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/enum_names.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"
#include "urlfetcher/request_helper.h"

namespace brevanto {

class ServerTestData;
class ServiceEngine;

// Timing and answer body of the current request of one server test. `data` is a malloc
// buffer, always NUL-terminated.
struct ac_timedstring {
  bool done;
  char* data;
  size_t size;
  int64_t lastWriteMs;
  int64_t startMs;
};
// Sets the empty state; nothing for a null pointer.
void ac_init_timedstring(ac_timedstring* timing);
// Appends an answer chunk (bytes after a counted request are dropped); 0 when the buffer
// cannot grow, which fails the transfer.
size_t ac_write_callback(char* data, size_t size, size_t count, void* timing);

// Automatic server selection: ranks the directory's servers for a selection ("user",
// "userpublic", "userprivate", "p2p", or a country, city or server) and reports the ranked
// list (engine message 373) or the failure (374) to the engine, once per accepted run.
// run, cancel, shortCircuit, UpdateDirectoryList and locationUpdated are called on "main";
// the candidates come back as message 440 on "web-req-0" (ServerRequest::RunAutoConnect),
// where OnMessage measures and ranks them.
class AutoConnect : public rtc::MessageHandler, public sigslot::has_slots<> {
 public:
  static constexpr const char* METHOD_STARTUP = "startup";
  static constexpr const char* METHOD_BYSETTING = "auto";
  static constexpr const char* METHOD_FASTEST = "user";
  static constexpr const char* METHOD_PUBLIC = "userpublic";
  static constexpr const char* METHOD_PRIVATE = "userprivate";
  static constexpr const char* METHOD_P2P = "p2p";
  static constexpr const char* METHOD_COUNTRY = "country";
  static constexpr const char* METHOD_EXACT = "exact";
  static constexpr const char* METHOD_LAST = "last";
  static constexpr const char* METHOD_PROXY = "proxy";
  static constexpr const char* METHOD_IGNORE_LAST = "ignorelast";

  enum PublicPrivateSelection { PPS_ANY = 0, PPS_PUBLIC = 1, PPS_PRIVATE = 2 };
  enum TestType { TEST_LATENCY = 0, TEST_METRIC = 1 };

  struct Keys {
    static const Json::StaticString PRIVATE;
    static const Json::StaticString PREMIUM;
    static const Json::StaticString SELF_HOSTED;
    static const Json::StaticString RESIDENTIAL_PROXY;
    static const Json::StaticString ROUTER_ONLY;
    static const Json::StaticString TORRENT;
    static const Json::StaticString COUNTRY;
    static const Json::StaticString CITY;
    static const Json::StaticString NUM;
    static const Json::StaticString LONGNAME;
    static const Json::StaticString DC;
    static const Json::StaticString HOSTNAME;
    static const Json::StaticString PUBLICIP;
    static const Json::StaticString API_PORT;
    static const Json::StaticString WEIGHT;
    static const Json::StaticString FEATURE_PREFERENCE;
    static const Json::StaticString LATENCY_ADJUSTMENT;
    static const Json::StaticString DISTANCE;
    static const Json::StaticString DC_WEIGHT;
    static const Json::StaticString TESTAVE;
    static const Json::StaticString LASTUSEDIP;
    static const Json::StaticString UNIFIEDMETRIC;
  };

  using ServerComparator = bool (*)(const Json::Value&, const Json::Value&);
  struct testDataContainer;

  // Results are posted through `engine`; without one they are logged and dropped.
  explicit AutoConnect(ServiceEngine* engine = nullptr);
  ~AutoConnect() override;
  AutoConnect(const AutoConnect&) = delete;
  AutoConnect& operator=(const AutoConnect&) = delete;

  // Virtual so that the engine's tests can record the calls.
  virtual void run(const std::string& selection, bool exact, bool restart, const std::string& ignored_server_id);
  virtual void shortCircuit();
  // True when a running selection, not parked on the location, was marked cancelled.
  virtual bool cancel(bool force);
  virtual void UpdateDirectoryList(const std::shared_ptr<Json::Value>& directory);
  virtual void locationUpdated();

  // Message 440 with its ServerTestData: the two-stage ranking.
  void OnMessage(rtc::Message* msg) override;

  static bool isPrivate(const std::string& selection);
  static bool isPrivateServer(const Json::Value& entry);
  static bool isPremiumServer(const Json::Value& entry);
  static bool isSelfHostedServer(const Json::Value& entry);
  static bool isResidentialProxyServer(const Json::Value& entry);
  static bool isRouterOnlyServer(const Json::Value& entry);
  static bool matchesPPSFilter(const Json::Value& entry, PublicPrivateSelection choice);
  static bool matchesIgnoredServerFilter(const Json::Value& entry, const std::string& id);
  static int getWeightForServer(const Json::Value& entry);
  static int getFeaturePreferenceForServer(const Json::Value& entry, bool residential_proxies_enabled);
  static std::string standardizeServerInformation(const std::string& text, bool strip_private);

  // Seeds the data-centre draw; the constructor seeds it with the time.
  void SeedForTesting(uint32_t seed);

 private:
  friend class AutoConnectTestPeer;
  friend struct AutoConnectCurlHooks;

  void connectToBestByAll(PublicPrivateSelection choice, bool torrent);
  void connectToBestByNumber(const std::string& text, PublicPrivateSelection choice, bool exact);
  void connectToBestByCity(const std::string& text, PublicPrivateSelection choice, bool exact);
  void connectToBestByCountry(const std::string& text, PublicPrivateSelection choice);
  // Writes the scores into `entry` and appends a copy of it.
  static void addCandidate(Json::Value& entry, bool residential, std::vector<Json::Value>& candidates);
  void postCandidates(std::vector<Json::Value> candidates);

  void sendSignalSuccess(std::vector<Json::Value>* ranked);
  void sendSignalFailure(LoginErrorType code, const std::string& message);

  bool splitTestByCityDC(ServerTestData* test, const Json::Value& location, size_t minimum_cities,
                         size_t per_data_centre, size_t target);

  std::vector<Json::Value>* testServers(std::vector<Json::Value>* servers, TestType type,
                                        std::vector<RequestHelper::InterfaceEntry>* networks,
                                        ServerComparator comparator);
  testDataContainer* setupFor(std::vector<Json::Value>::iterator server, int ip_index,
                              const RequestHelper::InterfaceEntry* network);
  void* getTesterCurlObject(testDataContainer* container, const Json::Value& server, int ip_index,
                            const RequestHelper::InterfaceEntry* network);
  static void processResultFor(testDataContainer* container, void* multi);
  static bool determineNextRun(testDataContainer* container, TestType type);
  static double computeResult(testDataContainer* container, TestType type);

  bool isCancelled();
  bool isShortCircuited();

  ServiceEngine* const engine_;

  // Guards every field below and every walk over the directory. Recursive: a builder that
  // holds it fails through sendSignalFailure, and locationUpdated calls run.
  std::recursive_mutex lock_;
  std::shared_ptr<Json::Value> directory_;
  std::string selection_;
  std::string ignoredServerId_;
  bool running_ = false;
  bool cancelled_ = false;
  bool waitingForLocation_ = false;
  bool shortCircuited_ = false;
  bool exact_ = false;

  // The data-centre draw; used on "web-req-0" only (and by SeedForTesting before a run).
  std::mt19937 draw_;
};

}  // namespace brevanto

#endif  // APP_CONNECT_AUTO_CONNECT_H_
