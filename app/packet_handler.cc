/*
 * Passes statistics and counter calls on to a streaming manager, which exists only once
 * SetTransportChannel has been given a non-null channel. Until then the resets do nothing and the
 * getters return empty results. The channel therefore has to come before Initialize, which
 * otherwise has nothing to initialize.
 */
#include "app/packet_handler.h"

#include "net/base/streaming_manager.h"
#include "tun/tun_manager.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {

PacketHandler::PacketHandler() = default;
// Defined here because the header only forward-declares StreamingManager, and destroying the
// unique_ptr needs the complete type.
PacketHandler::~PacketHandler() = default;

void PacketHandler::SetTunManager(std::shared_ptr<TunManager> tun_manager) { tun_manager_ = std::move(tun_manager); }

void PacketHandler::SetMainThread(rtc::Thread* main_thread) { main_thread_ = main_thread; }

// A new channel replaces the streaming manager, and the new one is not initialized until
// Initialize is called again. A null channel leaves the earlier manager in place.
void PacketHandler::SetTransportChannel(std::shared_ptr<BrevantoTransportChannel> channel) {
  channel_ = std::move(channel);
  if (channel_) streaming_manager_ = std::make_unique<StreamingManager>(channel_, &flow_manager_);
}

void PacketHandler::Initialize() {
  if (streaming_manager_) streaming_manager_->Initialize();
}

void PacketHandler::OnMessage(rtc::Message*) {}

void PacketHandler::Cleanup() {
  if (streaming_manager_) streaming_manager_->ResetTotalCounts();
}

void PacketHandler::OnConnectionAvailable(bool) {}

void PacketHandler::ClearFlows() {}

void PacketHandler::ResetStats() {
  if (streaming_manager_) streaming_manager_->ResetTotalCounts();
}

void PacketHandler::OnSleepResume(int) {}

// ---- Streaming statistics, from the streaming manager when there is one.

bool PacketHandler::HasActiveStreams() const { return streaming_manager_ && streaming_manager_->HasActiveStreams(); }

Json::Value PacketHandler::GetStreamingStats() const {
  return streaming_manager_ ? streaming_manager_->GetStreamingStats() : StreamingManager::EmptyStreamingStats();
}

Json::Value PacketHandler::GetStreamingReport(bool reset) const {
  // Without a manager the report is a JSON null, unlike the statistics above, which have their own
  // empty form.
  return streaming_manager_ ? streaming_manager_->GetStreamingReport(reset) : Json::Value();
}

void PacketHandler::ClearStreamingStats() {
  if (streaming_manager_) streaming_manager_->ClearStreamingStats();
}

void PacketHandler::LogStats() {}

void PacketHandler::GetStatsJson(Json::Value&) const {}

}  // namespace brevanto
