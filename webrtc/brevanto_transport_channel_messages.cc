// The bonding channel's message handler: every timer of the channel is a message it posts to
// itself on its thread.
#include "base/timefunc.h"
#include "rtc_base/logging.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {

void BrevantoTransportChannel::OnUpdateConnectionStatesMessage() {
  UpdateConnectionStates(true);
  Post(MSG_CHECK_UNACKED_PACKETS);
  ResendPendingConnectionRemovals();
  if (poll_interval_index_ <= 6) ++poll_interval_index_;
  Post(MSG_UPDATE_CONNECTION_STATES, kPollIntervalsMs[poll_interval_index_]);
}

bool BrevantoTransportChannel::DeferWhileInactive(rtc::Message* msg, const char* name) {
  if (!connections_.empty() && active_) return false;
  RTC_LOG(LS_INFO) << "Retrying " << name << " for " << msg->message_id << " in 500ms";
  // The record moves on to the re-posted message.
  Post(msg->message_id, 500, msg->pdata);
  msg->pdata = nullptr;
  return true;
}

void BrevantoTransportChannel::OnMessage(rtc::Message* msg) {
  CachedTimeMillis::Reset();
  ++posted_messages_;
  switch (msg->message_id) {
    case MSG_UPDATE_CONNECTION_STATES:
      OnUpdateConnectionStatesMessage();
      break;
    case MSG_CONNECTION_STATES_UPDATE:
      UpdateConnectionStates(false);
      break;
    case MSG_TUNNEL_STATS_LOG:
      SignalLogStats();
      ReportTunnelStats();
      Post(MSG_TUNNEL_STATS_LOG, 60000);
      break;
    case MSG_CONNECTION_USAGE:
      UpdateConnectionUsage();
      Post(MSG_CONNECTION_USAGE, 30000);
      SignalUsageUpdated();
      break;
    case MSG_STATE_CHANGE:
      SignalStateChange();
      break;
    case MSG_PROTOCOL_STAGE:
      if (const auto* data = static_cast<const ProtocolStageData*>(msg->pdata)) {
        AttemptProtocolStage(data->port_id, data->protocol);
      }
      break;
    case MSG_UPDATE_MTU:
      UpdateMtu();
      break;
    case MSG_RECHECK_MATCHING_NETWORK:
      if (const auto* data = static_cast<const PostInBandMessageUIntData*>(msg->pdata)) {
        const uint8_t id = static_cast<uint8_t>(data->value);
        recheck_pending_.erase(id);
        if (BrevantoConnection* connection = GetConnectionById(id)) RecheckMatchingNetworkConnections(connection);
      }
      break;
    case MSG_TRANSPORT_SOCKET_UNRELIABLE:
      if (const auto* data = static_cast<const PostConnIdMessageData*>(msg->pdata)) {
        OnTransportSocketUnreliableMessage(*data);
      }
      break;
    case MSG_BLOCKED_THRESHOLD_RECHECK:
      blocked_recheck_time_ = 0;
      UpdateConnectionStates(false);
      break;
    case MSG_PACER_WAKEUP:
      // A wake-up overtaken by an earlier one: that one did the work or is still to come.
      if (pacer_wakeup_time_ == 0 || rtc::TimeMicros() < pacer_wakeup_time_) break;
      pacer_wakeup_time_ = 0;
      // The refresh also names held speed-test flows whose connection has credit again.
      if (send_blocked_ || !blocked_speedtest_flows_.empty()) UpdateWriteConnections(false, 1500, 0);
      // Moved packets go as the credit comes, whether or not the source has more to send.
      if (sent_queue_.HasOrphanedPackets()) {
        if (!send_blocked_ && blocked_speedtest_flows_.empty()) RefreshPacers();
        RetransmitOrphanedPackets();
      }
      if (send_blocked_ || !blocked_speedtest_flows_.empty() || sent_queue_.HasOrphanedPackets()) {
        SchedulePacerWakeup();
      }
      break;
    case MSG_SEQUENCE_ACK:
      if (ack_scheduled_) SendSequenceAck();
      break;
    case MSG_CHECK_UNACKED_PACKETS:
      if (loss_check_due_ms_ <= rtc::TimeMillis()) loss_check_due_ms_ = 0;
      CheckUnacknowledgedPackets();
      break;
    case MSG_POST_LOST_PACKET_RETRANSMIT:
      if (DeferWhileInactive(msg, "MSG_POST_LOST_PACKET_RETRANSMIT")) break;
      if (const auto* data = static_cast<const PostLostPacketMessage*>(msg->pdata)) {
        RetransmitLostPacket(data->flow, data->sequence, static_cast<int>(data->count), data->repeat,
                             data->connection_id);
      }
      break;
    case MSG_POST_LOST_PACKET_NOTIFICATION:
      if (DeferWhileInactive(msg, "MSG_POST_LOST_PACKET_NOTIFICATION")) break;
      if (const auto* data = static_cast<const PostLostPacketMessage*>(msg->pdata)) {
        OnLostPacketNotificationMessage(*data);
      }
      break;
    case MSG_RETRANSMIT_CONNECTION_INFLIGHT:
      if (!global_retransmission_ || DeferWhileInactive(msg, "MSG_RETRANSMIT_CONNECTION_INFLIGHT")) break;
      if (const auto* data = static_cast<const PostInBandMessageUIntData*>(msg->pdata)) {
        OnRetransmitConnectionInflightMessage(static_cast<uint8_t>(data->value));
      }
      break;
    case MSG_RESEND_CONNECTION_ALG:
    case MSG_RESEND_GLOBAL_RETRANSMISSION:
    case MSG_RESEND_ALLOW_OPEN_WINDOW:
    case MSG_RESEND_PREFERRED_PROTOCOL:
    case MSG_RESEND_BONDING_FILTER:
    case MSG_RESEND_PACKET_AGGREGATION:
    case MSG_RESEND_HEADER_COMPRESSION:
    case MSG_RESEND_WEBSOCKET_TRANSPORT:
    case MSG_RESEND_SECONDARY_OVERFLOW:
    case MSG_RESEND_DNS_UPDATE:
    case MSG_RESEND_MAX_REDUNDANT_SENDS:
    case MSG_RESEND_TARGET_CONNECTIONS:
    case MSG_RESEND_DSCP_RULES:
    case MSG_RESEND_FIXED_DELAY:
      OnResendMessage(msg);
      break;
    case MSG_REMOTE_CONNECTION_REMOVED:
      if (const auto* data = static_cast<const PostConnIdMessageData*>(msg->pdata)) {
        OnRemoteConnectionRemoved(data->remote_id, data->local_id, data->port, data->graceful);
      }
      break;
    default:
      RTC_LOG(LS_WARNING) << "BrevantoTransportChannel received unknown message with id " << msg->message_id;
      break;
  }
  // The loop deletes the record after this returns.
}

}  // namespace brevanto
