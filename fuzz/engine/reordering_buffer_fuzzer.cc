// What the peer controls of the receive reordering: the flow ids, sequence numbers, flags and
// times of the data packets it sends, the "will not come" notices, and when the tunnel writer
// refuses or fails. Each input is a script of those steps on a fresh buffer and a fake clock.
// The buffer must not crash or trip a sanitizer, must count exactly the packets it holds,
// must not hand on again a packet the writer took or failed for good, and must list each flow's acknowledgement at most once within
// the byte limit it is given.
//
// Script: one operation byte, then its arguments (missing bytes read as 0).

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_map>

#include "api/scoped_refptr.h"
#include "base/packet.h"
#include "base/timefunc.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "webrtc/cricket_connection_wrapper.h"
#include "webrtc/packet_reordering_buffer.h"

namespace {

using brevanto::Packet;
using brevanto::PacketReorderingBuffer;

constexpr uint16_t kFlows = 4;
constexpr size_t kMaxSteps = 256;
constexpr size_t kMaxPayload = 96;

void Fail(const char* what) {
  std::fprintf(stderr, "reordering buffer: %s\n", what);
  __builtin_trap();
}

class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() {
    const uint16_t high = U8();
    return static_cast<uint16_t>((high << 8) | U8());
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The tunnel writer: answers each hand-on with the next scripted result and checks that a
// packet it took does not come again.
class Writer : public sigslot::has_slots<> {
 public:
  explicit Writer(PacketReorderingBuffer& buffer) {
    buffer.SignalDeliverPacket.connect(this, &Writer::OnDeliver);
  }
  void Answer(int error) { results_.push_back(error); }
  void OnDeliver(Packet* packet, int* result) {
    if (taken_.count(packet) != 0) Fail("a packet was handed on again after it was taken");
    int error = 0;
    if (!results_.empty()) {
      error = results_.front();
      results_.pop_front();
    }
    if (result) *result = error;
    // A packet refused (the writer is busy or failed for now) comes again; one taken or
    // failed for good must not.
    if (!result || error == 0 || brevanto::CricketConnectionWrapper::IsUnrecoverableError(error)) {
      taken_.insert(packet);
    }
    // Keeps the packet, so that its address is not reused by a later one.
    kept_.push_back(rtc::scoped_refptr<Packet>(packet));
  }

 private:
  std::deque<int> results_;
  std::set<const Packet*> taken_;
  std::deque<rtc::scoped_refptr<Packet>> kept_;
};

rtc::Thread* thread = nullptr;

void Advance(rtc::ScopedFakeClock& clock, int ms) {
  for (int i = 0; i < ms; ++i) {
    clock.AdvanceTimeMillis(1);
    thread->ProcessMessages(0);
  }
}

void CheckHeld(const PacketReorderingBuffer& buffer) {
  uint64_t held = 0;
  for (uint16_t flow = 0; flow < kFlows; ++flow) held += buffer.HeldPackets(flow);
  if (buffer.size() != held) Fail("the size is not the count of the held packets");
}

void CheckAcks(PacketReorderingBuffer& buffer, uint16_t current, size_t max_bytes) {
  PacketReorderingBuffer::PendingAckList acks;
  buffer.pending_acks(acks, current, max_bytes);
  std::set<uint16_t> flows;
  for (const auto& [flow, sequence] : acks) {
    if (!flows.insert(flow).second) Fail("a flow is acknowledged twice in one packet");
  }
  if (max_bytes != 0 && acks.size() * 4 > max_bytes) Fail("the acknowledgements do not fit their bytes");
  buffer.clear_pending_acks();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  thread = new rtc::AutoThread();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int kResults[] = {0, EAGAIN, ENOBUFS, EPIPE, ECONNRESET, EHOSTUNREACH};
  static const uint32_t kFlags[] = {Packet::NEW_FLOW_PACKET, Packet::LATENCY_SENSITIVE_PACKET,
                                    Packet::DELIVER_NOW_PACKET, Packet::INNER_RETRANSMIT_PACKET,
                                    Packet::PRIORITY_PACKET};
  rtc::ScopedFakeClock clock(1000000, 1767225600000 - 1767225600000 % 65536 + 65000);
  Script script(data, size);
  {
    PacketReorderingBuffer buffer;
    Writer writer(buffer);
    uint16_t connection_sequence = 0;
    for (size_t step = 0; step < kMaxSteps && !script.done(); ++step) {
      const uint8_t op = script.U8();
      const uint16_t flow = script.U8() % kFlows;
      switch (op % 9) {
        case 0:
        case 1: {  // a data packet
          const uint16_t sequence = script.U16();
          const uint8_t flag_bits = script.U8();
          const uint16_t sent_ago = script.U8();
          const uint16_t latency = script.U8();
          const size_t length = script.U8() % kMaxPayload;
          rtc::scoped_refptr<Packet> packet(new Packet(kMaxPayload + 200));
          uint8_t* payload = packet->GetPacketPayload();
          for (size_t i = 0; i < length; ++i) payload[i] = script.U8();
          packet->SetPayloadLength(length);
          uint32_t flags = 0;
          for (size_t i = 0; i < sizeof(kFlags) / sizeof(kFlags[0]); ++i) {
            if (flag_bits & (1u << i)) flags |= kFlags[i];
          }
          packet->SetFlags(flags);
          packet->SetFlowId(flow);
          packet->SetFlowSequenceNumber(sequence);
          packet->SetConnectionSequenceNumber(++connection_sequence);
          const uint16_t now = brevanto::LatencyClock();
          packet->SetIngestTime(static_cast<uint16_t>(now - sent_ago - latency));
          packet->SetTxTime(static_cast<uint16_t>(now - sent_ago));
          packet->SetRxLatency(latency);
          packet->SetRxTime(now);
          buffer.InsertPacket(packet.get());
          break;
        }
        case 2:
          Advance(clock, script.U8());
          break;
        case 3:
          buffer.IgnorePacket(flow, script.U16(), script.U16(), brevanto::LatencyClock());
          break;
        case 4:
          buffer.FlowExpired(flow, script.U8() & 1);
          break;
        case 5:
          buffer.OnFlowReadyToSend(flow);
          break;
        case 6: {
          const uint16_t value = script.U16();
          if (value & 0x8000) {
            buffer.SetFixedDelay(value & 0x7ff);
          } else if (value == 1) {
            buffer.SetZeroWaitTimeout();
          } else if (value == 2) {
            buffer.ResetBaselineTimes();
          } else {
            buffer.SetWaitTimeout(value);
          }
          break;
        }
        case 7:
          for (uint8_t count = script.U8() % 8; count > 0; --count) {
            writer.Answer(kResults[script.U8() % (sizeof(kResults) / sizeof(kResults[0]))]);
          }
          break;
        case 8:
          CheckAcks(buffer, flow, script.U8() % 64);
          break;
      }
      CheckHeld(buffer);
    }
    // Whatever waits is handed on or given up once its time has passed.
    Advance(clock, 200);
    CheckHeld(buffer);
    CheckAcks(buffer, 0, 0);
  }
  // The buffer's rechecks go with it.
  thread->ProcessMessages(0);
  return 0;
}
