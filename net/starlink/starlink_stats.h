#ifndef NET_STARLINK_STARLINK_STATS_H_
#define NET_STARLINK_STARLINK_STATS_H_

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/networkdata.h"
#include "rtc_base/critical_section.h"
#include "webrtc/dish_priority_advisor.h"

namespace rtc {
class MessageHandler;
class Thread;
}  // namespace rtc

// The gRPC runtime and the generated dish API stay out of this header; only the dish monitor's
// own .cc files include them.
namespace grpc {
class CompletionQueue;
}  // namespace grpc
namespace SpaceX::API::Device {
class Request;
class Response;
}  // namespace SpaceX::API::Device

namespace brevanto {

// The dish's fixed local management endpoint, the same for every dish.
inline constexpr char kDishAddress[] = "192.168.100.1";
inline constexpr uint16_t kDishPort = 9200;

// Satellite-dish statistics of the adapters that reach a dish: status records, obstruction
// maps and the actions a dish offers its user, for the adapter manager. The public operations
// are called on the adapter manager's thread; the polling cycles and every dish call run on
// the monitor's own thread "starlink-stats", one task at a time. The stores, flags, announcement
// targets and the completion queue are guarded by `lock_`, never held across a dish call; in
// dummy mode the records and maps are made up on the caller's thread. Every entry point is
// virtual so that tests can stand in for the dishes.
class StarlinkStats : public DishPriorityAdvisor {
 public:
  // Back-off after failed polls, per adapter.
  struct NetworkFailureInfo {
    int32_t consecutive_failures = 0;
    int32_t consecutive_map_failures = 0;
    uint64_t last_attempt_ms = 0;
    uint64_t last_map_attempt_ms = 0;
  };
  // The dish's sleep schedule as last fetched, per adapter.
  struct DishConfigCache {
    bool enabled = false;
    uint32_t start_minutes = 0;
    uint32_t duration_minutes = 0;
    bool valid = false;        // an answer has been stored
    uint64_t last_fetch_ms = 0;  // last attempt, 0 for none
  };
  // The newest obstruction map of an adapter: `snr` holds `num_rows` x `num_cols` cells row
  // after row, each 0..1 or -1 for no data. The capture fields are set when the map is stored,
  // `captured_at_ms` on the monotonic clock.
  struct ObstructionMapCache {
    std::vector<float> snr;
    uint32_t num_rows = 0;
    uint32_t num_cols = 0;
    float captured_az_deg = 0;
    float captured_el_deg = 0;
    int64_t captured_at_ms = 0;
    std::string reference_frame;
    float max_theta_deg = 0;
  };
  // One alert of a status record; the title is not written into the record.
  struct AlertInfo {
    const char* key = nullptr;
    bool value = false;
    const char* title = nullptr;
    int32_t severity = 0;
    int32_t priority = 0;
    bool show_to_user = false;
  };
  // What a polling call gives: no usable answer, a dish whose API is too old, a usable answer.
  enum DishRpcResult : int { kRpcFailed = 0, kRpcOldApi = 1, kRpcAnswered = 2 };
  using RequestFiller = std::function<void(SpaceX::API::Device::Request&)>;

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

  // Asks the dish thread for one cycle of status and configuration polls over `adapters` and
  // returns at once; in dummy mode the records are replaced by made-up ones at once, without a
  // ready message.
  virtual void updateStats(const NetworkDataList& adapters);
  // Asks the dish thread for one obstruction-map cycle; in dummy mode made-up maps at once.
  virtual void updateObstructionMaps(const NetworkDataList& adapters);
  // The failure back-off: false while the adapter's polls failed twice or more in a row and
  // its last attempt is less than a minute before `now_ms`.
  bool shouldPollInterface(const std::string& guid, uint64_t now_ms);

  virtual bool hasStatsForNetwork(const std::string& guid);
  // A copy of the guid's latest status record, or null.
  virtual Json::Value getStatsForNetwork(const std::string& guid);
  // The guid's obstruction map with its "age_ms" (on the monotonic clock, at least 0), or null;
  // built anew on every call.
  virtual Json::Value getObstructionMapForNetwork(const std::string& guid);
  // The capture time of the guid's map without building it; false when there is none.
  virtual bool getObstructionMapCaptureTime(const std::string& guid, int64_t* captured_at_ms);
  // Drops the guid's map, with an info line when there was one.
  virtual void clearObstructionMapForNetwork(const std::string& guid);
  // A large obstructed fraction together with a high latency; logs its reasoning when true.
  static bool isLikelyObstructed(float fraction_obstructed, float latency_ms);
  // Restricted bandwidth, a demoting alert, or a dish state that carries no traffic.
  bool shouldDemoteForPriority(const std::string& guid) override;
  // Forgets the guid's back-off after failed fetches, so the dish is polled at the normal rate.
  virtual void resetNetworkFailureInfo(const std::string& guid);
  // Drops everything held for the guid.
  virtual void clearStatsForNetwork(const std::string& guid);

  // The actions the adapter's dish offers: reboot always, stow and unstow for a motorized dish.
  virtual Json::Value getActionsForNetwork(const NetworkData& adapter);
  // Checks the action and hands it to the thread that talks to the dish; false, with a warning,
  // for an unknown action, unusable parameters or no such thread yet. True says only that the
  // action was queued; its outcome is logged on the dish thread.
  virtual bool performAction(const NetworkData& adapter, const std::string& action_id, const Json::Value& value);

  // The dish state is one in which the dish carries no traffic.
  static bool shouldDemoteForDishState(const Json::Value& stats);
  // The dish can move itself (stow and unstow).
  static bool isMotorizedFromStats(const Json::Value& stats);

 // The dish link. A connected, non-blocking TCP socket to the dish, bound to the adapter and
  // carrying the engine's socket mark, or -1; the caller owns it.
  int GetConnectedSocketForNetwork(const NetworkData& adapter);
  // One polling call ("stats", "config", "obstruction-map" in log lines) on the monitor's
  // completion queue, answer decoded into `response`; a DishRpcResult.
  int dispatchDishRpc(const NetworkData& adapter, const std::string& name, const RequestFiller& filler,
                      SpaceX::API::Device::Response& response);
  // One action call on the caller's queue with a 30 s deadline; true when the dish answered OK.
  bool issueRequest(const NetworkData& adapter, SpaceX::API::Device::Request& request,
                    SpaceX::API::Device::Response& response, grpc::CompletionQueue* queue);

  // Alert entries of a status record: `addAlert` writes (or replaces) one entry, and
  // `countActiveAlerts` counts the entries whose "value" is true.
  static void addAlert(Json::Value& alerts, const AlertInfo& alert);
  static int32_t countActiveAlerts(const Json::Value& alerts);

 protected:
  // One status poll, filling `record`; true when the record is usable (also the short record of
  // a dish whose API is too old).
  virtual bool fetchStatsFromNetwork(const NetworkData& adapter, Json::Value& record);
  // One configuration poll, filling the schedule of `config`; true on success.
  virtual bool fetchDishConfigFromNetwork(const NetworkData& adapter, DishConfigCache& config);
  // One obstruction-map poll: checks the answer and fills the cells, size, frame and field of
  // view of `map` (the capture fields are the cycle's); true when `map` holds a whole map.
  virtual bool fetchObstructionMapFromNetwork(const NetworkData& adapter, ObstructionMapCache& map);

  // The dish thread, once a cycle request made it; for tests that need it busy.
  rtc::Thread* dishThread() const { return stats_thread_.get(); }
  // A copy of the guid's failure record, all zero when there is none.
  NetworkFailureInfo failureInfoFor(const std::string& guid);

  // What a finished fetch stores.
  void StoreStats(const std::string& guid, Json::Value stats);
  void StoreObstructionMap(const std::string& guid, ObstructionMapCache map);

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
  // Starts the dish thread when there is none; false, with an error line, when it cannot start.
  bool EnsureThread();
  void RunStatsCycle(const NetworkDataList& adapters);
  void RunObstructionMapCycle(const NetworkDataList& adapters);
  // Carries out one accepted action on the dish thread, on a completion queue of its own.
  void RunAction(const NetworkData& adapter, const std::string& action_id, bool enabled, int32_t start_minutes,
                 int32_t duration_minutes);
  // The configuration step of one adapter in a stats cycle: fetches at most once per window and
  // adds the cached schedule to a usable record.
  void UpdateDishConfig(const NetworkData& adapter, uint64_t now_ms, bool ok, Json::Value& record);
  // Waits in short slices for the one call on `queue`, cancelling it through `context_cancel`
  // once the monitor stops; whether an event came, with its ok flag and tag.
  struct QueueEvent {
    bool got = false;
    bool ok = false;
    uintptr_t tag = 0;
    bool stopped = false;
  };
  QueueEvent WaitForCall(grpc::CompletionQueue* queue, const std::function<void()>& cancel);

  // Dummy mode and its flag are read and written on the manager's thread only.
  bool dummy_stats_ = false;
  bool dummy_show_error_ = false;
  std::minstd_rand random_;

  // Written by the destructor only; every cycle and dish call stops on it.
  std::atomic<bool> stopping_{false};
  // Created by the first cycle request; lives until the destructor.
  std::unique_ptr<rtc::Thread> stats_thread_;

  rtc::RecursiveCriticalSection lock_;
  std::unique_ptr<grpc::CompletionQueue> completion_queue_;                      // lock_
  Dispatch stats_ready_;                                                         // lock_
  Dispatch maps_ready_;                                                          // lock_
  std::unordered_map<std::string, Json::Value> network_stats_;                   // lock_
  std::unordered_map<std::string, NetworkFailureInfo> failure_info_;             // lock_
  std::unordered_map<std::string, ObstructionMapCache> obstruction_maps_;        // lock_
  std::unordered_map<std::string, DishConfigCache> dish_config_cache_;           // lock_
  bool stats_fetch_in_progress_ = false;                                         // lock_
  bool obstruction_fetch_in_progress_ = false;                                   // lock_
};

}  // namespace brevanto

#endif  // NET_STARLINK_STARLINK_STATS_H_
