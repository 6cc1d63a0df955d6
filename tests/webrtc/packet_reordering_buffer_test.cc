#include "webrtc/packet_reordering_buffer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/packet.h"
#include "base/timefunc.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/ip_packet_builder.h"
#include "support/log_capture.h"
#include "support/pool_pressure.h"

namespace brevanto {
namespace {

using brevanto_test::Bytes;
using brevanto_test::LogCapture;
using brevanto_test::GlobalPoolPressure;

constexpr uint32_t kStart = Packet::NEW_FLOW_PACKET;
constexpr uint32_t kFixed = Packet::LATENCY_SENSITIVE_PACKET;
constexpr uint32_t kNow = Packet::DELIVER_NOW_PACKET;
constexpr uint32_t kAppRetransmit = Packet::INNER_RETRANSMIT_PACKET;
constexpr uint32_t kPriority = Packet::PRIORITY_PACKET;

// The wall clock starts 36 ms before the 16-bit latency clock wraps, so every script crosses
// 65535 -> 0 in time.
constexpr int64_t kUtcStart = 1767225600000 - 1767225600000 % 65536 + 65500;

// One step of a script.
struct Step {
  enum Kind {
    kIn,
    kWait,
    kIgnore,
    kExpire,
    kDiscard,
    kResults,
    kReady,
    kSetFixed,
    kResetBaselines,
    kPoolShort,
    kPoolOk,
  } kind;
  uint16_t sn = 0;
  uint32_t flags = 0;
  uint16_t flow = 1;
  int value = 0;
  int count = 0;
  bool fin = false;
  // A packet of the medium size class rather than the small one.
  bool large = false;
  // Fixed-delay packets: ingest time (ms from the start of the script), tx - ingest, latency.
  bool timed = false;
  int ingest = 0;
  int queued = 0;
  int latency = 0;
};

Step In(uint16_t sn, uint32_t flags = 0, uint16_t flow = 1) { return {Step::kIn, sn, flags, flow}; }
Step Fin(uint16_t sn, uint32_t flags = 0, uint16_t flow = 1) {
  Step step = In(sn, flags, flow);
  step.fin = true;
  return step;
}
Step InLarge(uint16_t sn) {
  Step step = In(sn);
  step.large = true;
  return step;
}
// A packet ingested and sent at `ingest` ms (from the start of the script).
Step InSent(uint16_t sn, int ingest, uint32_t flags = 0) {
  Step step = In(sn, flags);
  step.timed = true;
  step.ingest = ingest;
  return step;
}
// A fixed-delay packet ingested at `ingest` ms, `latency` ms on the way, queued `queued` ms.
Step InFixed(uint16_t sn, int ingest, int latency, uint32_t flags = 0, int queued = 0) {
  Step step = InSent(sn, ingest, kFixed | flags);
  step.latency = latency;
  step.queued = queued;
  return step;
}
Step Wait(int ms) { return {Step::kWait, 0, 0, 1, ms}; }
Step Ignore(uint16_t sn, uint16_t flow = 1) { return {Step::kIgnore, sn, 0, flow}; }
Step Expire(uint16_t flow = 1) { return {Step::kExpire, 0, 0, flow}; }
Step Discard(uint16_t flow = 1) { return {Step::kDiscard, 0, 0, flow}; }
// The next `count` hand-ons answer `error`.
Step Results(int error, int count) { return {Step::kResults, 0, 0, 1, error, count}; }
Step Ready(uint16_t flow = 1) { return {Step::kReady, 0, 0, flow}; }
Step SetFixed(int ms) { return {Step::kSetFixed, 0, 0, 1, ms}; }
Step ResetBaselines() { return {Step::kResetBaselines}; }
Step PoolShort() { return {Step::kPoolShort}; }
Step PoolOk() { return {Step::kPoolOk}; }

struct Script {
  std::string name;
  std::vector<Step> steps;
  // Hand-ons in order: "<sn>@<ms>", with "f<flow>:" before the number for flows other than 1,
  // "!" after it when the hand-on failed and "x" when the packet came with the expired-flow
  // mark and no result pointer; "*<n>" repeats an entry n times.
  std::string deliveries;
  std::vector<uint16_t> expired_signals = {};
};

// Records every hand-on and answers with the scripted results.
class Sink : public sigslot::has_slots<> {
 public:
  explicit Sink(PacketReorderingBuffer& buffer) {
    buffer.SignalDeliverPacket.connect(this, &Sink::OnDeliver);
    buffer.SignalFlowExpired.connect(this, &Sink::OnExpired);
  }
  void Start(uint16_t start) { start_ = start; }
  void Answer(int error, int count) {
    for (int i = 0; i < count; ++i) results_.push_back(error);
  }
  void OnDeliver(Packet* packet, int* result) {
    int error = 0;
    if (!results_.empty()) {
      error = results_.front();
      results_.pop_front();
    }
    if (result) *result = error;
    std::string entry;
    if (packet->GetFlowId() != 1) entry += "f" + std::to_string(packet->GetFlowId()) + ":";
    entry += std::to_string(packet->GetFlowSequenceNumber());
    if (result && error != 0) entry += "!";
    if (!result && packet->IsExpiredFlow()) entry += "x";
    entry += "@" + std::to_string(static_cast<uint16_t>(LatencyClock() - start_));
    entries_.push_back(entry);
    packets_.push_back(packet);
  }
  void OnExpired(uint16_t flow) { expired_.push_back(flow); }

  std::string Text() const {
    std::string text;
    for (size_t i = 0; i < entries_.size();) {
      size_t run = 1;
      while (i + run < entries_.size() && entries_[i + run] == entries_[i]) ++run;
      if (!text.empty()) text += " ";
      text += entries_[i];
      if (run > 1) text += "*" + std::to_string(run);
      i += run;
    }
    return text;
  }
  const std::vector<uint16_t>& expired() const { return expired_; }
  const std::vector<rtc::scoped_refptr<Packet>>& packets() const { return packets_; }

 private:
  uint16_t start_ = 0;
  std::deque<int> results_;
  std::vector<std::string> entries_;
  std::vector<uint16_t> expired_;
  std::vector<rtc::scoped_refptr<Packet>> packets_;
};

class ReorderingBufferTest : public ::testing::Test {
 protected:
  ReorderingBufferTest() : clock_(1000000, kUtcStart) {}

  // A received data packet of `flow` stamped with the current time.
  rtc::scoped_refptr<Packet> Make(const Step& step, uint16_t start) {
    const Bytes ip =
        step.fin ? brevanto_test::IPv4(brevanto_test::kTcp, brevanto_test::Tcp(443, 40000, 1, 1, 0x11, Bytes(4, 0)))
                 : brevanto_test::IPv4(brevanto_test::kUdp, brevanto_test::Udp(6000, 5000, Bytes(12, 0)));
    rtc::scoped_refptr<Packet> packet(new Packet(step.large ? 1500 : 200));
    std::memcpy(packet->GetPacketPayload(), ip.data(), ip.size());
    packet->SetPayloadLength(ip.size());
    packet->SetFlags(step.flags);
    packet->SetFlowId(step.flow);
    packet->SetFlowSequenceNumber(step.sn);
    packet->SetConnectionSequenceNumber(++connection_sequence_);
    const uint16_t now = LatencyClock();
    if (step.timed) {
      const uint16_t ingest = static_cast<uint16_t>(start + step.ingest);
      packet->SetIngestTime(ingest);
      packet->SetTxTime(static_cast<uint16_t>(ingest + step.queued));
      packet->SetRxLatency(static_cast<uint16_t>(step.latency));
    } else {
      // Sent in number order, a millisecond apart.
      packet->SetTxTime(static_cast<uint16_t>(start + step.sn));
      packet->SetIngestTime(static_cast<uint16_t>(start + step.sn));
    }
    packet->SetRxTime(now);
    return packet;
  }

  // One millisecond at a time, so that each recheck runs at its own time.
  void Advance(int ms) {
    for (int i = 0; i < ms; ++i) {
      clock_.AdvanceTimeMillis(1);
      thread_.ProcessMessages(0);
    }
  }

  void Run(PacketReorderingBuffer& buffer, Sink& sink, const std::vector<Step>& steps) {
    const uint16_t start = LatencyClock();
    sink.Start(start);
    std::unique_ptr<GlobalPoolPressure> pressure;
    for (const Step& step : steps) {
      switch (step.kind) {
        case Step::kIn:
          buffer.InsertPacket(Make(step, start).get());
          break;
        case Step::kWait:
          Advance(step.value);
          break;
        case Step::kIgnore:
          buffer.IgnorePacket(step.flow, step.sn, 0, LatencyClock());
          break;
        case Step::kExpire:
          buffer.FlowExpired(step.flow, false);
          break;
        case Step::kDiscard:
          buffer.FlowExpired(step.flow, true);
          break;
        case Step::kResults:
          sink.Answer(step.value, step.count);
          break;
        case Step::kReady:
          buffer.OnFlowReadyToSend(step.flow);
          break;
        case Step::kSetFixed:
          buffer.SetFixedDelay(static_cast<uint16_t>(step.value));
          break;
        case Step::kResetBaselines:
          buffer.ResetBaselineTimes();
          break;
        case Step::kPoolShort:
          pressure = std::make_unique<GlobalPoolPressure>();
          ASSERT_TRUE(pressure->short_now());
          break;
        case Step::kPoolOk:
          pressure.reset();
          break;
      }
    }
  }

  // Runs each script on a fresh buffer; `setup` prepares the buffer first.
  void RunScripts(const std::vector<Script>& scripts,
                  const std::function<void(PacketReorderingBuffer&)>& setup = nullptr) {
    for (const Script& script : scripts) {
      PacketReorderingBuffer buffer;
      if (setup) setup(buffer);
      Sink sink(buffer);
      Run(buffer, sink, script.steps);
      EXPECT_EQ(sink.Text(), script.deliveries) << script.name;
      EXPECT_EQ(sink.expired(), script.expired_signals) << script.name;
      // Whatever is still held is counted.
      uint64_t held = 0;
      for (uint16_t flow : {1, 2, 3}) held += buffer.HeldPackets(flow);
      EXPECT_EQ(buffer.size(), held) << script.name;
      Advance(100);  // no message of this buffer survives it
    }
  }

  rtc::ScopedFakeClock clock_;
  rtc::AutoThread thread_;
  uint16_t connection_sequence_ = 0;
};

// ---- Order, gaps and late packets.

TEST_F(ReorderingBufferTest, GapsWaitTimeoutsAndLateRecovery) {
  RunScripts({
      {"in order", {In(1), In(2), In(3)}, "1@0 2@0 3@0"},
      {"1, 3, 2", {In(1), In(3), In(2)}, "1@0 2@0 3@0"},
      {"a gap is given up after the wait time-out", {In(1), In(3), Wait(60)}, "1@0 3@50"},
      {"the first recheck comes 50 ms after the held packet arrived", {In(1), Wait(20), In(3), Wait(80)}, "1@0 3@70"},
      {"late packet recovered, its copy dropped", {In(1), In(3), Wait(60), In(2), In(2)}, "1@0 3@50 2@60"},
      {"two numbers skipped, both recoverable", {In(1), In(4), Wait(60), In(3), In(2)}, "1@0 4@50 3@60 2@60"},
      {"skipped numbers older than 1000 ms are forgotten at the next skip",
       {In(1), In(3), Wait(1060), In(5), Wait(60), In(2), In(4)},
       "1@0 3@50 5@1110 4@1120"},
      {"a later number sent before the last hand-on is dropped (kept as designed)",
       {In(1), In(2), InSent(4, 1), In(3), Wait(60)},
       "1@0 2@0 3@0"},
      {"the last handed-on number again", {In(1), In(1)}, "1@0"},
      {"a held number again", {In(1), In(3), In(3), Wait(60)}, "1@0 3@50"},
      {"numbers wrap from 65535 to 0", {In(65534, kStart), In(65535), In(0), In(1)}, "65534@0 65535@0 0@0 1@0"},
      {"a gap across the wrap", {In(65534, kStart), In(0), Wait(60), In(65535)}, "65534@0 0@50 65535@60"},
      {"a flow without a start takes its first number", {In(65530), In(65531)}, "65530@0 65531@0"},
      {"flow start at 5", {In(5, kStart), In(6)}, "5@0 6@0"},
      {"a start mark on 1 again is a duplicate", {In(1, kStart), In(2), In(1, kStart)}, "1@0 2@0"},
      {"start marks on later numbers are ordinary packets",
       {In(1, kStart), In(3, kStart), In(2, kStart), In(4, kStart)},
       "1@0 2@0 3@0 4@0"},
      {"a later start mark waits for its gap like any packet", {In(1, kStart), In(3, kStart), Wait(60)}, "1@0 3@50"},
      {"a start that comes after later numbers went on is a late packet, not a restart",
       {In(2), In(3), Wait(60), In(1, kStart), In(4), In(1, kStart)},
       "2@50 3@50 1@60 4@60"},
      {"a start mark across the wrap", {In(65535, kStart), In(1, kStart), In(0, kStart)}, "65535@0 0@0 1@0"},
      {"two flows keep their own order",
       {In(1), In(1, 0, 2), In(3), In(3, 0, 2), In(2, 0, 2), Wait(60)},
       "1@0 f2:1@0 f2:2@0 f2:3@0 3@50"},
      {"a TCP end that starts a flow goes at once and creates nothing", {Fin(9, kStart), In(1)}, "9@0 1@0"},
  });
}

TEST_F(ReorderingBufferTest, ASignalledWaitTimeoutAppliesToThePass) {
  struct WaitSetter : public sigslot::has_slots<> {
    explicit WaitSetter(PacketReorderingBuffer& buffer) : buffer(buffer) {
      buffer.SignalUpdateWaitTime.connect(this, &WaitSetter::OnUpdate);
    }
    void OnUpdate() {
      ++calls;
      buffer.SetWaitTimeout(10);
    }
    PacketReorderingBuffer& buffer;
    int calls = 0;
  };
  PacketReorderingBuffer buffer;
  WaitSetter setter(buffer);
  Sink sink(buffer);
  Run(buffer, sink, {In(1), In(3), Wait(20)});
  EXPECT_EQ(sink.Text(), "1@0 3@10");
  EXPECT_EQ(setter.calls, 3) << "every pass: two insertions and the recheck";
}

TEST_F(ReorderingBufferTest, WaitTimeoutSettings) {
  struct Case {
    uint16_t set;
    uint16_t read;
  };
  PacketReorderingBuffer buffer;
  for (const Case& c : std::vector<Case>{{0, 50}, {1, 1}, {30, 30}, {10000, 10000}, {10001, 10000}, {60000, 10000}}) {
    buffer.SetWaitTimeout(c.set);
    EXPECT_EQ(buffer.wait_timeout(), c.read) << c.set;
  }
  buffer.SetZeroWaitTimeout();
  EXPECT_EQ(buffer.wait_timeout(), 0);
  Sink sink(buffer);
  Run(buffer, sink, {In(1), In(3)});
  EXPECT_EQ(sink.Text(), "1@0 3@0") << "with no wait a gap is given up at once";
  buffer.SetFixedDelay(200);
  buffer.Reset();
  EXPECT_EQ(buffer.wait_timeout(), 50);
  EXPECT_EQ(buffer.fixed_delay(), 0);
}

// ---- Deliver-at-once marks and placeholders.

TEST_F(ReorderingBufferTest, DeliverAtOnceAndPlaceholders) {
  RunScripts({
      {"ahead with the deliver-now mark: at once, then its place is skipped",
       {In(1), In(3, kNow), In(2), In(4)},
       "1@0 3@0 2@0 4@0"},
      {"ahead with the application-retransmit mark", {In(1), In(3, kAppRetransmit), In(2)}, "1@0 3@0 2@0"},
      {"the next number with the mark is simply in order", {In(1), In(2, kNow), In(3)}, "1@0 2@0 3@0"},
      {"an old number with the mark is dropped", {In(1), In(2), In(1, kNow)}, "1@0 2@0"},
      {"a placeholder from the peer closes the gap", {In(1), In(3), Ignore(2)}, "1@0 3@0"},
      {"placeholders for a run of numbers", {In(1), In(4), Ignore(3), Ignore(2)}, "1@0 4@0"},
      {"a placeholder first, the packet later is dropped", {In(1), Ignore(2), In(2), In(3)}, "1@0 3@0"},
      {"a placeholder for a handed-on number does nothing", {In(1), In(2), Ignore(2), In(3)}, "1@0 2@0 3@0"},
      {"the packet takes the place of its held placeholder",
       {In(1), In(4), Ignore(3), In(3), In(2)},
       "1@0 2@0 3@0 4@0"},
      {"once the placeholder has passed, the packet is dropped", {In(1), In(3), Ignore(2), In(2)}, "1@0 3@0"},
      {"a placeholder for an unknown flow does nothing", {In(1), Ignore(5, 9), In(2)}, "1@0 2@0"},
      {"deliver-now across the wrap", {In(65535, kStart), In(1, kNow), In(0), In(2)}, "65535@0 1@0 0@0 2@0"},
      {"a placeholder across the wrap", {In(65535, kStart), In(1), Ignore(0)}, "65535@0 1@0"},
  });
}

// ---- Pool pressure.

TEST_F(ReorderingBufferTest, PoolPressureGivesUpAGapWithThreeHeld) {
  RunScripts({
      {"three held behind a gap go at once", {PoolShort(), In(1), In(3), In(4), In(5)}, "1@0 3@0 4@0 5@0"},
      {"two held wait for the time-out", {PoolShort(), In(1), In(3), In(4), Wait(60)}, "1@0 3@50 4@50"},
      {"without pressure three wait too", {In(1), In(3), In(4), In(5), Wait(60)}, "1@0 3@50 4@50 5@50"},
      {"pressure across the wrap", {PoolShort(), In(65534, kStart), In(0), In(1), In(2)}, "65534@0 0@0 1@0 2@0"},
      {"pressure on a class other than the first held packet's",
       {PoolShort(), InLarge(1), InLarge(3), In(4), In(5)},
       "1@0 3@0 4@0 5@0"},
      {"pressure that ends in time",
       {PoolShort(), In(1), In(3), In(4), PoolOk(), In(5), Wait(60)},
       "1@0 3@50 4@50 5@50"},
  });
}

// ---- The fixed-delay schedule.

TEST_F(ReorderingBufferTest, FixedDelaySchedule) {
  RunScripts(
      {
          {"200 ms after the anchor's send time, then with the ingest spacing",
           {InFixed(1, 0, 30), Wait(10), InFixed(2, 20, 30), Wait(5), InFixed(3, 40, 30), Wait(300)},
           "1@170 2@190 3@210"},
          {"a packet that comes after its time goes at once",
           {InFixed(1, 0, 30), Wait(180), InFixed(2, 5, 30), Wait(300)},
           "1@170 2@180"},
          {"a longer delay moves the schedule later",
           {InFixed(1, 0, 30), Wait(175), SetFixed(300), Wait(100), InFixed(2, 120, 30), Wait(5), InFixed(3, 140, 30),
            Wait(300)},
           "1@170 2@390 3@410"},
          {"the sender's queueing beyond the delay pulls the anchor back",
           {InFixed(1, 0, 30, 0, 250), InFixed(2, 100, 30, 0, 250), Wait(300)},
           "1@170 2@220"},
          {"packets without the mark keep the usual order", {InFixed(1, 0, 30), In(2), Wait(300)}, "1@170 2@170"},
          {"a fixed-delay packet behind a gap goes when due",
           {InFixed(1, 0, 30), Wait(171), InFixed(3, 20, 30), Wait(300)},
           "1@170 3@190"},
          {"a new anchor after the baselines were forgotten",
           {InFixed(1, 0, 30), Wait(171), ResetBaselines(), InFixed(2, 400, 50), Wait(300)},
           "1@170 2@321"},
          {"numbers across the wrap",
           {InFixed(65535, 0, 30, kStart), InFixed(0, 20, 30), Wait(300)},
           "65535@170 0@190"},
      },
      [](PacketReorderingBuffer& buffer) { buffer.SetFixedDelay(200); });
}

TEST_F(ReorderingBufferTest, FixedDelayChangeIsLogged) {
  LogCapture log;
  PacketReorderingBuffer buffer;
  buffer.SetFixedDelay(200);
  buffer.SetFixedDelay(200);
  EXPECT_EQ(log.Count("Setting fixed delay to 200"), 1u);
}

// ---- Results of a hand-on.

TEST_F(ReorderingBufferTest, WouldBlockAndUnrecoverableResults) {
  RunScripts({
      {"would block: kept at the front, tried again at the 1 ms recheck",
       {Results(EAGAIN, 1), In(1), Wait(5)},
       "1!@0 1@1"},
      {"would block: the next packet's pass tries again", {Results(EAGAIN, 1), In(1), In(2)}, "1!@0 1@0 2@0"},
      {"in progress is would-block too", {Results(EINPROGRESS, 1), In(1), Wait(5)}, "1!@0 1@1"},
      {"another error keeps the packet", {Results(EMSGSIZE, 1), In(1), Wait(5)}, "1!@0 1@1"},
      {"every attempt counts toward the 25 of a pass; the rest waits for the pending recheck",
       {Results(EAGAIN, 30), In(2), In(3), In(1), Wait(60)},
       "1!@0*25 1!@50*5 1@50 2@50 3@50"},
      {"a consumer ready again is tried 1 ms later",
       {Results(EAGAIN, 30), In(2), In(3), In(1), Ready(), Wait(5)},
       "1!@0*25 1!@1*5 1@1 2@1 3@1"},
      {"unrecoverable: the packet goes, the flow expires", {Results(ENETUNREACH, 1), In(1), In(2)}, "1!@0", {1}},
      {"the channel then forgets the flow and hands on what was held, marked",
       {In(1), In(3), In(4), Results(ECONNRESET, 1), In(2), Expire(1), In(5, kStart)},
       "1@0 2!@0 3x@0 4x@0 5@0",
       {1}},
      {"an unrecoverable at-once packet keeps the held ones for the flush",
       {In(1), In(3), Results(ENOTCONN, 1), In(5, kNow), Expire(1)},
       "1@0 5!@0 3x@0",
       {1}},
      {"discarded flows hand nothing on", {In(1), In(3), In(4), Discard(1), In(6)}, "1@0"},
      {"expiry across the wrap", {In(65535, kStart), In(1), Expire(1)}, "65535@0 1x@0"},
      {"unrecoverable across the wrap", {In(65535, kStart), In(1), Results(EPIPE, 1), In(0)}, "65535@0 0!@0", {1}},
  });
}

TEST_F(ReorderingBufferTest, UnrecoverableErrorsAreTheSocketSet) {
  struct Case {
    int error;
    bool expires;
  };
  for (const Case& c : std::vector<Case>{{EBADF, true},
                                         {EPIPE, true},
                                         {EADDRNOTAVAIL, true},
                                         {ENETDOWN, true},
                                         {ENETUNREACH, true},
                                         {ENETRESET, true},
                                         {ECONNRESET, true},
                                         {ENOTCONN, true},
                                         {ETIMEDOUT, true},
                                         {ECONNREFUSED, true},
                                         {EHOSTDOWN, true},
                                         {EAGAIN, false},
                                         {EINPROGRESS, false},
                                         {EMSGSIZE, false},
                                         {ENOBUFS, false}}) {
    PacketReorderingBuffer buffer;
    Sink sink(buffer);
    Run(buffer, sink, {Results(c.error, 1), In(1)});
    EXPECT_EQ(sink.expired().size(), c.expires ? 1u : 0u) << c.error;
    Advance(5);
  }
}

// ---- The 25-per-pass limit and the recheck.

TEST_F(ReorderingBufferTest, PassLimitAndRecheck) {
  auto run = [](uint16_t first, int count, bool ready) {
    std::vector<Step> steps;
    steps.push_back(In(first, kStart));
    for (int i = 2; i < count; ++i) steps.push_back(In(static_cast<uint16_t>(first + i)));
    steps.push_back(In(static_cast<uint16_t>(first + 1)));
    if (ready) steps.push_back(Ready());
    steps.push_back(Wait(60));
    return steps;
  };
  auto expect = [](uint16_t first, int count, int at_once, const std::string& rest_at) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      if (!text.empty()) text += " ";
      text += std::to_string(static_cast<uint16_t>(first + i)) + "@" + (i <= at_once ? "0" : rest_at);
    }
    return text;
  };
  RunScripts({
      {"25 hand-ons per pass; the rest waits for the recheck already posted", run(1, 31, false),
       expect(1, 31, 25, "50")},
      {"a consumer ready again brings the recheck forward", run(1, 31, true), expect(1, 31, 25, "1")},
      {"across the wrap", run(65530, 31, true), expect(65530, 31, 25, "1")},
  });
}

TEST_F(ReorderingBufferTest, RecheckAndUnknownFlows) {
  PacketReorderingBuffer buffer;
  Sink sink(buffer);
  buffer.OnFlowReadyToSend(4);
  buffer.FlowExpired(4, false);
  buffer.IgnorePacket(4, 1, 0, LatencyClock());
  Run(buffer, sink, {In(1), Ready(1), Wait(5)});
  EXPECT_EQ(sink.Text(), "1@0") << "nothing held: no recheck";
  // A recheck message for a flow that has gone is ignored.
  Run(buffer, sink, {In(3), Expire(1), Wait(60)});
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_FALSE(buffer.HasFlow(1));
}

// ---- Acknowledgements.

TEST_F(ReorderingBufferTest, PendingAcknowledgements) {
  using List = PacketReorderingBuffer::PendingAckList;
  PacketReorderingBuffer buffer;
  Sink sink(buffer);
  // Flows 1 to 5 each hand on a packet; flow 1 also holds one behind a gap. Numbers across the wrap.
  Run(buffer, sink,
      {In(65535, kStart, 1), In(1, 0, 1), In(0, kStart, 2), In(7, kStart, 3), In(100, kStart, 4),
       In(65534, kStart, 5)});
  List out;

  buffer.pending_acks(out, 1, 12);
  EXPECT_EQ(out, (List{{1, 65535}, {2, 0}, {3, 7}})) << "the current flow's number, then what fits";
  buffer.pending_acks(out, 1, 12);
  EXPECT_EQ(out, (List{{1, 65535}, {4, 100}, {5, 65534}})) << "the overflow goes first";
  buffer.clear_pending_acks();

  // Every entry waits in the overflow now. Flows 4 and 2 hand on again: their overflow
  // entries move on.
  Run(buffer, sink, {In(101, 0, 4), In(1, 0, 2)});
  buffer.pending_acks(out, 0, 8);
  EXPECT_EQ(out, (List{{2, 1}, {3, 7}})) << "no current flow; the overflow fills the packet";
  buffer.pending_acks(out, 0, 0);
  EXPECT_EQ(out, (List{{4, 101}, {5, 65534}})) << "no limit";
  buffer.pending_acks(out, 9, 0);
  EXPECT_TRUE(out.empty()) << "an unknown current flow adds nothing";

  // The gap of flow 1 is given up: its number moves.
  Run(buffer, sink, {Wait(60)});
  buffer.pending_acks(out, 1, 3);
  EXPECT_TRUE(out.empty()) << "three bytes hold no entry, not even the current flow's";
  buffer.pending_acks(out, 1, 4);
  EXPECT_EQ(out, (List{{1, 1}}));

  // A flow that expires is no longer acknowledged, not even for the packets it flushes.
  Run(buffer, sink, {In(9, 0, 3), Expire(3)});
  buffer.pending_acks(out, 0, 0);
  EXPECT_EQ(out, (List{{1, 1}}));

  std::unordered_map<uint16_t, uint16_t> map;
  Run(buffer, sink, {In(2, 0, 2)});
  buffer.pending_acks(map, 2, 0);
  EXPECT_EQ(map, (std::unordered_map<uint16_t, uint16_t>{{1, 1}, {2, 2}}));
}

// ---- Statistics.

TEST_F(ReorderingBufferTest, StatisticsLines) {
  LogCapture log;
  PacketReorderingBuffer buffer;
  Sink sink(buffer);
  buffer.LogStats();
  EXPECT_FALSE(log.Contains("Reorder")) << "nothing to report";

  // Flow 1: 1 in order; 3 past its gap after 50 ms; 2 recovered late; 4 in order; a placeholder
  // for 6 (lost); 7 waits and goes in order once 5 is given up. Priority flow 2: 1 in order,
  // 3 past its gap after 50 ms. Held times 0, 50, 0, 0, 0, 50, 50: 150 / 7.
  Run(buffer, sink,
      {In(1), In(3), Wait(60), In(2), In(4), Ignore(6), In(7), In(1, kPriority | kStart, 2), In(3, kPriority, 2),
       Wait(60)});
  buffer.LogStats();
  EXPECT_TRUE(
      log.Contains("Reorder: ooo 3 (timeout 2, pool 0, other 1), lost 1, late-recovered 1, expired 0, "
                   "max_q 3, wait_timeout 50ms, hold avg 21ms/max 50ms"))
      << log.Text();
  EXPECT_TRUE(
      log.Contains("Reorder priority: ooo 1 (timeout 1, pool 0, other 0), lost 0, late-recovered 0, "
                   "expired 0"))
      << log.Text();
  EXPECT_FALSE(log.Contains("Reorder fixed-delay"));

  log.Clear();
  buffer.LogStats();
  EXPECT_FALSE(log.Contains("Reorder")) << "cleared by the last line";

  buffer.Reset();
  buffer.SetFixedDelay(200);
  Run(buffer, sink, {InFixed(1, 0, 30, kStart, 0), Wait(10)});
  Run(buffer, sink, {Wait(200)});
  buffer.LogStats();
  EXPECT_TRUE(
      log.Contains("Reorder fixed-delay: target 200ms, over-deadline 0 pkts, overrun avg +0ms/max +0ms "
                   "(eff max 200ms)"))
      << log.Text();
}

TEST_F(ReorderingBufferTest, SizeExtremes) {
  PacketReorderingBuffer buffer;
  Sink sink(buffer);
  Run(buffer, sink, {In(1), In(3), In(4), In(6, 0, 2), In(8, 0, 2)});
  EXPECT_EQ(buffer.size(), 4u) << "flow 2 has no start, so 6 waits for 1 to 5 too";
  EXPECT_TRUE(buffer.hasSome());
  EXPECT_EQ(buffer.max_size(), 4u);
  EXPECT_EQ(buffer.min_size(), 0u);
  buffer.ResetMinMax();
  EXPECT_EQ(buffer.min_size(), 4u);
  Run(buffer, sink, {Wait(60)});
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_FALSE(buffer.hasSome());
  EXPECT_EQ(buffer.min_size(), 0u);
  EXPECT_EQ(buffer.max_size(), 4u);
  EXPECT_EQ(buffer.num_recv_packets(), 5u);
  Run(buffer, sink, {In(10), In(12)});
  buffer.Reset();
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.num_recv_packets(), 0u);
  EXPECT_EQ(buffer.max_size(), 4u) << "the extremes stay";
  Advance(100);
}

}  // namespace
}  // namespace brevanto
