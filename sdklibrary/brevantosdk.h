#ifndef SDKLIBRARY_BREVANTOSDK_H_
#define SDKLIBRARY_BREVANTOSDK_H_

#include <cjson/cJSON.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sdklibrary/brevantosdk_calls.h"
#include "sdklibrary/types.h"

namespace brevantosdk {

class WebsocketImpl;

// The client library's one stateful object: it owns the link to the engine, announces the
// application name, renews the engine's statistics subscription while statistics are wanted
// and owns the cache of the adapters' ISP statistics. Every call of the family is a member.
// Calls may come from any thread; replies and callbacks run on the link's reader thread.
// Lock order: statsMutex before the link's locks.
class BrevantoSDK {
 public:
  // The engine's statistics subscription lapses unless renewed within this time.
  static constexpr std::chrono::milliseconds kStatsRenewalInterval{45000};

  // Registers the client's translation table, opens the link (which connects on its own
  // thread, so this neither waits for the engine nor fails without it), announces a non-empty
  // application name and starts the statistics renewal thread.
  explicit BrevantoSDK(BrevantoSDK_CreateSettings settings,
                       std::chrono::milliseconds stats_renewal_interval = kStatsRenewalInterval);
  // Stops the renewal thread, frees the cached ISP statistics and closes the link; pending
  // registrations are dropped without their callbacks.
  ~BrevantoSDK();
  BrevantoSDK(const BrevantoSDK&) = delete;
  BrevantoSDK& operator=(const BrevantoSDK&) = delete;

  // Makes `name` the translator's product name and queues "set_app_name" without awaiting a
  // reply.
  BrevantoSDK_BaseResult setAppName(const char* name);
  // Records whether statistics are wanted and queues "stat_subscribe" with "enable" and, when
  // enabling with a count, the first min(count, 5) periods; awaits no reply.
  BrevantoSDK_BaseResult enableStatUpdates(bool enable, uint8_t count, const uint32_t* periods);
  // Ends the registration of an asynchronous call; an unknown id is ignored.
  void unregisterCallback(uint64_t id);

  // "request_current_state", completed by "report_current_state"; a subscription.
  BrevantoSDK_StateResult getState(ResultCallback<BrevantoSDK_StateResult> callback,
                                   void* context);

 private:
  void statsEnabledRunner();

  char appName[32];
  std::unique_ptr<WebsocketImpl> websocket;
  const std::chrono::milliseconds statsRenewalInterval;
  bool statsEnabled = false;  // guarded by statsMutex
  bool running = false;       // guarded by statsMutex
  std::condition_variable_any statsCondition;
  std::thread statsThread;
  std::recursive_mutex statsMutex;
  // Each adapter's last "isp_stats" tree by adapter ID; written only on the reader thread.
  std::map<std::string, cJSON*> adapterIspStats;
};

}  // namespace brevantosdk

#endif  // SDKLIBRARY_BREVANTOSDK_H_
