#include "tests/app/engine/recording_transport_channel.h"

#include <utility>

namespace brevanto_test {
namespace {

Json::Value ChannelArgs(std::initializer_list<Json::Value> values) {
  Json::Value args(Json::arrayValue);
  for (const Json::Value& value : values) args.append(value);
  return args;
}

}  // namespace

std::vector<RecordingTransportChannel::Call> RecordingTransportChannel::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<RecordingTransportChannel::Call> RecordingTransportChannel::CallsTo(const std::string& name) const {
  std::vector<Call> matching;
  for (const Call& call : Calls()) {
    if (call.name == name) matching.push_back(call);
  }
  return matching;
}

std::vector<std::string> RecordingTransportChannel::CallNames() const {
  std::vector<std::string> names;
  for (const Call& call : Calls()) names.push_back(call.name);
  return names;
}

void RecordingTransportChannel::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

void RecordingTransportChannel::Record(const std::string& name, Json::Value args) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({name, std::move(args)});
  }
  if (on_call) on_call(name);
}

void RecordingTransportChannel::RaiseOnMain(std::function<void(brevanto::BrevantoTransportChannel&)> raise) {
  if (!main_thread_) return;
  main_thread_->PostTask([this, raise = std::move(raise)] { raise(*this); });
}

RecordingTransportChannel::RecordingTransportChannel() : main_thread_(rtc::Thread::Current()) {
  SetNetworkManagerFactory([this]() -> std::unique_ptr<brevanto::BrevantoNetworkManager> {
    auto created = std::make_unique<RecordingNetworkManager>();
    network_manager_ = created.get();
    return created;
  });
}

void RecordingTransportChannel::Connect() {
  Forward("Connect", Json::Value(Json::arrayValue), [&] { BrevantoTransportChannel::Connect(); });
}

void RecordingTransportChannel::UpdateConnectionUUID() {
  Forward("UpdateConnectionUUID", Json::Value(Json::arrayValue), [&] { BrevantoTransportChannel::UpdateConnectionUUID(); });
}

void RecordingTransportChannel::SetCurrentServer(const Json::Value& server) {
  Forward("SetCurrentServer", ChannelArgs({server}), [&] { BrevantoTransportChannel::SetCurrentServer(server); });
}

void RecordingTransportChannel::StartTunnelStatsSession() {
  Forward("StartTunnelStatsSession", Json::Value(Json::arrayValue), [&] { BrevantoTransportChannel::StartTunnelStatsSession(); });
}

void RecordingTransportChannel::InitiateTunnelStatsLog() {
  Forward("InitiateTunnelStatsLog", Json::Value(Json::arrayValue), [&] { BrevantoTransportChannel::InitiateTunnelStatsLog(); });
}

void RecordingTransportChannel::AddRemoteCandidate(const rtc::SocketAddress& address, const std::string& protocol,
                                                   const std::string& token, bool nat64, bool share_network,
                                                   const std::string& peer_guid) {
  Forward("AddRemoteCandidate", ChannelArgs({address.ToString(), protocol, token, nat64, share_network, peer_guid}), [&] { BrevantoTransportChannel::AddRemoteCandidate(address, protocol, token, nat64, share_network, peer_guid); });
}

void RecordingTransportChannel::AddRemoteCandidateWithCurrentToken(const rtc::SocketAddress& address,
                                                                   const std::string& protocol, bool nat64,
                                                                   bool share_network, const std::string& peer_guid) {
  Forward("AddRemoteCandidateWithCurrentToken", ChannelArgs({address.ToString(), protocol, nat64, share_network, peer_guid}), [&] { BrevantoTransportChannel::AddRemoteCandidateWithCurrentToken(address, protocol, nat64, share_network, peer_guid); });
}

void RecordingTransportChannel::SetDnsServers(const Json::Value& servers) {
  Forward("SetDnsServers", ChannelArgs({servers}), [&] { BrevantoTransportChannel::SetDnsServers(servers); });
}

void RecordingTransportChannel::Reset() {
  Forward("Reset", Json::Value(Json::arrayValue), [&] { BrevantoTransportChannel::Reset(); });
}

void RecordingTransportChannel::ResumeConnection() { Record("ResumeConnection"); }

void RecordingTransportChannel::SendDisconnectMessage(brevanto::disconnect_message_type type) {
  Record("SendDisconnectMessage", ChannelArgs({static_cast<int>(type)}));
}

void RecordingTransportChannel::GetTunnelConnectionsJson(Json::Value& connections) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections = connections_;
}

Json::Value RecordingTransportChannel::GetTunnelReportStats() {
  std::lock_guard<std::mutex> lock(mutex_);
  return tunnel_report_;
}

void RecordingTransportChannel::ScriptTunnelConnections(Json::Value connections) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_ = std::move(connections);
}

void RecordingTransportChannel::ScriptTunnelReport(Json::Value report) {
  std::lock_guard<std::mutex> lock(mutex_);
  tunnel_report_ = std::move(report);
}

uint64_t RecordingTransportChannel::GetAccountingTotalUsage() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (script_accounting_total_) return *script_accounting_total_;
  }
  return BrevantoTransportChannel::GetAccountingTotalUsage();
}

void RecordingTransportChannel::ResetAccountingTotalUsage() {
  Record("ResetAccountingTotalUsage");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (script_accounting_total_) script_accounting_total_ = 0;
  }
  BrevantoTransportChannel::ResetAccountingTotalUsage();
}

void RecordingTransportChannel::ScriptAccountingTotal(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_accounting_total_ = bytes;
}

void RecordingTransportChannel::SetConnectionChooserType(const std::string& mode) {
  Forward("SetConnectionChooserType", ChannelArgs({mode}), [&] { BrevantoTransportChannel::SetConnectionChooserType(mode); });
}

void RecordingTransportChannel::SetEncryptionEnabled(const std::string& guid, bool enabled) {
  Forward("SetEncryptionEnabled", ChannelArgs({guid, enabled}), [&] { BrevantoTransportChannel::SetEncryptionEnabled(guid, enabled); });
}

void RecordingTransportChannel::UpdateRetransmissionFlag() {
  Forward("UpdateRetransmissionFlag", Json::Value(Json::arrayValue), [&] { BrevantoTransportChannel::UpdateRetransmissionFlag(); });
}

void RecordingTransportChannel::setOverflowThreshold(double threshold) {
  Forward("setOverflowThreshold", ChannelArgs({threshold}), [&] { BrevantoTransportChannel::setOverflowThreshold(threshold); });
}

void RecordingTransportChannel::setPriorityOverflowThreshold(double threshold) {
  Forward("setPriorityOverflowThreshold", ChannelArgs({threshold}), [&] { BrevantoTransportChannel::setPriorityOverflowThreshold(threshold); });
}

void RecordingTransportChannel::UpdatePreferredProtocol() {
  Forward("UpdatePreferredProtocol", Json::Value(Json::arrayValue), [&] { BrevantoTransportChannel::UpdatePreferredProtocol(); });
}

void RecordingTransportChannel::SetPacketHeaderCompressionEnabled(bool enabled) {
  Forward("SetPacketHeaderCompressionEnabled", ChannelArgs({enabled}), [&] { BrevantoTransportChannel::SetPacketHeaderCompressionEnabled(enabled); });
}

void RecordingTransportChannel::SetAllowOpenWindow(bool allow) {
  Forward("SetAllowOpenWindow", ChannelArgs({allow}), [&] { BrevantoTransportChannel::SetAllowOpenWindow(allow); });
}

void RecordingTransportChannel::SendBondingFilterMessage(bool force) {
  Forward("SendBondingFilterMessage", ChannelArgs({force}), [&] { BrevantoTransportChannel::SendBondingFilterMessage(force); });
}

void RecordingTransportChannel::SetPacketAggregationEnabled(bool enabled) {
  Forward("SetPacketAggregationEnabled", ChannelArgs({enabled}), [&] { BrevantoTransportChannel::SetPacketAggregationEnabled(enabled); });
}

void RecordingTransportChannel::SetMaxRedundantSends(uint32_t count) {
  Forward("SetMaxRedundantSends", ChannelArgs({count}), [&] { BrevantoTransportChannel::SetMaxRedundantSends(count); });
}

void RecordingTransportChannel::SetNumTargetConnections(uint32_t upload, uint32_t download) {
  Forward("SetNumTargetConnections", ChannelArgs({upload, download}), [&] { BrevantoTransportChannel::SetNumTargetConnections(upload, download); });
}

void RecordingTransportChannel::SetFixedDelay(uint16_t delay_ms) {
  Forward("SetFixedDelay", ChannelArgs({delay_ms}), [&] { BrevantoTransportChannel::SetFixedDelay(delay_ms); });
}

brevanto::BrevantoTransportChannel::TcpCcaReapplyResult RecordingTransportChannel::ReapplyTcpCca(
    brevanto::TcpCcaValue value) {
  TcpCcaReapplyResult result;
  Forward("ReapplyTcpCca", ChannelArgs({brevanto::ToString(value)}), [&] {
    result = script_tcp_cca_result ? *script_tcp_cca_result : BrevantoTransportChannel::ReapplyTcpCca(value);
  });
  return result;
}

bool RecordingTransportChannel::HasConnections() const {
  return script_connections ? *script_connections : BrevantoTransportChannel::HasConnections();
}

bool RecordingTransportChannel::SessionStarted() const {
  return script_session_started ? *script_session_started : BrevantoTransportChannel::SessionStarted();
}

uint64_t RecordingTransportChannel::DatagramTunnelMtu() const {
  return script_datagram_mtu ? *script_datagram_mtu : BrevantoTransportChannel::DatagramTunnelMtu();
}

bool RecordingTransportChannel::IsOverlimit() const {
  return script_overlimit ? *script_overlimit : BrevantoTransportChannel::IsOverlimit();
}

int64_t RecordingTransportChannel::MsSinceServerContact() const {
  return script_ms_since_contact ? *script_ms_since_contact : BrevantoTransportChannel::MsSinceServerContact();
}

}  // namespace brevanto_test
