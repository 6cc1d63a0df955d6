// Network sharing: a heartbeat written and read, as the peer link does every few seconds per
// host, and a connect code (a doubly Base64-encoded share descriptor) read.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "networksharing/connection_packet.h"
#include "networksharing/share_data.h"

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

}  // namespace
