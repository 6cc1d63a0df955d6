#include "clientsdk/records/connection_stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/string_utils.h"
#include "clientsdk/WireFormat/typed_reads.h"
#include "clientsdk/records/websocket_message_handler.h"

namespace brevanto::client {
namespace {

ConnectionStats ReadLiveConnection(const Json::Value& json) {
  ConnectionStats stats;
  stats.connected = readFlag(json, "cnnct").value_or(stats.connected);
  stats.connectionUID = readText(json, "guid").value_or(stats.connectionUID);
  stats.inFlight = readWholeNumber(json, "bInF").value_or(stats.inFlight);
  stats.inFlightWindow = readWholeNumber(json, "bInFL").value_or(stats.inFlightWindow);
  stats.latencyMs = readWholeNumber(json, "ltMs").value_or(stats.latencyMs);
  stats.localIp = readText(json, "localIp").value_or(stats.localIp);
  stats.lossReceive = readDouble(json, "lsR").value_or(stats.lossReceive);
  stats.lossSend = readDouble(json, "lsS").value_or(stats.lossSend);
  stats.privateIp = readText(json, "privateIp").value_or(stats.privateIp);
  stats.protocolUsed = readText(json, "protocol").value_or(stats.protocolUsed);
  stats.numberOfSockets = readInteger<int32_t>(json, "numConns").value_or(stats.numberOfSockets);
  stats.remoteIp = readText(json, "remoteIp").value_or(stats.remoteIp);
  stats.sleeping = readFlag(json, "zzz").value_or(stats.sleeping);
  stats.totalBps = readWholeNumber(json, "totBps").value_or(stats.totalBps);
  stats.connectionID = readText(json, "key").value_or(stats.connectionID);
  stats.sendBps = readWholeNumber(json, "sndBps").value_or(stats.sendBps);
  stats.receiveBps = readWholeNumber(json, "rcvBps").value_or(stats.receiveBps);
  stats.sendEstimateMbps = readDouble(json, "sndEstMbps").value_or(stats.sendEstimateMbps);
  stats.receiveEstimateMbps = readDouble(json, "rcvEstMbps").value_or(stats.receiveEstimateMbps);
  stats.jitterMs = readWholeNumber(json, "jtms").value_or(stats.jitterMs);
  stats.mos = readWholeNumber(json, "mos").value_or(stats.mos);
  stats.sendBytes = readInteger<uint64_t>(json, "sndBytes").value_or(stats.sendBytes);
  stats.receiveBytes = readInteger<uint64_t>(json, "rcvBytes").value_or(stats.receiveBytes);
  stats.bondingFiltered = readFlag(json, "bondFilter").value_or(stats.bondingFiltered);
  stats.slowConnection = readFlag(json, "slowConn").value_or(stats.slowConnection);
  stats.poorConnection = readFlag(json, "poorConn").value_or(stats.poorConnection);
  return stats;
}

// The layout of a historic sample text: two decimal digits (connected, asleep), then
// fixed-width hexadecimal fields.
struct SampleField {
  size_t first;
  size_t width;
};
constexpr SampleField kSendRate{2, 16};
constexpr SampleField kInFlight{18, 8};
constexpr SampleField kInFlightWindow{26, 8};
constexpr SampleField kLatency{34, 4};
constexpr SampleField kReceiveLoss{38, 2};
constexpr SampleField kSendLoss{40, 2};
constexpr SampleField kReceiveRate{42, 16};

// Positions count characters. The engine writes ASCII; any other character becomes one "?",
// so it keeps its single place and spoils the field it falls in.
std::string_view SampleCharacters(const std::string& text, std::string* folded) {
  if (isAscii(text)) return text;
  for (const wchar_t character : utf8ToWide(text)) {
    folded->push_back(character < 0x80 ? static_cast<char>(character) : '?');
  }
  return *folded;
}

int64_t SampleDigit(std::string_view sample, size_t position) {
  if (position >= sample.size()) return 0;
  const char c = sample[position];
  return c >= '0' && c <= '9' ? c - '0' : 0;
}

// 0 for a field the text is too short for, or one holding anything but hexadecimal digits.
int64_t SampleHex(std::string_view sample, SampleField field) {
  if (sample.size() < field.first + field.width) return 0;
  const std::string_view digits = sample.substr(field.first, field.width);
  // The conversion takes a leading sign, which a field never holds; it refuses every other
  // character that is not a hexadecimal digit itself.
  if (hexDigitValue(digits.front()) < 0) return 0;
  return WebsocketMessageHandler::translatesHexToDecimal(digits);
}

int64_t SaturatingSum(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return a > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

ConnectionStats ReadSample(const std::string& text) {
  std::string folded;
  const std::string_view sample = SampleCharacters(text, &folded);
  const int64_t connectedDigit = SampleDigit(sample, 0);
  const int64_t sleepingDigit = SampleDigit(sample, 1);
  ConnectionStats stats;
  // An asleep connection counts as connected whatever its first digit.
  stats.connected = connectedDigit + sleepingDigit > 0;
  stats.sleeping = sleepingDigit > 0;
  stats.sendBps = SampleHex(sample, kSendRate);
  stats.inFlight = SampleHex(sample, kInFlight);
  stats.inFlightWindow = SampleHex(sample, kInFlightWindow);
  stats.latencyMs = SampleHex(sample, kLatency);
  stats.lossReceive = static_cast<double>(SampleHex(sample, kReceiveLoss)) / 100;
  stats.lossSend = static_cast<double>(SampleHex(sample, kSendLoss)) / 100;
  stats.receiveBps = SampleHex(sample, kReceiveRate);
  stats.totalBps = SaturatingSum(stats.sendBps, stats.receiveBps);
  return stats;
}

// The sample's "time" in whole milliseconds, the fraction dropped; nothing when it is no
// number or one outside the signed 64-bit range.
std::optional<int64_t> SampleTime(const Json::Value& sample) {
  const Json::Value* time = member(sample, "time");
  if (!time) return std::nullopt;
  // Whole numbers are taken exactly; a double would round the largest ones.
  if (const std::optional<int64_t> whole = wholeNumberValue(*time)) return whole;
  const std::optional<double> number = doubleValue(*time);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  const double truncated = std::trunc(*number);
  if (truncated < -0x1p63 || truncated >= 0x1p63) return std::nullopt;
  return static_cast<int64_t>(truncated);
}

bool AllMembersAreObjects(const Json::Value& object) {
  return std::all_of(object.begin(), object.end(), [](const Json::Value& value) { return value.isObject(); });
}

}  // namespace

std::optional<std::vector<ConnectionStats>> WebsocketMessageHandler::parseConnectionStats(
    const Json::Value& message) const {
  constexpr char kConnections[] = "connections";
  if (!hasKey(message, kConnections)) return std::nullopt;
  std::vector<ConnectionStats> connections;
  if (const Json::Value* elements = readObjectList(message, kConnections)) {
    connections.reserve(elements->size());
    for (const Json::Value& element : *elements) connections.push_back(ReadLiveConnection(element));
  }
  return connections;
}

std::optional<std::vector<ConnectionStatsGroup>> WebsocketMessageHandler::parseConnectionStatsGroup(
    const Json::Value& message) const {
  const Json::Value* samples = readObjectList(message, "data");
  if (!samples || samples->empty()) return std::nullopt;
  std::vector<ConnectionStatsGroup> groups;
  for (const Json::Value& sample : *samples) {
    const Json::Value* adapters = readObject(sample, "connections");
    if (!adapters || !AllMembersAreObjects(*adapters)) continue;
    const std::optional<int64_t> time = SampleTime(sample);
    if (!time) continue;
    for (auto adapter = adapters->begin(); adapter != adapters->end(); ++adapter) {
      const std::optional<std::string> adapterID = textValue(adapter.key());
      if (!adapterID) continue;
      for (auto transport = adapter->begin(); transport != adapter->end(); ++transport) {
        const std::optional<std::string> text = textValue(*transport);
        std::optional<std::string> protocol = textValue(transport.key());
        if (!text || !protocol) continue;
        ConnectionStatsGroup& group = groups.emplace_back(ConnectionStatsGroup{*time, ReadSample(*text)});
        group.connections.adapterID = *adapterID;
        group.connections.protocolUsed = std::move(*protocol);
      }
    }
  }
  return groups;
}

int64_t WebsocketMessageHandler::translatesHexToDecimal(std::string_view hex) {
  return parseHexadecimal(hex).value_or(0);
}

}  // namespace brevanto::client
