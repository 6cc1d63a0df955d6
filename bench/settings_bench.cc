// The settings loader at engine start (migration, secure-storage work, component
// configuration and publication), on an empty document and on a version-2 document with
// bypass entries, traffic rules and legacy secrets. Every other thread waits for the settings
// lock that long at start.

#include <benchmark/benchmark.h>
#include <json/value.h>
#include <json/writer.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "app/api/websocket_server.h"
#include "app/engine/brevanto.h"
#include "app/engine/component_factory.h"
#include "app/packetpath/appmonitor.h"
#include "base/process_paths.h"
#include "base/secret_encryption.h"
#include "base/secure_storage_provider.h"
#include "rtc_base/thread.h"
#include "settings/settings.h"
#include "tests/support/memory_secure_storage.h"

namespace brevanto {

// Reaches the loader, which only the engine's start calls.
class SettingsLoaderTestPeer {
 public:
  explicit SettingsLoaderTestPeer(Brevanto& engine) : engine_(engine) {}
  bool Load() {
    bool found = false;
    engine_.loadSettings(found);
    return found;
  }

 private:
  Brevanto& engine_;
};

}  // namespace brevanto

namespace {

using MemoryStorage = brevanto_test::MemorySecureStorage;

// The engine's components without a local API server and watchdog.
class BenchFactory : public brevanto::EngineComponentFactory {
 public:
  std::unique_ptr<brevanto::WebsocketServer> CreateApiServer(const std::string&, uint16_t,
                                                             const std::string&) override {
    return nullptr;
  }
  brevanto::AppMonitor* CreateAppMonitor() override { return nullptr; }
};

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

Json::Value OldDocument() {
  Json::Value document(Json::objectValue);
  document["settings_version"] = 2;
  document["connection_settings"]["algorithm"] = "VMM";
  document["connection_settings"]["transport_mode"] = "websocket";
  document["privacy_settings"]["ipleak"] = true;
  document["privacy_settings"]["dns_addresses"].append("9.9.9.9");
  document["login_settings"]["username"] = "user@example.com";
  document["login_settings"]["password"] = encryptString("password", false, -1);
  document["login_settings"]["login_oauth_token"] = encryptString(std::string(600, 't'), false, -1);
  document["reporting_data"] = encryptString("reporting key", false, -1);
  document["remote_config"] = encryptString(R"({"directory_url":"d.example"})", false, -1);
  Json::Value& watchlist = document["local_proxy_settings_v3"]["domain_watchlist"];
  for (int i = 0; i < 21; ++i) {
    Json::Value entry(Json::objectValue);
    entry["id"] = "service_" + std::to_string(i);
    entry["title"] = "Service " + std::to_string(i);
    entry["enabled"] = true;
    for (int d = 0; d < 5; ++d) entry["watchedDomains"].append("host" + std::to_string(d) + ".s" + std::to_string(i) + ".example");
    watchlist.append(entry);
  }
  Json::Value& rules = document["traffic_rules"];
  for (int i = 0; i < 200; ++i) {
    Json::Value rule(Json::objectValue);
    rule["id"] = "rule_" + std::to_string(i);
    rule["description"] = "Rule " + std::to_string(i);
    Json::Value condition(Json::objectValue);
    condition["type"] = "ports";
    condition["value"].append(10000 + i);
    rule["conditions"].append(condition);
    Json::Value action(Json::objectValue);
    action["type"] = "priority";
    rule["actions"].append(action);
    rules.append(rule);
  }
  return document;
}

// One engine on this thread, started once; each iteration loads the settings again from the
// given document.
class LoaderBench {
 public:
  LoaderBench() : folder_(std::filesystem::temp_directory_path() / ("settings_bench_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(folder_);
    brevanto::setCryptoKeyFolder(folder_.string());
    setPersistentDataPath(folder_.c_str());
    setTemporaryDataPath(folder_.c_str());
    brevanto::settings::Instance((folder_ / "settings.txt").string());
    engine_ = std::make_unique<brevanto::Brevanto>("127.0.0.1", 9330, 9440, &factory_);
    brevanto::Brevanto::pInstance_ = engine_.get();
    engine_->SetSettingsSecureStorage(&storage_);
    engine_->Initialize(false);
    Drain();
  }
  ~LoaderBench() {
    engine_.reset();
    brevanto::settings::overrideSaveHandler(brevanto::settings::SaveHandler());
    brevanto::settings::Deinit();
    std::filesystem::remove_all(folder_);
  }

  void Run(benchmark::State& state, const Json::Value& document) {
    const std::string file = (folder_ / "document.json").string();
    std::ofstream(file) << Compact(document);
    for (auto _ : state) {
      state.PauseTiming();
      brevanto::settings::Instance()->open(file);
      storage_.records.clear();
      state.ResumeTiming();
      benchmark::DoNotOptimize(brevanto::SettingsLoaderTestPeer(*engine_).Load());
      state.PauseTiming();
      Drain();
      state.ResumeTiming();
    }
  }

 private:
  // Drops what the start posted to the engine thread.
  void Drain() {
    rtc::Message msg;
    for (int i = 0; i < 100000 && main_.Get(&msg, 0, false); ++i) delete msg.pdata;
  }

  std::filesystem::path folder_;
  rtc::AutoThread main_;
  BenchFactory factory_;
  MemoryStorage storage_;
  std::unique_ptr<brevanto::Brevanto> engine_;
};

void BM_Settings_LoadEmptyDocument(benchmark::State& state) {
  LoaderBench bench;
  bench.Run(state, Json::Value(Json::objectValue));
}
BENCHMARK(BM_Settings_LoadEmptyDocument)->Unit(benchmark::kMillisecond);

void BM_Settings_LoadVersion2Document(benchmark::State& state) {
  LoaderBench bench;
  bench.Run(state, OldDocument());
}
BENCHMARK(BM_Settings_LoadVersion2Document)->Unit(benchmark::kMillisecond);

}  // namespace
