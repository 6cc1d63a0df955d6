#ifndef TESTS_APP_ENGINE_RECORDING_TRANSPORT_CHANNEL_H_
#define TESTS_APP_ENGINE_RECORDING_TRANSPORT_CHANNEL_H_

// A stand-in for the bonding channel in engine tests, given to the engine through
// EngineComponentFactory::CreateTransportChannel. It records every call the engine makes of
// the connect road's members, in order and with their arguments, and otherwise behaves as
// the channel does (it keeps the current server, the candidates and the connection UUID). A
// test raises the channel's signals on "main" with RaiseOnMain. Its adapter manager is a
// RecordingNetworkManager.

#include <json/value.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rtc_base/thread.h"
#include "tests/app/engine/recording_network_manager.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto_test {

class RecordingTransportChannel : public brevanto::BrevantoTransportChannel {
 public:
  struct Call {
    std::string name;
    Json::Value args;
  };

  // Made on the thread that becomes "main".
  RecordingTransportChannel();

  std::vector<Call> Calls() const;
  std::vector<Call> CallsTo(const std::string& name) const;
  std::vector<std::string> CallNames() const;
  void ClearCalls();
  // Posts `raise` to "main", where it runs with this channel, for example
  // [](brevanto::BrevantoTransportChannel& c) { c.SignalStateChange(); }.
  void RaiseOnMain(std::function<void(brevanto::BrevantoTransportChannel&)> raise);

  void Connect() override;
  void UpdateConnectionUUID() override;
  void SetCurrentServer(const Json::Value& server) override;
  void StartTunnelStatsSession() override;
  void InitiateTunnelStatsLog() override;
  // Candidates are recorded as [address, protocol, token, nat64, share network, peer].
  void AddRemoteCandidate(const rtc::SocketAddress& address, const std::string& protocol, const std::string& token,
                          bool nat64, bool share_network, const std::string& peer_guid) override;
  void AddRemoteCandidateWithCurrentToken(const rtc::SocketAddress& address, const std::string& protocol, bool nat64,
                                          bool share_network, const std::string& peer_guid) override;
  void SetDnsServers(const Json::Value& servers) override;
  // The disconnect road. Reset is recorded and runs; ResumeConnection and
  // SendDisconnectMessage (recorded as [type]) are only recorded.
  void Reset() override;
  void ResumeConnection() override;
  void SendDisconnectMessage(brevanto::disconnect_message_type type) override;

  // Statistics the engine reads: answer what the test scripts.
  void GetTunnelConnectionsJson(Json::Value& connections) override;
  Json::Value GetTunnelReportStats() override;
  void ScriptTunnelConnections(Json::Value connections);
  void ScriptTunnelReport(Json::Value report);
  // The accounting total is the channel's own until scripted; the reset is recorded and a
  // scripted total goes back to 0.
  uint64_t GetAccountingTotalUsage() const override;
  void ResetAccountingTotalUsage() override;
  void ScriptAccountingTotal(uint64_t bytes);

  // Scripted answers for the disconnect road; unset ones are the channel's own.
  std::optional<bool> script_connections;
  std::optional<bool> script_session_started;
  std::optional<bool> script_overlimit;
  std::optional<int64_t> script_ms_since_contact;
  bool HasConnections() const override;
  bool SessionStarted() const override;
  bool IsOverlimit() const override;
  int64_t MsSinceServerContact() const override;
  // The MTU of the datagram connections among the write connections (0: none), when scripted.
  std::optional<uint64_t> script_datagram_mtu;
  uint64_t DatagramTunnelMtu() const override;

  // The settings handed over by the engine, recorded with their arguments and then applied.
  using brevanto::BrevantoTransportChannel::SetConnectionChooserType;
  void SetConnectionChooserType(const std::string& mode) override;
  void SetEncryptionEnabled(const std::string& guid, bool enabled) override;
  void UpdateRetransmissionFlag() override;
  void setOverflowThreshold(double threshold) override;
  void setPriorityOverflowThreshold(double threshold) override;
  void UpdatePreferredProtocol() override;
  void SetPacketHeaderCompressionEnabled(bool enabled) override;
  void SetAllowOpenWindow(bool allow) override;
  void SendBondingFilterMessage(bool force) override;
  void SetPacketAggregationEnabled(bool enabled) override;
  void SetMaxRedundantSends(uint32_t count) override;
  void SetNumTargetConnections(uint32_t upload, uint32_t download) override;
  void SetFixedDelay(uint16_t delay_ms) override;
  // Recorded as [choice's name]; answers the scripted result, or the channel's own.
  TcpCcaReapplyResult ReapplyTcpCca(brevanto::TcpCcaValue value) override;
  std::optional<TcpCcaReapplyResult> script_tcp_cca_result;
  // Runs on the calling thread after each recorded call, with its name: lets a test see
  // what else had happened by then (events sent, settings written).
  std::function<void(const std::string&)> on_call;

  // Null before Initialize.
  RecordingNetworkManager* network_manager() const { return network_manager_; }

 private:
  void Record(const std::string& name, Json::Value args = Json::Value(Json::arrayValue));
  // Records a call of the engine and runs the channel's own member; the calls the channel
  // makes to itself while serving it are not the engine's and are not recorded.
  template <class Base>
  void Forward(const std::string& name, Json::Value args, Base&& base) {
    if (nested_ == 0) Record(name, std::move(args));
    ++nested_;
    base();
    --nested_;
  }

  rtc::Thread* const main_thread_;
  RecordingNetworkManager* network_manager_ = nullptr;
  int nested_ = 0;  // on the channel's thread
  mutable std::mutex mutex_;  // guards calls_ and the scripted statistics
  std::vector<Call> calls_;
  Json::Value connections_{Json::arrayValue};      // guarded by mutex_
  Json::Value tunnel_report_;                       // guarded by mutex_
  std::optional<uint64_t> script_accounting_total_;  // guarded by mutex_
};

}  // namespace brevanto_test

#endif  // TESTS_APP_ENGINE_RECORDING_TRANSPORT_CHANNEL_H_
