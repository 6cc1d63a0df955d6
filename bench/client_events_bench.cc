// Event delivery of the client's command handler: one engine event text from messageReceived,
// through the parse queue and the main loop, to the recording delegate's call, timed next to
// the bare parse and decode of the same text, which is all the work delivery could not
// avoid; and the events per second that the parse queue sustains when texts arrive back to
// back. Events are the size a busy client sees: connection statistics of 8 connections,
// networks of 6 adapters, streaming statistics of 20 streams; an empty session-statistics
// event shows what the queue and the main loop cost alone.
//
// The delivery figures are medians of per-event times ("bare_p50_us", "delivery_p50_us",
// "added_p50_us" = delivery minus bare), with the 99th percentile of delivery; the
// benchmark's own time column is the mean delivery time.

#include <benchmark/benchmark.h>
#include <json/value.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/jsonutil.h"
#include "bench/client_payloads.h"
#include "clientsdk/analytics/ulp_data.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/connection/brevanto_socket.h"
#include "clientsdk/connection/event_parsing.h"
#include "clientsdk/connection/web_socket_client.h"
#include "clientsdk/event_recorder.h"
#include "clientsdk/records/websocket_message_handler.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"

namespace {

using brevanto::client::AdapterData;
using brevanto::client::BrevantoHandler;
using brevanto::client::BrevantoSocket;
using brevanto::client::ConnectionStats;
using brevanto::client::EventRecorder;
using brevanto::client::ProcessRole;
using brevanto::client::StreamingStats;
using brevanto::client::ULPData;
using brevanto::client::WebsocketMessageHandler;
using brevanto::client::WebSocketClient;
using Clock = std::chrono::steady_clock;

enum class Kind { connectionStats, networks, streamingStats, emptySessionStats };

std::string Event(const char* type, const Json::Value& payload) {
  Json::Value event(Json::arrayValue);
  event.append(type);
  event.append(payload);
  return brevanto::CompactJsonText(event);
}

std::string ConnectionStatsText() {
  return Event("report_connection_stats", bench_payloads::ConnectionStatsPayload());
}

// The engine sends the adapters as a bare list.
std::string NetworksText() { return Event("report_networks", bench_payloads::AdapterList()); }

std::string StreamingStatsText() {
  Json::Value streams(Json::arrayValue);
  for (int i = 0; i < 20; ++i) {
    Json::Value stream(Json::objectValue);
    stream["active"] = i % 5 != 4;
    stream["duration"] = 600 + i;
    stream["id"] = Json::UInt64(7000000000ull + i);
    stream["start_time"] = Json::UInt64(1700000000ull + i);
    stream["upload_speed"] = 0.35 + i;
    stream["download_speed"] = 6.25 + i;
    stream["average_upload_speed"] = 0.3;
    stream["average_download_speed"] = 5.75;
    stream["group_id"] = i / 4;
    stream["name"] = i % 2 ? "video" : "call";
    stream["redundant_saves"] = i;
    stream["speed_saves"] = 2 * i;
    stream["failover_saves"] = i % 3;
    stream["health"] = i % 3;
    stream["remoteIp"] = "198.51.100." + std::to_string(10 + i);
    stream["remote_port"] = 443;
    stream["protocol"] = i % 2 ? "tcp" : "udp";
    stream["hostname"] = "media" + std::to_string(i) + ".example.com";
    stream["user_priority"] = i == 0;
    stream["retransmit_rate"] = 0.002;
    stream["rtt"] = 31.5;
    streams.append(stream);
  }
  Json::Value payload(Json::objectValue);
  payload["bonding_mode"] = "STR";
  payload["streams"] = streams;
  payload["badLoss"] = false;
  payload["badLatency"] = false;
  payload["badMemory"] = false;
  payload["badCpu"] = false;
  return Event("report_streaming_stats", payload);
}

std::string TextOf(Kind kind) {
  switch (kind) {
    case Kind::connectionStats:
      return ConnectionStatsText();
    case Kind::networks:
      return NetworksText();
    case Kind::streamingStats:
      return StreamingStatsText();
    case Kind::emptySessionStats:
      return Event("report_session_stats", Json::Value(Json::objectValue));
  }
  return std::string();
}

// What the delegate is handed, in number of records.
size_t ExpectedRecords(Kind kind) {
  switch (kind) {
    case Kind::connectionStats:
      return 8;
    case Kind::networks:
      return 6;
    case Kind::streamingStats:
      return 20;
    case Kind::emptySessionStats:
      return 0;
  }
  return 0;
}

// The parse and decode that the event handler does on the parse queue, without the queue and
// the main loop: the records the delegate gets, counted.
size_t BareDecode(Kind kind, const std::string& text) {
  const std::optional<brevanto::client::ParsedEvent> event = brevanto::client::parseEvent(text);
  if (!event || !event->payload) return 0;
  const WebsocketMessageHandler& decoder = WebsocketMessageHandler::sharedInstance();
  switch (kind) {
    case Kind::connectionStats: {
      // A payload of nothing but the connections is what the handler keeps and decodes.
      const std::optional<std::vector<ConnectionStats>> stats = decoder.parseConnectionStats(*event->payload);
      return stats ? stats->size() : 0;
    }
    case Kind::networks: {
      const std::optional<std::vector<AdapterData>> adapters = decoder.parseAdapterData(*event->payload);
      return adapters ? adapters->size() : 0;
    }
    case Kind::streamingStats:
      return decoder.parseStreamingStats(*event->payload).streams.size();
    case Kind::emptySessionStats:
      return event->payload->size();
  }
  return 0;
}

// The tests' recording delegate, counting the calls that end a delivery.
class CountingRecorder : public EventRecorder {
 public:
  CountingRecorder() : EventRecorder(&unused_lines_) {}
  void connectionStatsDidUpdate(const std::vector<ConnectionStats>& stats) override { Delivered(stats.size()); }
  void adapterDataDidUpdate(const std::vector<AdapterData>& adapters) override { Delivered(adapters.size()); }
  void streamingStatsDidUpdate(const StreamingStats& stats) override { Delivered(stats.streams.size()); }
  void sessionStatsDidUpdate(const Json::Value& stats) override { Delivered(stats.size()); }

  // Sleeps until `count` deliveries have been made, at most `limit`.
  bool SleepUntilDelivered(uint64_t count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_at_ = count;
    const bool reached =
        woken_.wait_for(lock, limit, [&] { return delivered.load(std::memory_order_acquire) >= count; });
    wake_at_ = 0;
    return reached;
  }

  std::atomic<uint64_t> delivered{0};
  std::atomic<size_t> lastRecords{0};

 private:
  void Delivered(size_t records) {
    lastRecords.store(records, std::memory_order_relaxed);
    const uint64_t now = delivered.fetch_add(1, std::memory_order_release) + 1;
    if (now == wake_at_.load(std::memory_order_relaxed)) {
      std::lock_guard<std::mutex> lock(mutex_);
      woken_.notify_one();
    }
  }
  std::mutex mutex_;
  std::condition_variable woken_;
  std::atomic<uint64_t> wake_at_{0};
  std::vector<std::string> unused_lines_;
};

// A local API client that never connects: the benchmark hands texts to the handler itself.
class UnusedClient : public WebSocketClient {
 public:
  void connect() override {}
  void write(const std::string&) override {}
  void disconnect(uint16_t) override {}
};

// A handler with its own main loop running on a thread, private defaults and notifications.
class Rig {
 public:
  Rig() {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    const std::string name = "client-events-bench." + std::to_string(::getpid()) + "." +
                             std::to_string(Clock::now().time_since_epoch().count());
    dir_ = (error ? std::filesystem::path("/tmp") : base) / name;
    std::filesystem::create_directories(dir_, error);
    defaults_ = std::make_shared<foundation::DefaultsStore>(dir_.string(), "defaults");
    runner_ = std::thread([this] { loop_.run(); });

    BrevantoSocket::Environment socket;
    socket.loop = &loop_;
    socket.defaults = defaults_;
    socket.center = &center_;
    socket.makeClient = [](int, foundation::MainLoop&, WebSocketClient::EventReceiver) {
      return std::make_unique<UnusedClient>();
    };
    socket.role = ProcessRole::application;
    socket_ = BrevantoSocket::create(std::move(socket));

    ULPData::Environment analytics;
    analytics.loop = &loop_;
    analytics.defaults = defaults_;
    analytics.sessionBusAddress = "unix:path=" + (dir_ / "no-bus").string();
    BrevantoHandler::Environment env;
    env.loop = &loop_;
    env.socket = socket_;
    env.defaults = defaults_;
    env.center = &center_;
    env.role = ProcessRole::application;
    env.analytics = ULPData::create(std::move(analytics));
    handler = BrevantoHandler::create(std::move(env));
    recorder = std::make_shared<CountingRecorder>();
    handler->setDelegate(recorder);
  }
  ~Rig() {
    // Every delivery has been waited for, so no job holds the handler; its parse queue ends here.
    handler.reset();
    loop_.post([socket = std::move(socket_)] {});
    loop_.quit();
    runner_.join();
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Spins until `count` deliveries have been made, at most 30 s.
  bool SpinUntilDelivered(uint64_t count) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    for (uint32_t round = 0;; ++round) {
      if (recorder->delivered.load(std::memory_order_acquire) >= count) return true;
      if ((round & 1023) == 0 && Clock::now() > deadline) return false;
    }
  }

  std::shared_ptr<BrevantoHandler> handler;
  std::shared_ptr<CountingRecorder> recorder;

 private:
  std::filesystem::path dir_;
  foundation::MainLoop loop_;
  foundation::NotificationCenter center_;
  std::shared_ptr<foundation::DefaultsStore> defaults_;
  std::shared_ptr<BrevantoSocket> socket_;
  std::thread runner_;
};

double Micros(Clock::duration elapsed) { return std::chrono::duration<double, std::micro>(elapsed).count(); }

double Percentile(std::vector<double> samples, double share) {
  if (samples.empty()) return 0;
  const size_t at = std::min(samples.size() - 1, static_cast<size_t>(share * static_cast<double>(samples.size())));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
  return samples[at];
}

// One event at a time: its bare parse and decode, then its delivery through the handler, each
// timed on its own. The benchmark thread waits for the delegate call spinning, so that its own
// wake-up is no part of the figure.
void BM_ClientEvents_Delivery(benchmark::State& state, Kind kind) {
  Rig rig;
  const std::string text = TextOf(kind);
  if (BareDecode(kind, text) != ExpectedRecords(kind)) {
    state.SkipWithError("the event text does not decode to its records");
    return;
  }
  std::vector<double> bare;
  std::vector<double> delivery;
  for (auto _ : state) {
    const Clock::time_point parse_start = Clock::now();
    benchmark::DoNotOptimize(BareDecode(kind, text));
    const Clock::time_point parse_end = Clock::now();

    const uint64_t wanted = rig.recorder->delivered.load(std::memory_order_acquire) + 1;
    const Clock::time_point sent = Clock::now();
    rig.handler->messageReceived(text);
    if (!rig.SpinUntilDelivered(wanted)) {
      state.SkipWithError("no delegate call within 30 s");
      break;
    }
    const Clock::time_point delivered = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(delivered - sent).count());
    bare.push_back(Micros(parse_end - parse_start));
    delivery.push_back(Micros(delivered - sent));
  }
  if (rig.recorder->lastRecords.load() != ExpectedRecords(kind)) {
    state.SkipWithError("the delegate got a different number of records");
    return;
  }
  const double bare_median = Percentile(bare, 0.5);
  const double delivery_median = Percentile(delivery, 0.5);
  state.counters["bare_p50_us"] = bare_median;
  state.counters["delivery_p50_us"] = delivery_median;
  state.counters["added_p50_us"] = delivery_median - bare_median;
  state.counters["delivery_p99_us"] = Percentile(delivery, 0.99);
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

// Batches of texts handed over back to back, as the socket does when events pile up; each
// batch ends when the delegate has had every event of it. The benchmark thread sleeps
// meanwhile, leaving the processors to the parse queue and the main loop.
void BM_ClientEvents_Throughput(benchmark::State& state, Kind kind) {
  constexpr int kBatch = 1000;
  Rig rig;
  const std::string text = TextOf(kind);
  for (auto _ : state) {
    const uint64_t wanted = rig.recorder->delivered.load(std::memory_order_acquire) + kBatch;
    for (int i = 0; i < kBatch; ++i) rig.handler->messageReceived(text);
    if (!rig.recorder->SleepUntilDelivered(wanted, std::chrono::seconds(30))) {
      state.SkipWithError("the batch was not delivered within 30 s");
      break;
    }
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_ClientEvents_Delivery, connection_stats_8, Kind::connectionStats)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ClientEvents_Delivery, networks_6, Kind::networks)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ClientEvents_Delivery, streaming_stats_20, Kind::streamingStats)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
// The smallest event that reaches the delegate: the cost of the two thread hops alone.
BENCHMARK_CAPTURE(BM_ClientEvents_Delivery, empty_session_stats, Kind::emptySessionStats)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ClientEvents_Throughput, connection_stats_8, Kind::connectionStats)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClientEvents_Throughput, networks_6, Kind::networks)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClientEvents_Throughput, streaming_stats_20, Kind::streamingStats)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClientEvents_Throughput, empty_session_stats, Kind::emptySessionStats)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
