// The shares report of network sharing: buildAvailableShares over 200 peer records and 20
// live links, without a usage database and with one on a memory-backed file system (the
// per-peer usage is cached for the day after its first query, as in the engine).

#include <benchmark/benchmark.h>
#include <json/value.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/brevantosettings.h"
#include "app/settings.h"
#include "app/usage/brevanto_db.h"
#include "networksharing/caching_secure_storage.h"
#include "networksharing/share_connection.h"
#include "networksharing/share_controller.h"
#include "tests/support/memory_secure_storage.h"

namespace {

using networksharing::ShareController;

constexpr int kRecords = 200;
constexpr int kLinks = 20;

std::string PeerUuid(int n) {
  char text[37];
  std::snprintf(text, sizeof(text), "00000000-0000-4000-8000-%012d", n);
  return text;
}

// A fresh folder on a memory-backed file system when there is one, removed with what it holds.
class MemoryFolder {
 public:
  MemoryFolder() {
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (base / "sharing_bench.XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~MemoryFolder() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// 200 records (every other one paired, each with a cached descriptor) and 20 links.
class SharesFixture {
 public:
  explicit SharesFixture(bool withDatabase) {
    brevanto::settings::Instance(folder_.File("settings.txt"));
    if (withDatabase) brevanto::BrevantoDb::Init(rtc::Pathname(folder_.File("sql.db")), rtc::Pathname());
    Json::Value records(Json::arrayValue);
    for (int i = 0; i < kRecords; ++i) {
      const std::string uuid = PeerUuid(i);
      Json::Value record(Json::objectValue);
      record["initialized"] = true;
      record["uuid"] = uuid;
      record["display_name"] = "Peer " + std::to_string(i);
      record["supports_host"] = true;
      record["auto_reconnect"] = true;
      record["peer_as_host"]["allow"] = true;
      record["peer_as_client"]["allow"] = true;
      record["reported"] = true;
      Json::Value& cached = record["networkCache"]["192.168.1.10"];
      cached["u"] = uuid;
      cached["p"] = 9440;
      cached["a"].append("192.168.1." + std::to_string(20 + i % 200));
      records.append(record);
      if (i % 2 == 0) {
        memory_.setSecureStorage(networksharing::ShareConnection::getAuthTokenKeyFor(uuid), "token-" + uuid);
      }
      if (brevanto::BrevantoDb* db = brevanto::BrevantoDb::_instance.load()) db->updateUsageFor(uuid + "/tunnel-1", 1000 + i);
    }
    {
      brevanto::settings* store = brevanto::settings::Instance();
      rtc::CritScope lock(&store->_lock);
      (*store)[brevanto::brevantosettings::NETWORK_SHARING_PEERS] = records;
    }
    for (int i = 0; i < kLinks; ++i) snapshots_.push_back({PeerUuid(i * 7), "Live " + std::to_string(i), true, 2, 1});
    if (brevanto::BrevantoDb* db = brevanto::BrevantoDb::_instance.load()) db->thread()->BlockingCall([] {});
  }
  ~SharesFixture() {
    if (brevanto::BrevantoDb::_instance.load()) brevanto::BrevantoDb::Deinit();
    brevanto::settings::Deinit();
  }

  Json::Value Build() { return ShareController::buildAvailableShares(snapshots_, &tokens_); }

 private:
  MemoryFolder folder_;
  brevanto_test::MemorySecureStorage memory_;
  networksharing::CachingSecureStorage tokens_{&memory_};
  std::vector<ShareController::ConnectionSnapshot> snapshots_;
};

void BM_Sharing_BuildAvailableShares(benchmark::State& state) {
  SharesFixture fixture(state.range(0) != 0);
  size_t listed = fixture.Build().size();
  for (auto _ : state) {
    Json::Value shares = fixture.Build();
    benchmark::DoNotOptimize(shares);
  }
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_Sharing_BuildAvailableShares)->ArgName("usage_db")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
