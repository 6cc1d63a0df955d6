// Readers of the statistics, disconnect-reason and system-data reports.

#include <cctype>
#include <cstdlib>
#include <string>

#include "sdklibrary/calls_common.h"
#include "sdklibrary/json_values.h"
#include "sdklibrary/readers.h"

namespace brevantosdk {
namespace {

constexpr uint16_t kMaxConnections = 275;
constexpr uint8_t kMaxPeriods = 5;
constexpr uint16_t kMaxDscpEntries = 64;
constexpr uint32_t kMaxStreams = 10;
// The packed text of one historic connection: flags, then hexadecimal fields.
constexpr size_t kPackedConnectionLength = 58;

BrevantoSDK_TransportMode TransportMode(const std::string& text) {
  for (int32_t value = BrevantoSDK_TransportMode_Tcp; value <= BrevantoSDK_TransportMode_Share;
       ++value) {
    const auto mode = static_cast<BrevantoSDK_TransportMode>(value);
    if (text == BrevantoSDK_TransportMode_toString(mode)) return mode;
  }
  return BrevantoSDK_TransportMode_Auto;
}

void ReadConnection(BrevantoSDK_ConnectionStats& c, const Json::Value& object) {
  c.inFlight = memberInt64(object, "bInF");
  c.inFlightWindow = memberInt64(object, "bInFL");
  c.connected = memberBool(object, "cnnct");
  c.sleeping = memberInt64(object, "zzz") != 0;
  copyText(c.adapterID, memberText(object, "guid"));
  copyText(c.connectionID, memberText(object, "key"));
  copyText(c.localIp, memberText(object, "localIp"));
  c.lossReceive = memberDouble(object, "lsR");
  c.lossSend = memberDouble(object, "lsS");
  c.latencyMs = memberInt64(object, "ltMs");
  copyText(c.privateIp, memberText(object, "privateIp"));
  c.protocol = jsonHasMember(object, "protocol") ? TransportMode(memberText(object, "protocol"))
                                                 : BrevantoSDK_TransportMode_Auto;
  c.numberOfSockets = memberUInt32(object, "numConns");
  copyText(c.remoteIp, memberText(object, "remoteIp"));
  c.totalBps = memberInt64(object, "totBps");
  c.sendBps = memberInt64(object, "sndBps");
  c.receiveBps = memberInt64(object, "rcvBps");
  c.sendEstimateMbps = memberDouble(object, "sndEstMbps");
  c.receiveEstimateMbps = memberDouble(object, "rcvEstMbps");
  c.jitterMs = jsonHasMember(object, "jtMs") ? memberInt32(object, "jtMs") : -1;
  c.mos = static_cast<float>(memberDouble(object, "mos"));
  c.sendBytes = memberUInt64(object, "sndBytes");
  c.receiveBytes = memberUInt64(object, "rcvBytes");
  c.congested = memberBool(object, "congested");
  c.uploadCongested = memberBool(object, "uploadCongested");
  c.downloadCongested = memberBool(object, "downloadCongested");
  c.bondingFiltered = memberBool(object, "bondFilter");
  c.slowConnection = memberBool(object, "slowConn");
  c.poorConnection = memberBool(object, "poorConn");
}

// One hexadecimal field of a packed text, read as strtoull reads it (so that a 16-digit field
// keeps its bits as a signed number); false when the field holds no hexadecimal digit.
bool HexField(const std::string& packed, size_t position, size_t width, int64_t* value) {
  const std::string field = packed.substr(position, width);
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(field.c_str(), &end, 16);
  if (end == field.c_str()) return false;
  *value = static_cast<int64_t>(parsed);
  return true;
}

// Fills one historic connection from its packed text; false when the text is not one.
bool ReadPackedConnection(BrevantoSDK_ConnectionStats& c, const std::string& packed) {
  if (packed.size() < kPackedConnectionLength) return false;
  int64_t send = 0, in_flight = 0, window = 0, latency = 0, loss_receive = 0, loss_send = 0,
          receive = 0;
  if (!HexField(packed, 2, 16, &send) || !HexField(packed, 18, 8, &in_flight) ||
      !HexField(packed, 26, 8, &window) || !HexField(packed, 34, 4, &latency) ||
      !HexField(packed, 38, 2, &loss_receive) || !HexField(packed, 40, 2, &loss_send) ||
      !HexField(packed, 42, 16, &receive)) {
    return false;
  }
  c.connected = packed[0] == '1';
  c.sleeping = packed[1] == '1';
  c.sendBps = send;
  c.inFlight = in_flight;
  c.inFlightWindow = window;
  c.latencyMs = latency;
  c.lossReceive = static_cast<double>(loss_receive) / 100.0;
  c.lossSend = static_cast<double>(loss_send) / 100.0;
  c.receiveBps = receive;
  c.totalBps = static_cast<int64_t>(static_cast<uint64_t>(send) + static_cast<uint64_t>(receive));
  c.connectionID[0] = '\0';
  c.localIp[0] = '\0';
  c.privateIp[0] = '\0';
  c.remoteIp[0] = '\0';
  c.sendEstimateMbps = 0;
  c.receiveEstimateMbps = 0;
  c.jitterMs = -1;
  c.mos = 0;
  return true;
}

// A period name read as an unsigned decimal number (a leading minus sign wraps); false when
// the name is not one.
bool PeriodHours(const std::string& name, uint32_t* hours) {
  if (name.empty() || std::isspace(static_cast<unsigned char>(name[0]))) return false;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(name.c_str(), &end, 10);
  if (end == name.c_str() || *end != '\0') return false;
  *hours = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

void setConnectionStats(BrevantoSDK_ConnectionStatsGroup& group, const Json::Value& payload) {
  group.time = 0;
  group.numConnections = 0;
  group.isHistoric = false;
  if (!jsonHasMember(payload, "connections") || !jsonHasMember(payload, "time")) return;
  group.time = jsonToUInt64(payload["time"]);
  const Json::Value& connections = payload["connections"];
  if (!connections.isArray() && !connections.isObject()) return;
  for (const Json::Value& connection : connections) {
    if (group.numConnections == kMaxConnections) break;
    ReadConnection(group.connections[group.numConnections++], connection);
  }
}

void setHistoricConnectionStats(BrevantoSDK_ConnectionStatsGroup& group,
                                const Json::Value& snapshot) {
  group.time = 0;
  group.numConnections = 0;
  group.isHistoric = true;
  if (!jsonHasMember(snapshot, "connections") || !jsonHasMember(snapshot, "time")) return;
  group.time = static_cast<uint64_t>(jsonToInt64(snapshot["time"]));
  const Json::Value& adapters = snapshot["connections"];
  if (!adapters.isObject()) return;
  // Member names come in ascending byte order.
  for (const std::string& adapter : adapters.getMemberNames()) {
    const Json::Value& transports = adapters[adapter];
    if (!transports.isObject()) continue;
    for (const std::string& transport : transports.getMemberNames()) {
      if (group.numConnections == kMaxConnections) return;
      BrevantoSDK_ConnectionStats& c = group.connections[group.numConnections];
      if (!ReadPackedConnection(c, jsonToString(transports[transport]))) continue;
      copyText(c.adapterID, adapter);
      c.protocol = TransportMode(transport);
      ++group.numConnections;
    }
  }
}

void fillSessionStats(BrevantoSDK_SessionStats& s, const Json::Value& object) {
  s.bytesReceived = memberInt64(object, "bytes_recv");
  s.bytesSent = memberInt64(object, "bytes_sent");
  s.encryptedBytesReceived = memberInt64(object, "encrypted_bytes_recv");
  s.encryptedBytesSent = memberInt64(object, "encrypted_bytes_sent");
  s.maxDownloadSpeed = memberDouble(object, "max_download_mbps");
  s.maxUploadSpeed = memberDouble(object, "max_upload_mbps");
  s.daysSinceFirst = memberInt32(object, "days_since_first");
  s.numFailovers = memberInt64(object, "num_failovers");
  s.numSessions = memberInt64(object, "num_sessions");
  s.retransBytes = memberInt64(object, "retrans_bytes");
  s.periodStartTime = memberInt64(object, "session_start_time");
  s.totalConnectedMinutes = memberInt64(object, "total_connected_minutes");
  s.mbpsDownBenefit = 0;
  s.mbpsUpBenefit = 0;
  // Counters that the engine sends as signed numbers land in unsigned fields unchanged.
  const auto counter = [](const Json::Value& o, const char* name) {
    return static_cast<uint64_t>(memberInt64(o, name));
  };
  const Json::Value& tun = jsonMember(object, "tun");
  s.tun.packetsIn = counter(tun, "packets_in");
  s.tun.packetsOut = counter(tun, "packets_out");
  s.tun.bytesIn = counter(tun, "bytes_in");
  s.tun.bytesOut = counter(tun, "bytes_out");
  s.tun.bufferWaits = counter(tun, "buffer_waits");
  s.tun.packetWaits = counter(tun, "packet_waits");
  s.tun.readQueue = counter(tun, "read_queue");
  s.tun.droppedIncoming = counter(tun, "dropped_incoming");
  const Json::Value& handler = jsonMember(object, "packet_handler");
  s.packetHandler.packetsIn = counter(handler, "packets_in");
  s.packetHandler.packetsOut = counter(handler, "packets_out");
  s.packetHandler.bytesIn = counter(handler, "bytes_in");
  s.packetHandler.bytesOut = counter(handler, "bytes_out");
  s.packetHandler.retries = counter(handler, "retries");
  const Json::Value& captive = jsonMember(object, "cp_benefit");
  s.captivePortal.detections = counter(captive, "cp_detect");
  s.captivePortal.successes = counter(captive, "cp_success");
  const Json::Value& streaming = jsonMember(object, "streaming");
  s.streaming.totalFailoverSaves = memberUInt64(streaming, "total_failover_saves");
  s.streaming.totalSpeedModeSaves = memberUInt64(streaming, "total_speed_saves");
  s.streaming.totalRedundantModeSaves = memberUInt64(streaming, "total_redundant_saves");
  s.streaming.totalStreams = memberUInt64(streaming, "total_streams");
  s.streaming.uniqueSaves = memberUInt64(streaming, "unique_saves");
  s.dscpCount = 0;
  const Json::Value& dscp = jsonMember(object, "dscp");
  if (!dscp.isArray()) return;
  for (const Json::Value& entry : dscp) {
    if (s.dscpCount == kMaxDscpEntries) break;
    BrevantoSDK_SessionDscpStats& d = s.dscp[s.dscpCount++];
    d.dscp = static_cast<uint8_t>(memberInt64(entry, "dscp"));
    d.bytesReceived = memberUInt64(entry, "rcvBytes");
    d.bytesSent = memberUInt64(entry, "sndBytes");
    d.sendBps = memberDouble(entry, "sndBps");
    d.receiveBps = memberDouble(entry, "rcvBps");
    d.transportBytesReceived = memberUInt64(entry, "transportRcvBytes");
    d.transportBytesSent = memberUInt64(entry, "transportSndBytes");
    d.transportSendBps = memberDouble(entry, "transportSndBps");
    d.transportReceiveBps = memberDouble(entry, "transportRcvBps");
  }
}

void setSessionStats(BrevantoSDK_SessionStatsResult& result, const Json::Value& payload) {
  result.numPeriods = 0;
  if (!payload.isObject()) return;
  for (const std::string& name : payload.getMemberNames()) {
    if (result.numPeriods == kMaxPeriods) break;
    uint32_t hours = 0;
    if (!PeriodHours(name, &hours)) continue;
    BrevantoSDK_SessionStats& period = result.periods[result.numPeriods++];
    period.period = static_cast<int32_t>(hours);
    fillSessionStats(period, payload[name]);
  }
}

void setStreamingStats(BrevantoSDK_StreamingStatsResult& result, const Json::Value& payload) {
  const std::string mode = memberText(payload, "bonding_mode");
  result.bondingMode = mode == "RD"    ? BrevantoSDK_BondingMode_Redundant
                       : mode == "STR" ? BrevantoSDK_BondingMode_Streaming
                                       : BrevantoSDK_BondingMode_Speed;
  result.numStreams = 0;
  result.badLoss = memberBool(payload, "badLoss");
  result.badLatency = memberBool(payload, "badLatency");
  result.badCpu = memberBool(payload, "badCpu");
  result.badMemory = memberBool(payload, "badMemory");
  const Json::Value& streams = jsonMember(payload, "streams");
  if (!streams.isArray() && !streams.isObject()) return;
  for (const Json::Value& object : streams) {
    if (result.numStreams == kMaxStreams) break;
    BrevantoSDK_StreamStats& s = result.streams[result.numStreams++];
    s.active = memberBool(object, "active");
    s.duration = memberUInt64(object, "duration");
    s.id = memberUInt64(object, "id");
    s.groupId = memberUInt64(object, "group_id");
    s.startTime = memberUInt64(object, "start_time");
    s.uploadSpeed = memberDouble(object, "upload_speed");
    s.downloadSpeed = memberDouble(object, "download_speed");
    s.averageUploadSpeed = memberDouble(object, "average_upload_speed");
    s.averageDownloadSpeed = memberDouble(object, "average_download_speed");
    s.redundantModeSaves = memberUInt64(object, "redundant_saves");
    s.speedModeSaves = memberUInt64(object, "speed_saves");
    s.failoverSaves = memberUInt64(object, "failover_saves");
    s.retransmitRate = memberDouble(object, "retransmit_rate");
    s.rtt = memberDouble(object, "rtt");
    const int32_t health = memberInt32(object, "health");
    s.health = health == 2   ? BrevantoSDK_StreamHealth_Good
               : health == 1 ? BrevantoSDK_StreamHealth_Poor
                             : BrevantoSDK_StreamHealth_Stopped;
    s.dscp = static_cast<uint8_t>(memberUInt32(object, "dscp"));
    copyText(s.remoteIp, memberText(object, "remoteIp"));
    s.remotePort = static_cast<uint16_t>(memberUInt32(object, "remote_port"));
    copyText(s.protocol, memberText(object, "protocol"));
    copyText(s.domain, memberText(object, "hostname"));
    s.userPriority = memberBool(object, "user_priority");
    copyText(s.name, memberText(object, "name"));
  }
}

BrevantoSDK_DisconnectReason disconnectReasonFromString(const std::string& text) {
  for (int32_t value = BrevantoSDK_DisconnectReason_Unknown;
       value <= BrevantoSDK_DisconnectReason_None; ++value) {
    const auto reason = static_cast<BrevantoSDK_DisconnectReason>(value);
    if (text == BrevantoSDK_DisconnectReason_toString(reason)) return reason;
  }
  return BrevantoSDK_DisconnectReason_Unknown;
}

void setDisconnectEvent(BrevantoSDK_DisconnectEventResult& result, const Json::Value& payload) {
  result.reason = disconnectReasonFromString(memberText(payload, "disconnectReason"));
  result.sessionEnd = memberInt64(payload, "sessionEnd");
  result.sessionLength = memberInt64(payload, "sessionLength");
  copyText(result.extendedDisconnectReason, memberText(payload, "extendedDisconnectReason"));
}

void setSystemData(BrevantoSDK_SystemDataResult& result, const Json::Value& payload) {
  copyText(result.uuid, memberText(payload, "uuid"));
  copyText(result.vendor, memberText(payload, "vendor"));
  copyText(result.model, memberText(payload, "model"));
  const std::string role = memberText(payload, "role");
  result.role = role == "router"    ? BrevantoSDK_DeviceRole_Router
                : role == "tevarel" ? BrevantoSDK_DeviceRole_Tevarel
                                    : BrevantoSDK_DeviceRole_Client;
}

}  // namespace brevantosdk
