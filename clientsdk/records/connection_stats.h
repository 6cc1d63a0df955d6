#ifndef CLIENTSDK_RECORDS_CONNECTION_STATS_H_
#define CLIENTSDK_RECORDS_CONNECTION_STATS_H_

#include <cstdint>
#include <string>

// The engine's tunnel connections, one per network and transport, live and as stored
// samples of the past. Rates and the call-quality score are in the engine's units; bytes in
// bytes, times in milliseconds. Plain values; any thread.

namespace brevanto::client {

// One tunnel connection, decoded by WebsocketMessageHandler::parseConnectionStats (live) or
// parseConnectionStatsGroup (historic samples, which carry fewer fields).
struct ConnectionStats {
  // Historic samples only; empty in live reports.
  std::string adapterID;
  bool connected = true;
  std::string connectionUID;
  // Bytes in flight and their limit.
  int64_t inFlight = 0;
  int64_t inFlightWindow = 0;
  int64_t latencyMs = 0;
  std::string localIp;
  // Fractions of packets lost.
  double lossReceive = 0;
  double lossSend = 0;
  std::string privateIp;
  // The transport.
  std::string protocolUsed;
  int32_t numberOfSockets = 0;
  std::string remoteIp;
  bool sleeping = false;
  int64_t totalBps = 0;
  // The engine's key of the connection.
  std::string connectionID;
  int64_t sendBps = 0;
  int64_t receiveBps = 0;
  // Estimated capacity, megabits per second.
  double sendEstimateMbps = 0;
  double receiveEstimateMbps = 0;
  // -1 when no jitter is known.
  int64_t jitterMs = -1;
  // The engine's call-quality score.
  int64_t mos = 0;
  uint64_t sendBytes = 0;
  uint64_t receiveBytes = 0;
  // The bonding filter has set the connection aside.
  bool bondingFiltered = false;
  bool slowConnection = false;
  bool poorConnection = false;

  // Every field equal; doubles compare as numbers, so a NaN is never equal.
  bool operator==(const ConnectionStats&) const = default;
};

// One connection of one historic sample.
struct ConnectionStatsGroup {
  // Milliseconds since 1970-01-01 UTC.
  int64_t time = 0;
  ConnectionStats connections;

  bool operator==(const ConnectionStatsGroup&) const = default;
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_RECORDS_CONNECTION_STATS_H_
