// The bonding channel's connection set: lookups by local and remote id, the usable-list
// rebuild, and the coalescing post of a light state update behind other queued messages.
// Connections are real tunnel connections of a loopback UDP port (their checks go to
// loopback ports nobody listens on). Reports heap allocations per operation ("allocs").

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/allocation_counter.h"
#include "rtc_base/basic_packet_socket_factory.h"
#include "rtc_base/logging.h"
#include "rtc_base/thread.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_port.h"
#include "webrtc/brevanto_transport_channel.h"

namespace {

using brevanto::BrevantoConnection;
using brevanto::BrevantoTransportChannel;

// A channel holding `count` connections, each with a remote id.
class ChannelFixture {
 public:
  explicit ChannelFixture(int count) : log_level_(rtc::LogMessage::GetLogToDebug()), factory_(thread_.socketserver()) {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::IPAddress loopback;
    rtc::IPFromString("127.0.0.1", &loopback);
    network_ = std::make_shared<brevanto::BrevantoNetwork>("en0", "en0", rtc::TruncateIP(loopback, 8), 8,
                                                           rtc::ADAPTER_TYPE_ETHERNET, nullptr);
    network_->AddIP(rtc::InterfaceAddress(loopback));
    port_ = brevanto::BrevantoPort::Create(&thread_, &factory_, network_, 0, 0, "user", "password");
    if (!port_) return;
    port_->PrepareAddress();
    for (int i = 0; i < count; ++i) {
      cricket::Candidate candidate;
      candidate.set_protocol("udp");
      candidate.set_address(rtc::SocketAddress(loopback, static_cast<uint16_t>(41000 + i)));
      candidate.set_username("user");
      candidate.set_password("password");
      auto connection = port_->CreateBrevantoConnection(candidate, cricket::PortInterface::ORIGIN_THIS_PORT);
      if (!connection) continue;
      channel_.AddConnection(connection);
      connection->SignalRemoteConnectionId(connection.get(), static_cast<uint8_t>(100 + i));
      ids_.push_back(connection->Id());
    }
  }
  ~ChannelFixture() {
    channel_.Reset();
    port_.reset();
    for (int i = 0; i < 3; ++i) thread_.ProcessMessages(0);
    rtc::LogMessage::LogToDebug(log_level_);
  }

  bool ready(size_t count) const { return ids_.size() == count; }
  BrevantoTransportChannel& channel() { return channel_; }
  rtc::Thread& thread() { return thread_; }
  const std::vector<uint8_t>& ids() const { return ids_; }

 private:
  rtc::LoggingSeverity log_level_;
  rtc::AutoThread thread_;
  rtc::BasicPacketSocketFactory factory_;
  brevanto::BrevantoNetworkPtr network_;
  std::shared_ptr<brevanto::BrevantoPort> port_;
  BrevantoTransportChannel channel_;
  std::vector<uint8_t> ids_;
};

void BM_Channel_LookupByLocalId(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  ChannelFixture fixture(count);
  if (!fixture.ready(count)) {
    state.SkipWithError("no loopback UDP port");
    return;
  }
  const std::vector<uint8_t>& ids = fixture.ids();
  size_t i = 0;
  for (auto _ : state) {
    BrevantoConnection* found = fixture.channel().GetConnectionById(ids[i]);
    benchmark::DoNotOptimize(found);
    if (++i == ids.size()) i = 0;
  }
}
BENCHMARK(BM_Channel_LookupByLocalId)->Arg(4)->Arg(32);

void BM_Channel_LookupByRemoteId(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  ChannelFixture fixture(count);
  if (!fixture.ready(count)) {
    state.SkipWithError("no loopback UDP port");
    return;
  }
  uint8_t remote = 100;
  for (auto _ : state) {
    BrevantoConnection* found = fixture.channel().GetConnectionByRemoteId(remote);
    benchmark::DoNotOptimize(found);
    if (++remote == 100 + count) remote = 100;
  }
}
BENCHMARK(BM_Channel_LookupByRemoteId)->Arg(4)->Arg(32);

void BM_Channel_UsableListRebuild(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  ChannelFixture fixture(count);
  if (!fixture.ready(count)) {
    state.SkipWithError("no loopback UDP port");
    return;
  }
  fixture.channel().UpdateUsableConnectionsList();
  const int64_t before = brevanto_bench::AllocationCount();
  for (auto _ : state) {
    fixture.channel().UpdateUsableConnectionsList();
    benchmark::DoNotOptimize(fixture.channel().usable_connections().data());
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(brevanto_bench::AllocationCount() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Channel_UsableListRebuild)->Arg(4);

// Another handler's messages share the queue with the channel's.
class OtherHandler : public rtc::MessageHandler {
 public:
  void OnMessage(rtc::Message*) override {}
};

void BM_Channel_PostConnectionStatesUpdate(benchmark::State& state) {
  ChannelFixture fixture(4);
  if (!fixture.ready(4)) {
    state.SkipWithError("no loopback UDP port");
    return;
  }
  OtherHandler other;
  fixture.thread().Clear(&fixture.channel());
  for (int i = 0; i < static_cast<int>(state.range(0)); ++i) fixture.thread().Post(RTC_FROM_HERE, &other, 1);
  for (auto _ : state) fixture.channel().PostConnectionStatesUpdate();
  fixture.thread().Clear(&other);
}
BENCHMARK(BM_Channel_PostConnectionStatesUpdate)->Arg(50);

}  // namespace
