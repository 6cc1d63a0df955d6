// The analytics record that goes with every JSON request body, and the last-used settings
// file, on an initialised engine whose settings hold an account, vendor data, feature flags
// and a location: EnrichData of a 1 kB body with encryption under a stored reporting key,
// each lock section the record takes (the sum is what other threads may wait for), and the
// redaction and write of a 100 kB settings document.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <json/value.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/api/websocket_server.h"
#include "app/connect/location.h"
#include "app/engine/analytics_record.h"
#include "app/engine/brevanto.h"
#include "app/engine/component_factory.h"
#include "app/packetpath/appmonitor.h"
#include "base/jsonutil.h"
#include "base/process_paths.h"
#include "base/secret_encryption.h"
#include "base/system_data.h"
#include "rtc_base/thread.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {

// Reaches the engine's lock sections for the benchmark.
class EngineAnalyticsBenchPeer {
 public:
  explicit EngineAnalyticsBenchPeer(Brevanto& engine) : e_(engine) {}
  // The record's section of the state lock: the base record and the exit flag.
  Json::Value StateSection() {
    rtc::CritScope lock(&e_.stateLock);
    Json::Value copy = e_.baseAnalytics;
    benchmark::DoNotOptimize(e_.exiting.load());
    return copy;
  }
  // The reporting key's section of the settings lock: its envelope.
  Json::Value KeyEnvelope() { return e_.SecureStorageEnvelope(brevantosettings::Secure::REPORTING_KEY); }

 private:
  Brevanto& e_;
};

}  // namespace brevanto

namespace {

namespace keys = brevanto::brevantosettings;

Json::Value Parse(const std::string& text) {
  Json::Value value;
  brevanto::ParseJsonBounded(text, brevanto::JsonParseLimits(), &value);
  return value;
}

class QuietFactory : public brevanto::EngineComponentFactory {
 public:
  std::unique_ptr<brevanto::WebsocketServer> CreateApiServer(const std::string&, uint16_t,
                                                             const std::string&) override {
    return nullptr;
  }
  brevanto::AppMonitor* CreateAppMonitor() override { return nullptr; }
};

// An initialised engine in a fresh folder, on the calling thread as "main", with the settings
// of a signed-in user and a stored reporting key.
class BenchEngine {
 public:
  BenchEngine() {
    char pattern[] = "/tmp/brevanto_analytics_bench_XXXXXX";
    folder_ = mkdtemp(pattern) ? pattern : "";
    setPersistentDataPath(folder_.c_str());
    setTemporaryDataPath(folder_.c_str());
    brevanto::setCryptoKeyFolder(folder_);
    brevanto::settings::Instance(folder_ + "/settings.txt");
    engine_ = std::make_unique<brevanto::Brevanto>("127.0.0.1", 0, 0, &factory_);
    brevanto::Brevanto::pInstance_ = engine_.get();
    engine_->Initialize(false);
    engine_->remote_config()->SetEnabled(false);

    brevanto::settings* store = brevanto::settings::Instance();
    {
      rtc::CritScope lock(&store->_lock);
      (*store)[keys::ACCOUNTING_DATA] = Parse(R"({"accver":2,"email":"pat@example.test","hashId":"h-5d1c",
          "userId":4711,"source":"web","campaign":"spring","periodEndDate":"2027-01-01","bytesAvail":53687091200,
          "bytesUsed":1073741824,"isTeam":true,"teams":[17,23],"payTier":3,"isAutoAccount":false,"isDev":false,
          "appsflyerID":"af-1","advertisingID":"ad-1","suppressedUserMessageIds":["m1","m2"]})");
      (*store)[keys::VENDOR_USER_DATA] =
          R"({"partner":"example-isp","customerId":"c-0042","plan":"gold","region":"eu-west","flags":[1,2,3]})";
      (*store)[keys::APP_DETAILS]["app_name"] = "Brevanto Desktop";
      (*store)[keys::FEATURE_FLAGS] = Parse(R"({"detailedLocationReportingEnabled":false,"disableAutoaccount":false,
          "crashReportSettings":{"enabled":true},"logSubmissionSettings":{"url":"https://logs.example"},
          "streamingQuality":true,"bondingV2":true,"maxNetworks":8})");
    }
    brevanto::Location::Instance->setFakeLocation(
        Parse(R"({"latitude":52.52,"longitude":13.405,"countryCode":"DE","city":"Berlin","accuracyRadius":20})"),
        "bench");
    engine_->setBaseAnalytics(Parse(R"({"app":{"name":"Brevanto Desktop","build":"4121","channel":"stable"},
        "screen":{"width":2560,"height":1440},"install":{"source":"web"}})"),
                              true);
    engine_->setSecureStorage(keys::Secure::REPORTING_KEY, "00112233445566778899aabbccddeeff");
  }
  ~BenchEngine() {
    engine_.reset();
    brevanto::settings::overrideSaveHandler(brevanto::settings::SaveHandler());
    brevanto::settings::Deinit();
    brevanto::setCryptoKeyFolder("");
    setPersistentDataPath("");
    setTemporaryDataPath("");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  brevanto::Brevanto& engine() { return *engine_; }

 private:
  rtc::AutoThread main_;
  QuietFactory factory_;
  std::string folder_;
  std::unique_ptr<brevanto::Brevanto> engine_;
};

// A request body of about 1 kB.
Json::Value KilobytePayload() {
  Json::Value body(Json::objectValue);
  body["email"] = "pat@example.test";
  body["deviceName"] = "workstation-7";
  for (int i = 0; i < 15; ++i) {
    Json::Value entry(Json::objectValue);
    entry["guid"] = "adapter-guid-" + std::to_string(i);
    entry["type"] = i % 2 ? "Wi-Fi" : "Ethernet";
    entry["bytes"] = Json::UInt64(1234567890ull + i);
    body["networks"].append(entry);
  }
  return body;
}

void BM_EngineAnalytics_EnrichData(benchmark::State& state) {
  BenchEngine bench;
  const Json::Value payload = KilobytePayload();
  state.counters["payload_bytes"] = static_cast<double>(brevanto::CompactJsonLine(payload).size());
  size_t body_bytes = 0;
  for (auto _ : state) {
    Json::Value body = bench.engine().EnrichData(payload, true);
    body_bytes = body["brevantoData"].asString().size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["enciphered_bytes"] = static_cast<double>(body_bytes);
}
BENCHMARK(BM_EngineAnalytics_EnrichData)->Unit(benchmark::kMicrosecond);

// The reporting key's envelope deciphered: what every call would cost without keeping the
// deciphered key.
void BM_EngineAnalytics_ReportingKeyDecipher(benchmark::State& state) {
  BenchEngine bench;
  const Json::Value envelope = brevanto::EngineAnalyticsBenchPeer(bench.engine()).KeyEnvelope();
  for (auto _ : state) benchmark::DoNotOptimize(secureDecryptString(envelope));
}
BENCHMARK(BM_EngineAnalytics_ReportingKeyDecipher)->Unit(benchmark::kMicrosecond);

// The lock sections of one record, each on its own.
void BM_EngineAnalytics_LockStateSection(benchmark::State& state) {
  BenchEngine bench;
  brevanto::EngineAnalyticsBenchPeer peer(bench.engine());
  for (auto _ : state) benchmark::DoNotOptimize(peer.StateSection());
}
BENCHMARK(BM_EngineAnalytics_LockStateSection)->Unit(benchmark::kMicrosecond);

void BM_EngineAnalytics_LockSettingsSection(benchmark::State& state) {
  BenchEngine bench;
  for (auto _ : state) benchmark::DoNotOptimize(brevanto::ReadAnalyticsSettings());
}
BENCHMARK(BM_EngineAnalytics_LockSettingsSection)->Unit(benchmark::kMicrosecond);

// The referrer: the settings lock inside the state lock.
void BM_EngineAnalytics_LockReferrerSection(benchmark::State& state) {
  BenchEngine bench;
  for (auto _ : state) benchmark::DoNotOptimize(bench.engine().getReferrerJson());
}
BENCHMARK(BM_EngineAnalytics_LockReferrerSection)->Unit(benchmark::kMicrosecond);

void BM_EngineAnalytics_LockReportingKeySection(benchmark::State& state) {
  BenchEngine bench;
  brevanto::EngineAnalyticsBenchPeer peer(bench.engine());
  for (auto _ : state) benchmark::DoNotOptimize(peer.KeyEnvelope());
}
BENCHMARK(BM_EngineAnalytics_LockReportingKeySection)->Unit(benchmark::kMicrosecond);

// The settings document grown to 100 kB with remembered networks, as a long-used
// installation has them, then redacted and written.
void BM_EngineAnalytics_WriteLastUsedSettings100kB(benchmark::State& state) {
  BenchEngine bench;
  Json::Value document(Json::objectValue);
  {
    brevanto::settings* store = brevanto::settings::Instance();
    rtc::CritScope lock(&store->_lock);
    for (const Json::StaticString* key :
         {&keys::SETTINGS_VERSION, &keys::CACHED_NETWORKS, &keys::ACCOUNTING_DATA, &keys::FEATURE_FLAGS,
          &keys::CONNECTION_SETTINGS, &keys::PRIVACY_SETTINGS, &keys::LOCAL_PROXY_SETTINGS, &keys::SECURE_STORAGE,
          &keys::ANALYTICS_CACHE, &keys::VENDOR_USER_DATA, &keys::SERVER_SETTINGS, &keys::GEOIP_LOCATION_CACHE}) {
      if (store->isMember(*key)) document[*key] = (*store)[*key];
    }
  }
  Json::Value& networks = document[keys::CACHED_NETWORKS];
  if (!networks.isObject()) networks = Json::Value(Json::objectValue);
  for (int i = 0; brevanto::CompactJsonLine(document).size() < 100000;) {
    for (int end = i + 20; i < end; ++i) {
      Json::Value network(Json::objectValue);
      network["guid"] = "remembered-network-guid-" + std::to_string(i);
      network["name"] = "wlan" + std::to_string(i % 4);
      network["type"] = "Wi-Fi";
      network["ssid"] = "Cafe Network " + std::to_string(i);
      network["isp"] = "Example Telecom";
      network["priority"] = 1;
      network["lastSeen"] = Json::Int64(1767225600 + i);
      network["usage"] = Json::UInt64(123456789ull * (i + 1));
      networks[network["guid"].asString()] = network;
    }
  }
  state.counters["document_bytes"] = static_cast<double>(brevanto::CompactJsonLine(document).size());
  for (auto _ : state) {
    state.PauseTiming();
    Json::Value copy = document;
    state.ResumeTiming();
    bench.engine().WriteLastUsedSettings(copy);
  }
}
BENCHMARK(BM_EngineAnalytics_WriteLastUsedSettings100kB)->Unit(benchmark::kMillisecond);

}  // namespace
