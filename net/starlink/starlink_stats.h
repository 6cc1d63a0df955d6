#ifndef NET_STARLINK_STARLINK_STATS_H_
#define NET_STARLINK_STARLINK_STATS_H_

#include <json/value.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "net/networkdata.h"
#include "rtc_base/critical_section.h"
#include "webrtc/dish_priority_advisor.h"

namespace rtc {
class MessageHandler;
class Thread;
}  // namespace rtc

namespace brevanto {

// Satellite-dish statistics of the adapters that reach a dish: status records, obstruction
// maps and the actions a dish offers its user, for the adapter manager. This build has no
// client for the dishes' local API, so outside dummy mode it fetches and holds nothing; in
// dummy mode it makes up records and maps for the adapters it is given. Called on the adapter
// manager's thread; the stores are guarded by `lock_`, as a fetching thread would share them.
// Every entry point is virtual so that tests can stand in for the dishes.
class StarlinkStats : public DishPriorityAdvisor {
 public:
  StarlinkStats();
  ~StarlinkStats() override;
  StarlinkStats(const StarlinkStats&) = delete;
  StarlinkStats& operator=(const StarlinkStats&) = delete;

  // Where the end of each statistics (obstruction-map) fetch is announced: message `id`, without
  // data, for `handler` on `thread`, replacing one still pending. Nothing is posted while either
  // is null.
  virtual void setStatsReadyDispatch(rtc::Thread* thread, rtc::MessageHandler* handler, uint32_t id);
  virtual void setObstructionMapReadyDispatch(rtc::Thread* thread, rtc::MessageHandler* handler, uint32_t id);

  // Turning dummy mode off drops every status record and failure record; turning it on seeds
  // the random source from the clock. `show_error` makes the made-up dishes look troubled.
  virtual void setDummyStats(bool enable, bool show_error);
  bool isDummyStats() override;

  // One fetch of status and configuration per adapter; in dummy mode the records are replaced
  // by made-up ones at once, without a ready message.
  virtual void updateStats(const NetworkDataList& adapters);
  // One obstruction-map fetch per adapter; in dummy mode made-up maps at once.
  virtual void updateObstructionMaps(const NetworkDataList& adapters);

  virtual bool hasStatsForNetwork(const std::string& guid);
  // A copy of the guid's latest status record, or null.
  virtual Json::Value getStatsForNetwork(const std::string& guid);
  // The guid's obstruction map with its "age_ms" (on the monotonic clock, at least 0), or null.
  virtual Json::Value getObstructionMapForNetwork(const std::string& guid);
  // Restricted bandwidth, a demoting alert, or a dish state that carries no traffic.
  bool shouldDemoteForPriority(const std::string& guid) override;
  // Forgets the guid's back-off after failed fetches, so the dish is polled at the normal rate.
  virtual void resetNetworkFailureInfo(const std::string& guid);
  // Drops everything held for the guid.
  virtual void clearStatsForNetwork(const std::string& guid);

  // The actions the adapter's dish offers: reboot always, stow and unstow for a motorized dish.
  virtual Json::Value getActionsForNetwork(const NetworkData& adapter);
  // Checks the action and hands it to the thread that talks to the dish; false, with a warning,
  // for an unknown action, unusable parameters or no such thread.
  virtual bool performAction(const NetworkData& adapter, const std::string& action_id, const Json::Value& value);

  // The dish state is one in which the dish carries no traffic.
  static bool shouldDemoteForDishState(const Json::Value& stats);
  // The dish can move itself (stow and unstow).
  static bool isMotorizedFromStats(const Json::Value& stats);

 protected:
  // What a finished fetch stores; the map's "captured_at_ms" is its capture time.
  void StoreStats(const std::string& guid, Json::Value stats);
  void StoreObstructionMap(const std::string& guid, Json::Value map);
  // The ready messages, as a finished fetch posts them.
  void AnnounceStatsReady();
  void AnnounceObstructionMapsReady();

 private:
  struct Dispatch {
    rtc::Thread* thread = nullptr;
    rtc::MessageHandler* handler = nullptr;
    uint32_t id = 0;
  };
  void Announce(const Dispatch& dispatch);
  void GenerateDummyStats(const std::string& guid, bool show_error);
  void GenerateDummyObstructionMap(const std::string& guid);

  // Dummy mode and its flag are read and written on the manager's thread only.
  bool dummy_stats_ = false;
  bool dummy_show_error_ = false;
  std::minstd_rand random_;

  rtc::RecursiveCriticalSection lock_;
  Dispatch stats_ready_;                             // lock_
  Dispatch maps_ready_;                              // lock_
  std::map<std::string, Json::Value> stats_;         // lock_
  std::map<std::string, Json::Value> maps_;          // lock_
};

}  // namespace brevanto

#endif  // NET_STARLINK_STARLINK_STATS_H_
