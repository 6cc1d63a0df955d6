// The client's decoders of the engine's statistics events, each next to jsoncpp's parse of
// the same text: the event handler parses every event text and then decodes it, so a decode
// that costs more than the parse would double the work per event. Payloads are the size a
// busy client sees: 8 connections, 6 adapters with provider statistics, 5 periods, and a
// historic report of 300 samples of 2 adapters with 2 transports each.

#include <benchmark/benchmark.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "bench/client_payloads.h"
#include "clientsdk/WireFormat/typed_reads.h"
#include "clientsdk/records/session_stats.h"
#include "clientsdk/records/websocket_message_handler.h"

namespace {

using brevanto::client::WebsocketMessageHandler;

std::string CompactText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

using bench_payloads::ConnectionStatsPayload;

Json::Value NetworksPayload() {
  Json::Value payload(Json::objectValue);
  payload["data"] = bench_payloads::AdapterList();
  return payload;
}

Json::Value SessionStatsPayload() {
  Json::Value payload(Json::objectValue);
  for (const char* period : {"0", "4294967295", "24", "168", "720"}) {
    Json::Value stats(Json::objectValue);
    stats["bytes_recv"] = Json::Int64(912345678901);
    stats["bytes_sent"] = Json::Int64(81234567890);
    stats["encrypted_bytes_recv"] = Json::Int64(912345000000);
    stats["encrypted_bytes_sent"] = Json::Int64(81234000000);
    stats["max_download_mbps"] = 412.75;
    stats["max_upload_mbps"] = 88.5;
    stats["days_since_first"] = 412;
    stats["num_failovers"] = 37;
    stats["num_sessions"] = 120;
    stats["retrans_bytes"] = Json::Int64(123456789);
    stats["session_start_time"] = Json::Int64(1700000000);
    stats["total_connected_minutes"] = 86400;
    Json::Value& tun = stats["tun"];
    for (const char* key : {"packets_in", "packets_out", "bytes_in", "bytes_out", "buffer_waits", "packet_waits",
                            "read_queue", "dropped_incoming"}) {
      tun[key] = Json::Int64(987654321);
    }
    Json::Value& handler = stats["packet_handler"];
    for (const char* key : {"packets_in", "packets_out", "bytes_in", "bytes_out", "retries"}) {
      handler[key] = Json::Int64(87654321);
    }
    stats["cp_benefit"]["cp_detect"] = 3;
    stats["cp_benefit"]["cp_success"] = 2;
    Json::Value& streaming = stats["streaming"];
    for (const char* key :
         {"total_failover_saves", "total_speed_saves", "total_redundant_saves", "total_streams", "unique_saves"}) {
      streaming[key] = 42;
    }
    payload[period] = stats;
  }
  return payload;
}

// Sample texts as the engine writes them: connected and awake, then the hexadecimal fields.
std::string SampleText(int i) {
  char text[59];
  std::snprintf(text, sizeof(text), "10%016x%08x%08x%04x%02x%02x%016x", 15000000 + i, 12000 + i, 262144, 23, 1, 0,
                80000000 + i);
  return text;
}

Json::Value HistoricPayload() {
  Json::Value samples(Json::arrayValue);
  for (int i = 0; i < 300; ++i) {
    Json::Value sample(Json::objectValue);
    sample["time"] = Json::Int64(1700000000000 + int64_t{i} * 1000);
    for (const char* adapter : {"{8E3B0C4A-1F2D-4C5E-9A7B-100000000000}", "{8E3B0C4A-1F2D-4C5E-9A7B-100000000001}"}) {
      sample["connections"][adapter]["udp"] = SampleText(i);
      sample["connections"][adapter]["tcp"] = SampleText(i + 1);
    }
    samples.append(sample);
  }
  Json::Value payload(Json::objectValue);
  payload["data"] = samples;
  return payload;
}

// jsoncpp's parse of the payload's text, with one reader made beforehand as the client does.
void ParseText(benchmark::State& state, const Json::Value& payload) {
  const std::string text = CompactText(payload);
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (auto _ : state) {
    Json::Value parsed;
    const bool ok = reader->parse(text.data(), text.data() + text.size(), &parsed, nullptr);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

template <typename Decode>
void DecodeValue(benchmark::State& state, const Json::Value& payload, Decode decode) {
  const size_t textSize = CompactText(payload).size();
  for (auto _ : state) {
    auto decoded = decode(payload);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * textSize));
}

const WebsocketMessageHandler& Handler() { return WebsocketMessageHandler::sharedInstance(); }

void BM_ClientRecords_ConnectionStatsParse(benchmark::State& state) { ParseText(state, ConnectionStatsPayload()); }
void BM_ClientRecords_ConnectionStatsDecode(benchmark::State& state) {
  DecodeValue(state, ConnectionStatsPayload(),
              [](const Json::Value& payload) { return Handler().parseConnectionStats(payload); });
}
BENCHMARK(BM_ClientRecords_ConnectionStatsParse);
BENCHMARK(BM_ClientRecords_ConnectionStatsDecode);

void BM_ClientRecords_NetworksParse(benchmark::State& state) { ParseText(state, NetworksPayload()); }
void BM_ClientRecords_NetworksDecode(benchmark::State& state) {
  DecodeValue(state, NetworksPayload(), [](const Json::Value& payload) { return Handler().parseAdapterData(payload); });
}
BENCHMARK(BM_ClientRecords_NetworksParse);
BENCHMARK(BM_ClientRecords_NetworksDecode);

// As the facade decodes it: one record per member, its period from the member name.
void BM_ClientRecords_SessionStatsParse(benchmark::State& state) { ParseText(state, SessionStatsPayload()); }
void BM_ClientRecords_SessionStatsDecode(benchmark::State& state) {
  using namespace brevanto::client;
  DecodeValue(state, SessionStatsPayload(), [](const Json::Value& payload) {
    SessionStatPeriod periods;
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      SessionStats stats = SessionStats::fromJson(*it);
      const std::optional<int64_t> hours = parseDecimal(it.name());
      stats.period = hours ? fromRawValue<PERIODS>(static_cast<double>(*hours)).value_or(stats.period) : stats.period;
      periods.periods.push_back(stats);
    }
    return periods;
  });
}
BENCHMARK(BM_ClientRecords_SessionStatsParse);
BENCHMARK(BM_ClientRecords_SessionStatsDecode);

void BM_ClientRecords_HistoricParse(benchmark::State& state) { ParseText(state, HistoricPayload()); }
void BM_ClientRecords_HistoricDecode(benchmark::State& state) {
  DecodeValue(state, HistoricPayload(),
              [](const Json::Value& payload) { return Handler().parseConnectionStatsGroup(payload); });
}
BENCHMARK(BM_ClientRecords_HistoricParse);
BENCHMARK(BM_ClientRecords_HistoricDecode);

}  // namespace
