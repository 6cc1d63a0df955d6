#include "app/packet_handler.h"

#include "tun/tun_manager.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {

PacketHandler::PacketHandler() = default;
PacketHandler::~PacketHandler() = default;

void PacketHandler::SetTunManager(std::shared_ptr<TunManager> tun_manager) { tun_manager_ = std::move(tun_manager); }

void PacketHandler::SetMainThread(rtc::Thread* main_thread) { main_thread_ = main_thread; }

void PacketHandler::SetTransportChannel(std::shared_ptr<BrevantoTransportChannel> channel) {
  channel_ = std::move(channel);
}

void PacketHandler::Initialize() {}

void PacketHandler::OnMessage(rtc::Message*) {}

void PacketHandler::Cleanup() {}

void PacketHandler::OnConnectionAvailable(bool) {}

void PacketHandler::ClearFlows() {}

void PacketHandler::ResetStats() {}

void PacketHandler::OnSleepResume(int) {}

Json::Value PacketHandler::GetStreamingStats() const { return Json::Value(Json::objectValue); }

Json::Value PacketHandler::GetStreamingReport(bool) const { return Json::Value(); }

void PacketHandler::ClearStreamingStats() {}

void PacketHandler::LogStats() {}

void PacketHandler::GetStatsJson(Json::Value&) const {}

}  // namespace brevanto
