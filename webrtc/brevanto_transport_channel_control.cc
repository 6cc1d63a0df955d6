// In-tunnel control messages this side sends: building one message, choosing the
// connections it goes out on, the setting messages that are resent every second until the
// server confirms them, and the connection-removal and unreliable reports.
#include <json/writer.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/json_event_logger.h"
#include "base/packet.h"
#include "base/packet_pool.h"
#include "base/timefunc.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "settings/stat_keys.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {
namespace {

const StatKeys statKeys;
constexpr int kResendDelayMs = 1000;
constexpr size_t kMaxDscpPayload = 1024;
// Control packets are never taken smaller than this.
constexpr size_t kMinControlPacket = 100;

void AppendU16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value >> 8));
  bytes.push_back(static_cast<uint8_t>(value & 0xFF));
}

void AppendU32(std::vector<uint8_t>& bytes, uint32_t value) {
  AppendU16(bytes, static_cast<uint16_t>(value >> 16));
  AppendU16(bytes, static_cast<uint16_t>(value & 0xFFFF));
}

// One DSCP rule block: type, count, then (DSCP, value) pairs; at most `room` bytes.
void AppendRuleBlock(std::vector<uint8_t>& bytes, DscpRuleType type, const DscpRules& rules, size_t room) {
  const size_t at = bytes.size();
  bytes.resize(at + room);
  bytes.resize(at + convertDscpRulesToData(type, rules, bytes.data() + at, room));
}

// The name a failed send of `code` is logged with.
const char* MessageName(uint8_t code) {
  switch (code) {
    case 5:
      return "disconnect message";
    case 10:
      return "connection alg update";
    case 11:
      return "connection alg confirmation";
    case 12:
    case 13:
      return "network priority update";
    case 14:
      return "connection remove";
    case 15:
      return "connection remove confirmation";
    case 24:
      return "flow expired message";
    case 25:
      return "packet unavailable message";
    default:
      return "control message";
  }
}

}  // namespace

// ---- One message.

void BrevantoTransportChannel::SendControlMessage(uint8_t code, std::vector<uint8_t> payload,
                                                  BrevantoConnection* connection, bool force) {
  SendTunnelMessage(code, payload.data(), payload.size(), MessageName(code), connection, force);
}

void BrevantoTransportChannel::SendTunnelMessage(uint16_t code, const uint8_t* data, size_t length,
                                                 const char* name, BrevantoConnection* connection, bool force,
                                                 uint32_t resend_id, int delay_ms, rtc::MessageData* resend_data,
                                                 uint16_t flow_id) {
  if (control_message_hook_) {
    SentControlMessage message;
    message.code = static_cast<uint8_t>(code);
    message.payload.assign(data, data + length);
    message.connection = connection;
    message.force = force;
    control_message_hook_(message);
  }
  // A payload larger than the small class (a long DNS list, full DSCP tables) gets a packet
  // that holds it.
  rtc::scoped_refptr<Packet> packet(PacketManager.GetPacket(std::max(length, kMinControlPacket)));
  if (packet) {
    packet->SetPayloadLength(length);
    packet->SetFlags(Packet::MESSAGING_PACKET);
    packet->SetFlowSequenceNumber(code);
    packet->SetFlowId(flow_id);
    if (length > 0) std::memcpy(packet->GetPacketPayload(), data, length);
    if (!SendMessagingPacket(packet.get(), connection, force) && !write_connections_.empty()) {
      RTC_LOG(LS_WARNING) << "Failed to send " << name << ", with " << write_connections_.size()
                          << " active connections";
    }
  }
  if (resend_id == 0) {
    delete resend_data;
    return;
  }
  rtc::Thread::Current()->Clear(this, resend_id);
  Post(resend_id, delay_ms, resend_data);
}

bool BrevantoTransportChannel::SendMessagingPacket(Packet* packet, BrevantoConnection* connection, bool force) {
  CachedTimeMillis::Reset();
  BrevantoConnection* first = connection;
  if (!first) {
    first = PickMessagingConnection();
    messaging_connection_ = first;
  }
  if (first && first->IsPoorConnection()) first = nullptr;
  if (first && (first->sent_loss() > 0 || first->recv_loss() > 0)) force = true;
  const int target = force ? 3 : 1;
  int accepted = 0;
  auto send_on = [&](BrevantoConnection* c) {
    if (packet->GetFlag(Packet::SEQUENCE_LIST_PACKET)) packet->RemoveSequenceList();
    if (SendPacketOnConnection(packet, c) == 0) ++accepted;
  };
  if (first) {
    send_on(first);
    if (!force && accepted > 0) return true;
  }
  const std::vector<BrevantoConnection*> active = write_connections_;
  for (BrevantoConnection* c : active) {
    if (accepted >= target) break;
    if (c == first) continue;
    send_on(c);
  }
  return accepted > 0;
}

// ---- Setting messages, resent until confirmed.

void BrevantoTransportChannel::CancelResend(uint32_t id) { rtc::Thread::Current()->Clear(this, id); }

void BrevantoTransportChannel::ConnectionAlgUpdate(bool confirm, bool force, BrevantoConnection* connection) {
  if (!active_) return;
  if (!chooser_) {
    RTC_LOG(LS_ERROR) << "conn chooser is NULL, not able to send update";
    return;
  }
  const uint8_t type = static_cast<uint8_t>(chooser_->type);
  SendTunnelMessage(confirm ? 11 : 10, &type, 1, confirm ? "connection alg confirmation" : "connection alg update",
                    connection, force, MSG_RESEND_CONNECTION_ALG, kResendDelayMs, new rtc::TypedMessageData<bool>(confirm));
}

void BrevantoTransportChannel::SendSecondaryOverflowMessage(bool force) {
  const uint32_t kbps = static_cast<uint32_t>(std::lround(overflow_threshold_ * 1000.0));
  RTC_LOG(LS_INFO) << "Sending secondary overflow message, overflow = " << kbps << " Kbps";
  if (event_logger_) event_logger_->SetContext(statKeys.overflow_threshold, Json::Value(overflow_threshold_));
  std::vector<uint8_t> payload;
  AppendU32(payload, kbps);
  SendTunnelMessage(17, payload.data(), payload.size(), "secondary overflow message", nullptr, force,
                    MSG_RESEND_SECONDARY_OVERFLOW, kResendDelayMs);
}

void BrevantoTransportChannel::SendMaxRedundantSendsMessage(bool force) {
  RTC_LOG(LS_INFO) << "Sending max redundant sends message, max_redundant_sends = " << max_redundant_sends_;
  const uint8_t value = static_cast<uint8_t>(max_redundant_sends_ & 0xFF);
  SendTunnelMessage(18, &value, 1, "max redundant sends message", nullptr, force, MSG_RESEND_MAX_REDUNDANT_SENDS,
                    kResendDelayMs);
}

void BrevantoTransportChannel::SendNumTargetConnectionsMessage(bool force) {
  RTC_LOG(LS_INFO) << "Sending num target connections message = " << target_down_connections_;
  const uint8_t value = static_cast<uint8_t>(target_down_connections_ & 0xFF);
  SendTunnelMessage(19, &value, 1, "num target connections message", nullptr, force, MSG_RESEND_TARGET_CONNECTIONS,
                    kResendDelayMs);
}

void BrevantoTransportChannel::SendGlobalRetransmissionMessage(bool force) {
  const uint8_t value = global_retransmission_ ? 1 : 0;
  SendTunnelMessage(26, &value, 1, "global retransmission message", nullptr, force, MSG_RESEND_GLOBAL_RETRANSMISSION,
                    kResendDelayMs);
}

void BrevantoTransportChannel::SendAllowOpenWindowMessage(bool force) {
  const uint8_t value = allow_open_window_ ? 1 : 0;
  SendTunnelMessage(27, &value, 1, "allow open window message", nullptr, force, MSG_RESEND_ALLOW_OPEN_WINDOW,
                    kResendDelayMs);
}

void BrevantoTransportChannel::SendPreferredProtocolMessage(bool force) {
  UpdatePreferredConnectionProtocol();
  const uint8_t value = prefer_tcp_connections_ ? 0 : 1;
  SendTunnelMessage(28, &value, 1, "preferred protocol message", nullptr, force, MSG_RESEND_PREFERRED_PROTOCOL,
                    kResendDelayMs);
}

void BrevantoTransportChannel::SendBondingFilterMessage(bool force) {
  const uint8_t value = PoorBondingConnectionFilter::FilteringEnabled() ? 1 : 0;
  SendTunnelMessage(29, &value, 1, "bonding filter msg", nullptr, force, MSG_RESEND_BONDING_FILTER, kResendDelayMs);
}

void BrevantoTransportChannel::SendWebSocketTransportMessage(bool force) {
  if (!active_) return;
  const uint8_t value = ProtocolConnectionFilter::WebSocketTransportForced() ? 1 : 0;
  SendTunnelMessage(30, &value, 1, "websocket transport message", nullptr, force, MSG_RESEND_WEBSOCKET_TRANSPORT,
                    kResendDelayMs);
}

void BrevantoTransportChannel::SendPacketAggregationMessage(bool force) {
  std::vector<uint8_t> payload;
  AppendU16(payload, packet_aggregation_enabled_ ? 1 : 0);
  AppendU16(payload, static_cast<uint16_t>(Packet::MAX_ENCAPSULATED_PACKET));
  SendTunnelMessage(42, payload.data(), payload.size(), "packet aggregation message", nullptr, force,
                    MSG_RESEND_PACKET_AGGREGATION, kResendDelayMs);
}

void BrevantoTransportChannel::SendPacketHeaderCompressionMessage(bool force) {
  const uint8_t value = header_compression_enabled_ ? 1 : 0;
  SendTunnelMessage(43, &value, 1, "packet header compression message", nullptr, force, MSG_RESEND_HEADER_COMPRESSION,
                    kResendDelayMs);
}

void BrevantoTransportChannel::SendDnsUpdateMessage(bool force) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::string text = Json::writeString(builder, dns_servers_) + "\n";
  RTC_LOG(LS_INFO) << "SendDnsUpdateMessage " << text;
  SendTunnelMessage(31, reinterpret_cast<const uint8_t*>(text.data()), text.size(), "dns server ips", nullptr, force,
                    MSG_RESEND_DNS_UPDATE, kResendDelayMs);
}

void BrevantoTransportChannel::SendDscpRulesMessage(bool force) {
  if (!active_) return;
  std::vector<uint8_t> payload;
  AppendRuleBlock(payload, DSCP_RULE_REPLICATION, dscp_replication_rules_, kMaxDscpPayload - 2);
  AppendRuleBlock(payload, DSCP_RULE_RETRANSMISSION, dscp_retransmission_rules_, kMaxDscpPayload - 2 - payload.size());
  payload.push_back(4);
  payload.push_back(0);
  RTC_LOG(LS_INFO) << "Sending DSCP rules message with " << dscp_replication_rules_.size() << " rules and "
                   << dscp_retransmission_rules_.size() << " retransmission rules and " << 0
                   << " monitoring tags, total length " << payload.size();
  SendTunnelMessage(46, payload.data(), payload.size(), "DSCP rules message", nullptr, force, MSG_RESEND_DSCP_RULES,
                    kResendDelayMs);
}

void BrevantoTransportChannel::SendFixedDelayMessage(bool force) {
  if (!active_) return;
  RTC_LOG(LS_INFO) << "Sending fixed delay message, delay = " << fixed_delay_ms_;
  std::vector<uint8_t> payload;
  AppendU16(payload, fixed_delay_ms_);
  SendTunnelMessage(47, payload.data(), payload.size(), "fixed delay message", nullptr, force, MSG_RESEND_FIXED_DELAY,
                    kResendDelayMs);
}

void BrevantoTransportChannel::UpdateRetransmissionFlag() {
  bool value = true;
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    const Json::Value& section = (*store)[brevantosettings::CONNECTION_SETTINGS];
    if (section.isObject() && section["retransmission_enabled"].isBool()) {
      value = section["retransmission_enabled"].asBool();
    }
  }
  RTC_LOG(LS_INFO) << "global_retransmission_ set to " << value;
  const bool changed = value != global_retransmission_;
  global_retransmission_ = value;
  if (changed) SendGlobalRetransmissionMessage(false);
}

void BrevantoTransportChannel::SendInitialUpdates() {
  RTC_LOG(LS_INFO) << "Sending initial updates";
  ConnectionAlgUpdate(false, false, nullptr);
  SendSecondaryOverflowMessage(false);
  SendGlobalRetransmissionMessage(false);
  SendAllowOpenWindowMessage(false);
  SendPreferredProtocolMessage(false);
  SendBondingFilterMessage(false);
  SendPacketAggregationMessage(false);
  SendPacketHeaderCompressionMessage(false);
  SendWebSocketTransportMessage(false);
  SendDnsUpdateMessage(false);
  SendMaxRedundantSendsMessage(false);
  SendNumTargetConnectionsMessage(false);
  SendDscpRulesMessage(false);
  SendFixedDelayMessage(false);
}

void BrevantoTransportChannel::OnResendMessage(rtc::Message* msg) {
  switch (msg->message_id) {
    case MSG_RESEND_CONNECTION_ALG: {
      // The record says whether the message to resend is the confirmation.
      const auto* data = static_cast<const rtc::TypedMessageData<bool>*>(msg->pdata);
      ConnectionAlgUpdate(data && data->data(), true, nullptr);
      break;
    }
    case MSG_RESEND_GLOBAL_RETRANSMISSION:
      SendGlobalRetransmissionMessage(true);
      break;
    case MSG_RESEND_ALLOW_OPEN_WINDOW:
      SendAllowOpenWindowMessage(true);
      break;
    case MSG_RESEND_PREFERRED_PROTOCOL:
      SendPreferredProtocolMessage(true);
      break;
    case MSG_RESEND_BONDING_FILTER:
      SendBondingFilterMessage(true);
      break;
    case MSG_RESEND_PACKET_AGGREGATION:
      SendPacketAggregationMessage(true);
      break;
    case MSG_RESEND_HEADER_COMPRESSION:
      SendPacketHeaderCompressionMessage(true);
      break;
    case MSG_RESEND_WEBSOCKET_TRANSPORT:
      SendWebSocketTransportMessage(true);
      break;
    case MSG_RESEND_SECONDARY_OVERFLOW:
      SendSecondaryOverflowMessage(true);
      break;
    case MSG_RESEND_DNS_UPDATE:
      SendDnsUpdateMessage(true);
      break;
    case MSG_RESEND_MAX_REDUNDANT_SENDS:
      SendMaxRedundantSendsMessage(true);
      break;
    case MSG_RESEND_TARGET_CONNECTIONS:
      SendNumTargetConnectionsMessage(true);
      break;
    case MSG_RESEND_DSCP_RULES:
      SendDscpRulesMessage(true);
      break;
    case MSG_RESEND_FIXED_DELAY:
      SendFixedDelayMessage(true);
      break;
    default:
      break;
  }
}

// ---- One-shot messages.

void BrevantoTransportChannel::SendDisconnectMessage(disconnect_message_type reason) {
  if (!active_) return;
  const uint8_t value = static_cast<uint8_t>(reason);
  SendTunnelMessage(5, &value, 1, "disconnect message", nullptr, true);
}

bool BrevantoTransportChannel::SendPacketHeaderCompressionResetFlowstateMessage(uint16_t flow_id) {
  if (!active_) return false;
  std::vector<uint8_t> payload;
  AppendU16(payload, flow_id);
  uint16_t field = 0;
  std::memcpy(&field, payload.data(), sizeof(field));
  RTC_LOG(LS_INFO) << "Sending packet header compression reset flowstate message, flow num " << flow_id << " ("
                   << field << ")";
  SendTunnelMessage(45, payload.data(), payload.size(), "packet header compression reset flowstate message", nullptr,
                    false);
  return true;
}

void BrevantoTransportChannel::SendFlowExpiredMessage(uint16_t flow, bool force) {
  SendTunnelMessage(24, nullptr, 0, "flow expired message", nullptr, force, 0, 0, nullptr, flow);
}

void BrevantoTransportChannel::SendRemoveMessageForConnection(BrevantoConnection* connection, uint16_t port,
                                                              bool graceful) {
  QueueConnectionRemoval(connection->Id(), connection->RemoteId(), port, graceful);
}

void BrevantoTransportChannel::QueueConnectionRemoval(uint8_t local_id, uint8_t remote_id, uint16_t port,
                                                      bool graceful) {
  pending_connection_removals_.emplace_back(local_id, remote_id, port, 0, graceful);
  SendConnectionRemoveMessage(local_id, remote_id, port, false, false, graceful);
}

void BrevantoTransportChannel::SendConnectionRemoveMessage(uint8_t first, uint8_t second, uint16_t port,
                                                           bool confirmation, bool force, bool graceful) {
  if (!confirmation) {
    auto entry = std::find_if(pending_connection_removals_.begin(), pending_connection_removals_.end(),
                              [&](const PostConnIdMessageData& e) {
                                return e.local_id == first && e.remote_id == second && e.port == port;
                              });
    if (entry == pending_connection_removals_.end()) return;
    ++entry->attempts;
    if (entry->attempts > 3) return;
  }
  std::vector<uint8_t> payload = {first, second};
  if (port != 0) {
    AppendU16(payload, port);
    if (!confirmation) payload.push_back(graceful ? 1 : 0);
  }
  SendTunnelMessage(confirmation ? 15 : 14, payload.data(), payload.size(),
                    confirmation ? "connection remove confirmation" : "connection remove", nullptr, force);
}

void BrevantoTransportChannel::ResendPendingConnectionRemovals() {
  for (auto it = pending_connection_removals_.begin(); it != pending_connection_removals_.end();) {
    SendConnectionRemoveMessage(it->local_id, it->remote_id, it->port, false, true, it->graceful);
    if (it->attempts >= 4) {
      it = pending_connection_removals_.erase(it);
    } else {
      ++it;
    }
  }
}

bool BrevantoTransportChannel::SendConnectionUnreliableMessage(BrevantoConnection* connection, uint16_t port) {
  std::vector<uint8_t> payload = {connection->Id()};
  if (port != 0) AppendU16(payload, port);
  if (control_message_hook_) {
    SentControlMessage message;
    message.code = 16;
    message.payload = payload;
    message.connection = connection;
    control_message_hook_(message);
  }
  // Word about the only connection could only travel over that connection.
  if (port == 0 && write_connections_.size() < 2) return false;
  rtc::scoped_refptr<Packet> packet(PacketManager.GetPacket(kMinControlPacket));
  if (!packet) return false;
  int counted = 0;
  const std::vector<BrevantoConnection*> active = write_connections_;
  for (BrevantoConnection* c : active) {
    if (counted >= 3) break;
    if (port == 0 && (c == connection || c->PortId() == connection->PortId())) continue;
    packet->SetPayloadLength(payload.size());
    packet->SetFlags(Packet::MESSAGING_PACKET);
    packet->SetFlowSequenceNumber(16);
    packet->SetFlowId(0);
    std::memcpy(packet->GetPacketPayload(), payload.data(), payload.size());
    if (SendPacketOnConnection(packet.get(), c) == 0 && c != connection) ++counted;
  }
  return counted > 0;
}

}  // namespace brevanto
