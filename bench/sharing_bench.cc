// Network sharing: a heartbeat written and read, as the peer link does every few seconds per
// host, a connect code (a doubly Base64-encoded share descriptor) read, and the shares report
// (buildAvailableShares) over 200 peer records and 20 live links, without a usage database
// and with one on a memory-backed file system (the per-peer usage is cached for the day after
// its first query, as in the engine).
#include <benchmark/benchmark.h>
#include <json/value.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "networksharing/caching_secure_storage.h"
#include "networksharing/connection_packet.h"
#include "networksharing/share_connection.h"
#include "networksharing/share_controller.h"
#include "networksharing/share_data.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "tests/support/memory_secure_storage.h"

namespace {

using networksharing::ConnectionMsg;
using networksharing::ConnectionPacketBuilder;
using networksharing::ConnectionPacketDataType;
using networksharing::ConnectionPacketReader;

std::string BenchBase64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

void BM_Sharing_HeartbeatBuildAndRead(benchmark::State& state) {
  uint16_t sequence = 0;
  for (auto _ : state) {
    ConnectionPacketBuilder builder(ConnectionMsg::HEARTBEAT);
    builder.addBool(ConnectionPacketDataType::HEARTBEAT_IS_REPLY, false);
    builder.addUInt16(ConnectionPacketDataType::HEARTBEAT_SEQUENCE, ++sequence);
    const ConnectionPacketReader reader(builder.getPacket(), builder.getTotalLength());
    bool is_reply = true;
    uint16_t read_sequence = 0;
    benchmark::DoNotOptimize(reader.readBool(ConnectionPacketDataType::HEARTBEAT_IS_REPLY, is_reply));
    benchmark::DoNotOptimize(reader.readUInt16(ConnectionPacketDataType::HEARTBEAT_SEQUENCE, read_sequence));
    benchmark::DoNotOptimize(is_reply);
    benchmark::DoNotOptimize(read_sequence);
  }
}
BENCHMARK(BM_Sharing_HeartbeatBuildAndRead);

void BM_Sharing_ConnectCodeRead(benchmark::State& state) {
  const std::string descriptor =
      R"({"u":"0e9d8c7b-6a59-4847-9635-241302f1e0d9","d":"directory.example","i":"user-1234567","n":"Living room Mac",)"
      R"("t":["team-red","team-blue"],"x":false,"p":9440,"a":["192.168.1.23","fe80::1c2b:3a4d:5e6f:7081",)"
      R"("2001:db8:1:2::23"],"s":"b3f1c2d4e5a6978812345678abcdef01"})";
  const std::string code = BenchBase64(BenchBase64(descriptor));
  for (auto _ : state) {
    networksharing::NetworkShareData share;
    benchmark::DoNotOptimize(networksharing::NetworkShareData::FromString(code, share));
    benchmark::DoNotOptimize(share.port);
  }
  state.counters["code_bytes"] = static_cast<double>(code.size());
}
BENCHMARK(BM_Sharing_ConnectCodeRead);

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
      if (brevanto::BrevantoDb* db = brevanto::BrevantoDb::_instance.load()) {
        db->updateUsageFor(uuid + "/tunnel-1", 1000 + i);
      }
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
