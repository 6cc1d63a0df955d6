// In-tunnel control messages as the server's side could send them: any code, any payload, to
// the client channel of a connected loopback channel pair, as its connection hands them over
// after decryption. The channel must not crash or trip a sanitizer whatever the payload. The
// pair is connected once; after each input the messages the channel posted to itself are
// dropped unhandled (a removal request would otherwise take the only connection), so the
// channel's settings are all an input leaves for the next.
//
// Input: messages of one code byte, one length byte and that many payload bytes (missing
// bytes read as 0).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "api/scoped_refptr.h"
#include "base/packet.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/channel_loopback_pair.h"
#include "webrtc/brevanto_connection.h"

namespace {

constexpr int kMaxMessages = 32;
constexpr size_t kMaxPayload = 255;

rtc::ScopedFakeClock* fake_clock = nullptr;
rtc::AutoThread* thread = nullptr;
brevanto_test::ChannelLoopbackPair* pair = nullptr;
std::shared_ptr<brevanto::BrevantoConnection> connection;

void Fail(const char* what) {
  std::fprintf(stderr, "in-band message: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fake_clock = new rtc::ScopedFakeClock();
  thread = new rtc::AutoThread();
  pair = new brevanto_test::ChannelLoopbackPair(*thread, *fake_clock);
  if (!pair->ConnectBoth()) Fail("no loopback pair");
  auto usable = [](const brevanto::BrevantoTransportChannel& channel) {
    return channel.connections().size() == 1 && channel.usable_connections().size() == 1;
  };
  if (!pair->Pump([&] { return usable(pair->client) && usable(pair->server); })) Fail("the pair does not connect");
  connection = pair->client.connections()[0];
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  for (int i = 0; i < kMaxMessages && at < size; ++i) {
    const uint16_t code = next();
    const size_t length = next() % (kMaxPayload + 1);
    rtc::scoped_refptr<brevanto::Packet> packet(new brevanto::Packet(kMaxPayload + 200));
    uint8_t* payload = packet->GetPacketPayload();
    for (size_t j = 0; j < length; ++j) payload[j] = next();
    packet->SetPayloadLength(length);
    packet->SetFlags(brevanto::Packet::MESSAGING_PACKET);
    packet->SetFlowSequenceNumber(code);
    packet->SetWasEncrypted(true);
    pair->client.OnControlMessage(connection.get(), packet.get());
  }
  // The test channel records every message it sends; the record would grow without end.
  pair->client.sent.clear();
  pair->client.handled.clear();
  rtc::MessageList dropped;
  thread->Clear(&pair->client, rtc::MQID_ANY, &dropped);
  for (rtc::Message& message : dropped) delete message.pdata;
  return 0;
}
