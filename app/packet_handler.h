#ifndef APP_PACKET_HANDLER_H_
#define APP_PACKET_HANDLER_H_

#include <json/value.h>

#include <memory>

#include "net/base/flow_manager.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"

namespace brevanto {

class BrevantoTransportChannel;
class StreamingManager;
class TunManager;

// Moves user packets between the tunnel device and the bonding channel through the filter
// chain and the flow table. Until the packet path is built it holds its partners and the
// flow table and moves nothing. Runs on "main"; the application blocker posts it packet
// messages.
class PacketHandler : public rtc::MessageHandler {
 public:
  PacketHandler();
  ~PacketHandler() override;
  PacketHandler(const PacketHandler&) = delete;
  PacketHandler& operator=(const PacketHandler&) = delete;

  void SetTunManager(std::shared_ptr<TunManager> tun_manager);
  void SetMainThread(rtc::Thread* main_thread);
  void SetTransportChannel(std::shared_ptr<BrevantoTransportChannel> channel);
  void Initialize();
  void Cleanup();
  FlowManager* GetFlowManager() { return &flow_manager_; }

  void OnConnectionAvailable(bool available);
  void ClearFlows();
  void ResetStats();
  void OnSleepResume(int seconds_asleep);

  bool HasActiveStreams() const;
  Json::Value GetStreamingStats() const;
  Json::Value GetStreamingReport(bool reset) const;
  void ClearStreamingStats();
  void LogStats();
  void GetStatsJson(Json::Value& stats) const;
  bool WasTransportBlocked() const { return false; }
  bool WasRemoteTransportBlocked() const { return false; }

  void OnMessage(rtc::Message* msg) override;

  // Raised when DNS answers stopped coming back through the tunnel.
  sigslot::signal<> SignalDnsStuck;

 private:
  std::shared_ptr<TunManager> tun_manager_;
  std::shared_ptr<BrevantoTransportChannel> channel_;
  rtc::Thread* main_thread_ = nullptr;
  FlowManager flow_manager_;
  // Made with each channel; declared after the flow table, whose signals it takes.
  std::unique_ptr<StreamingManager> streaming_manager_;
};

}  // namespace brevanto

#endif  // APP_PACKET_HANDLER_H_
