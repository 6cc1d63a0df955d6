// In-tunnel control messages this side receives: the work every message does, then what
// each code asks for, including the echoes that confirm pending setting messages.
#include <json/reader.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "base/packet.h"
#include "base/timefunc.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_transport_channel.h"

namespace brevanto {
namespace {

// One line per this many ms at most about control messages that arrived in the clear.
constexpr int64_t kUnencryptedLogIntervalMs = 10000;

uint16_t ReadU16(const uint8_t* bytes) { return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]); }

uint32_t ReadU32(const uint8_t* bytes) {
  return (static_cast<uint32_t>(ReadU16(bytes)) << 16) | ReadU16(bytes + 2);
}

// Every DSCP rule block of `payload` of types 1, 3 and 4 equals the channel's table of its
// type; blocks of other types are not compared.
bool DscpEchoMatches(const uint8_t* payload, size_t length, const DscpRules& replication,
                     const DscpRules& retransmission) {
  const DscpRules monitoring;
  bool match = true;
  size_t offset = 0;
  for (int block = 0; block < 255 && offset < length; ++block) {
    DscpRules rules;
    const DscpRuleType type = convertDataToDscpRules(payload + offset, length - offset, rules);
    const size_t end = getDscpRuleEndOffset(payload + offset, length - offset);
    if (type == DSCP_RULE_NONE || end == 0) break;
    RTC_LOG(LS_INFO) << "Parsed DSCP rules, type: " << static_cast<int>(type) << ", rules: " << rules.size();
    const DscpRules* mine = nullptr;
    if (type == DSCP_RULE_REPLICATION) mine = &replication;
    if (type == DSCP_RULE_RETRANSMISSION) mine = &retransmission;
    if (type == DSCP_RULE_MONITORING_TAGS) mine = &monitoring;
    if (mine && rules != *mine) match = false;
    offset += end;
  }
  return match;
}

}  // namespace

void BrevantoTransportChannel::OnControlMessage(BrevantoConnection* connection, Packet* packet) {
  const uint16_t code = packet->GetFlowSequenceNumber();
  // The server sends every control message through the connection's encrypted session; one
  // that arrived in the clear, checked only by its checksum, may come from anyone on the path.
  if (!packet->GetWasEncrypted()) {
    ++unencrypted_control_drops_;
    const int64_t now = rtc::TimeMillis();
    if (unencrypted_control_log_ms_ < 0 || now - unencrypted_control_log_ms_ >= kUnencryptedLogIntervalMs) {
      unencrypted_control_log_ms_ = now;
      RTC_LOG(LS_WARNING) << "Dropping unencrypted control message " << code << " ("
                          << unencrypted_control_drops_ << " so far)";
    }
    return;
  }

  connection->ReceivedPingResponse(connection->total_latency(), std::string());
  ProcessPacketValues(packet);
  ProcessNonSequencedRxTxTime(connection, packet);

  const size_t length = packet->GetPayloadLength();
  const uint8_t* payload = packet->GetPacketPayload();
  switch (code) {
    case 5: {
      const uint8_t reason = length > 0 ? payload[0] : 0;
      RTC_LOG(LS_INFO) << "Received tunnel disconnect message with type " << static_cast<int>(reason);
      SignalDisconnectMessage(static_cast<disconnect_message_type>(reason));
      break;
    }
    case 10:
      if (length < 1) break;
      UpdateConnectionChooserType(static_cast<ConnectionChooserType>(payload[0]));
      ConnectionAlgUpdate(true, false, connection);
      break;
    case 11:
      if (length >= 1 && chooser_ && static_cast<int>(chooser_->type) == payload[0]) {
        CancelResend(MSG_RESEND_CONNECTION_ALG);
      }
      break;
    case 12: {
      if (length < 2) break;
      UpdateNetworkPriority(payload[0], static_cast<NetworkPriority>(payload[1]));
      // Byte 0 names the connection by this side's id; the confirmation goes back on it.
      if (BrevantoConnection* named = GetConnectionById(payload[0])) {
        const uint8_t echo[2] = {payload[0], payload[1]};
        SendTunnelMessage(13, echo, 2, "network priority update", named, false);
      }
      break;
    }
    case 13:
    case 31:
      break;
    case 14: {
      if (length == 0) {
        RTC_LOG(LS_ERROR) << "Received connection removal message with no payload";
        break;
      }
      const uint8_t remote_id = payload[0];
      const uint8_t local_id = length >= 2 ? payload[1] : 0;
      const uint16_t port = length >= 4 ? ReadU16(payload + 2) : 0;
      const bool graceful = length >= 5 && payload[4] != 0;
      RTC_LOG(LS_INFO) << "Received connection removal message for remote id: " << static_cast<int>(remote_id)
                       << ", local id: " << static_cast<int>(local_id) << ", port: " << port
                       << ", graceful: " << graceful;
      Post(MSG_REMOTE_CONNECTION_REMOVED, 0, new PostConnIdMessageData(local_id, remote_id, port, 0, graceful));
      break;
    }
    case 15: {
      if (length == 0) {
        RTC_LOG(LS_ERROR) << "Received connection removal confirmation message with no payload";
        break;
      }
      const uint8_t first = payload[0];
      const uint8_t second = length >= 2 ? payload[1] : 0;
      const uint16_t port = length >= 4 ? ReadU16(payload + 2) : 0;
      pending_connection_removals_.remove_if([&](const PostConnIdMessageData& e) {
        return e.local_id == first && e.remote_id == second && e.port == port;
      });
      break;
    }
    case 16:
      OnUnreliableReport(connection, packet);
      break;
    case 17:
      // The echo confirms only the value this side would send now.
      if (length >= 4 && ReadU32(payload) == static_cast<uint32_t>(std::lround(overflow_threshold_ * 1000.0))) {
        CancelResend(MSG_RESEND_SECONDARY_OVERFLOW);
      }
      break;
    case 18:
      if (length < 1) break;
      RTC_LOG(LS_INFO) << "Received max redundant sends message for " << static_cast<int>(payload[0]);
      if (payload[0] == max_redundant_sends_) CancelResend(MSG_RESEND_MAX_REDUNDANT_SENDS);
      break;
    case 19:
      if (length >= 1 && payload[0] == target_down_connections_) CancelResend(MSG_RESEND_TARGET_CONNECTIONS);
      break;
    case 22:
      // A connection-level notice counts against the named connection of this side before
      // the retransmissions are looked up.
      if (packet->GetFlowId() == 0 && length >= 3) {
        if (BrevantoConnection* named = GetConnectionById(payload[2])) named->add_sent_packet_lost(ReadU16(payload));
      }
      OnInBandMessage(connection, packet);
      break;
    case 23:
      OnInBandMessage(connection, packet);
      break;
    case 24:
      SignalRemoteFlowExpired(packet->GetFlowId());
      break;
    case 25:
      OnPacketUnavailable(packet);
      break;
    case 26:
      if (length >= 1 && (payload[0] != 0) == global_retransmission_) CancelResend(MSG_RESEND_GLOBAL_RETRANSMISSION);
      break;
    case 27:
      if (length >= 1 && (payload[0] != 0) == allow_open_window_) CancelResend(MSG_RESEND_ALLOW_OPEN_WINDOW);
      break;
    case 28:
      if (length >= 1 && (payload[0] != 0) == !prefer_tcp_connections_) CancelResend(MSG_RESEND_PREFERRED_PROTOCOL);
      break;
    case 29:
      if (length >= 1 && (payload[0] != 0) == PoorBondingConnectionFilter::FilteringEnabled()) {
        CancelResend(MSG_RESEND_BONDING_FILTER);
      }
      break;
    case 30:
      if (length >= 1 && (payload[0] != 0) == ProtocolConnectionFilter::WebSocketTransportForced()) {
        CancelResend(MSG_RESEND_WEBSOCKET_TRANSPORT);
      }
      break;
    case 32: {
      Json::Value echoed;
      Json::CharReaderBuilder builder;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      const char* text = reinterpret_cast<const char*>(payload);
      if (reader->parse(text, text + length, &echoed, nullptr) && echoed == dns_servers_) {
        CancelResend(MSG_RESEND_DNS_UPDATE);
      } else {
        RTC_LOG(LS_WARNING) << "DNS server ack failed";
      }
      break;
    }
    case 42:
      if (length >= 2 && (ReadU16(payload) != 0) == packet_aggregation_enabled_) {
        CancelResend(MSG_RESEND_PACKET_AGGREGATION);
      }
      break;
    case 43:
      if (length >= 1 && (payload[0] != 0) == header_compression_enabled_) CancelResend(MSG_RESEND_HEADER_COMPRESSION);
      break;
    case 45: {
      if (length < 2) {
        RTC_LOG(LS_WARNING) << "Recv reset flowstate, invalid payload length " << length;
        break;
      }
      uint16_t raw = 0;
      std::memcpy(&raw, payload, sizeof(raw));
      const uint16_t flow = ReadU16(payload);
      RTC_LOG(LS_INFO) << "Recv reset flowstate for flow num " << flow << " (" << raw << ")";
      SignalPacketHeaderCompressionResetFlowstate(flow);
      break;
    }
    case 46:
      OnDscpRulesEcho(packet);
      break;
    case 47:
      if (length < 2) {
        RTC_LOG(LS_WARNING) << "Received fixed delay message with invalid payload length " << length;
        break;
      }
      if (ReadU16(payload) == fixed_delay_ms_) CancelResend(MSG_RESEND_FIXED_DELAY);
      break;
    case 48:
      OnBackpressure(packet);
      break;
    default:
      RTC_LOG(LS_ERROR) << "Received unrecognized inband message: " << code;
      break;
  }
}

void BrevantoTransportChannel::OnUnreliableReport(BrevantoConnection* arriving, Packet* packet) {
  const size_t length = packet->GetPayloadLength();
  if (length < 1) return;
  const uint8_t* payload = packet->GetPacketPayload();
  BrevantoConnection* reported = GetConnectionByRemoteId(payload[0]);
  if (!reported) return;
  if (length >= 3) {
    const uint16_t port = ReadU16(payload + 1);
    if (reported->AcceptUnreliableSocketReport(port, packet->GetTxTime())) reported->SetConnectionSocketUnreliable(port);
    return;
  }
  // Word of a connection's trouble that came over that same connection (or its port) says
  // nothing about the connection.
  if (arriving == reported || arriving->PortId() == reported->PortId()) return;
  if (!reported->AcceptUnreliableReport(packet->GetTxTime())) return;
  RTC_LOG(LS_INFO) << "Remote peer reported connection unreliable, marking poor: " << reported->ToString();
  reported->SetPoorConnection(true);
  PostConnectionStatesUpdate();
  SetConnectionUnackedPackets(reported, true, true);
}

void BrevantoTransportChannel::OnPacketUnavailable(Packet* packet) {
  if (packet->GetPayloadLength() < 7) return;
  const uint8_t* payload = packet->GetPacketPayload();
  const uint16_t flow = ReadU16(payload);
  const uint16_t flow_sequence = ReadU16(payload + 2);
  const uint16_t connection_sequence = ReadU16(payload + 4);
  const uint8_t id = payload[6];
  reordering_buffer_.IgnorePacket(flow, flow_sequence, connection_sequence, LatencyClock());
  if (BrevantoConnection* connection = GetConnectionByRemoteId(id)) connection->IgnorePacket(connection_sequence);
  retrans_requests_.erase((static_cast<uint32_t>(id) << 16) | connection_sequence);
}

void BrevantoTransportChannel::OnDscpRulesEcho(Packet* packet) {
  const size_t length = packet->GetPayloadLength();
  RTC_LOG(LS_INFO) << "Received DSCP rules message with length " << length;
  if (DscpEchoMatches(packet->GetPacketPayload(), length, dscp_replication_rules_, dscp_retransmission_rules_)) {
    CancelResend(MSG_RESEND_DSCP_RULES);
  }
}

void BrevantoTransportChannel::OnBackpressure(Packet* packet) {
  uint8_t full = 0;
  uint16_t sequence = 0;
  std::vector<uint16_t> first;
  std::vector<uint16_t> second;
  if (!packet->GetBackpressurePayload(full, sequence, first, second)) return;
  if (backpressure_seen_ && !Packet::IsUint16LaterThan(sequence, backpressure_sequence_)) return;
  backpressure_seen_ = true;
  backpressure_sequence_ = sequence;
  SignalRemoteBackpressure(full != 0, first, second);
}

void BrevantoTransportChannel::OnRemoteConnectionRemoved(uint8_t remote_id, uint8_t local_id, uint16_t port,
                                                         bool graceful) {
  BrevantoConnection* connection = remote_id != 0 ? GetConnectionByRemoteId(remote_id)
                                   : local_id != 0 ? GetConnectionById(local_id)
                                                   : nullptr;
  if (connection) {
    if (port != 0) {
      sent_queue_.RemoveTimedOutBytes(port);
      connection->CloseConnectionSocket(port, graceful);
    } else if (!connection->IsCheckingUsability()) {
      if (remote_id != 0) {
        RTC_LOG(LS_INFO) << "Destroying connection with remote id: " << static_cast<int>(remote_id);
      } else {
        RTC_LOG(LS_INFO) << "Destroying connection with local id: " << static_cast<int>(local_id);
      }
      RTC_LOG(LS_INFO) << connection->ToString();
      connection->Destroy(true);
    }
  }
  SendConnectionRemoveMessage(remote_id, local_id, port, true, false, false);
}

}  // namespace brevanto
