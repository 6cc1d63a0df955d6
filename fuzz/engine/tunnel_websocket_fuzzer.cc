// The byte stream that a WebSocket tunnel connection hands the engine: the client manager
// writes what the server sent into its end of the socket's local pair, and the socket splits
// it into 2-byte-length frames and raises one read-packet per frame. The target plays the
// manager's end. Input: one byte for the size of each write (its square; 0: the whole stream
// at once), one for the packet after which a read-packet slot deletes the socket (0: never),
// then the stream. After every write the packets raised must be exactly the frames complete
// so far, whole and in order, and none may follow the socket's deletion.

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/websocket/async_websocket.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/thread.h"

namespace {

constexpr size_t kMaxWrites = 64;

rtc::AutoThread* thread = nullptr;

void Fail(const char* what) {
  std::fprintf(stderr, "tunnel websocket: %s\n", what);
  __builtin_trap();
}

// The frames of `stream` that are complete, in order.
std::vector<std::string_view> CompleteFrames(std::string_view stream) {
  std::vector<std::string_view> frames;
  size_t offset = 0;
  while (stream.size() - offset >= 2) {
    const size_t length = (static_cast<size_t>(static_cast<uint8_t>(stream[offset])) << 8) |
                          static_cast<uint8_t>(stream[offset + 1]);
    if (stream.size() - offset - 2 < length) break;
    frames.push_back(stream.substr(offset + 2, length));
    offset += 2 + length;
  }
  return frames;
}

class Reader : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  Reader(std::unique_ptr<brevanto::AsyncWebSocket> socket, size_t delete_after)
      : socket_(std::move(socket)), delete_after_(delete_after) {
    socket_->SignalReadPacket.connect(this, &Reader::OnReadPacket);
  }

  void OnReadPacket(rtc::AsyncPacketSocket* from, const char* data, size_t size, const rtc::SocketAddress&,
                    const int64_t&) {
    if (from != socket_.get()) Fail("a packet from a deleted socket");
    packets.emplace_back(data, size);
    if (packets.size() == delete_after_) socket_.reset();
  }

  brevanto::AsyncWebSocket* socket() const { return socket_.get(); }

  std::vector<std::string> packets;

 private:
  std::unique_ptr<brevanto::AsyncWebSocket> socket_;
  const size_t delete_after_;
};

// Writes all of `bytes` to the manager's end; the socket reads in between when the pair is
// full. Stops once a slot deleted the socket, which closed the pair.
bool WriteAll(const Reader& reader, int fd, std::string_view bytes) {
  size_t done = 0;
  for (int tries = 0; done < bytes.size() && tries < 1000; ++tries) {
    if (!reader.socket()) return true;
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      thread->ProcessMessages(0);
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 10);
    } else {
      return false;
    }
  }
  return done == bytes.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  thread = new rtc::AutoThread();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk_selector = data[0];
  const size_t delete_after = data[1];
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
  // At most kMaxWrites writes: a long stream byte by byte would cost seconds and find nothing
  // that a short one does not.
  const size_t chunk = chunk_selector == 0 ? stream.size()
                                           : std::max(chunk_selector * chunk_selector,
                                                      (stream.size() + kMaxWrites - 1) / kMaxWrites);

  auto socket = std::make_unique<brevanto::AsyncWebSocket>(rtc::SocketAddress("10.1.2.3", 0), "fuzz0", 0, false);
  socket->InitializeWrappedSocket();
  const int peer = socket->GetPrivateFd();
  if (peer < 0 || socket->GetFd() < 0) Fail("no local pair");
  Reader reader(std::move(socket), delete_after);

  for (size_t offset = 0; offset < stream.size(); offset += chunk) {
    const std::string_view written = stream.substr(0, offset + chunk);
    // Once the socket is gone its pair is closed: nothing more can be written or raised.
    if (!reader.socket()) break;
    if (!WriteAll(reader, peer, stream.substr(offset, chunk))) Fail("the local pair refused the stream");
    for (int i = 0; i < 3 && reader.socket(); ++i) thread->ProcessMessages(0);

    std::vector<std::string_view> expected = CompleteFrames(written);
    if (delete_after != 0 && expected.size() > delete_after) expected.resize(delete_after);
    if (reader.packets.size() != expected.size()) Fail("packets raised are not the complete frames");
    for (size_t i = 0; i < expected.size(); ++i) {
      if (reader.packets[i] != expected[i]) Fail("a packet differs from its frame");
    }
    if (reader.socket() &&
        reader.socket()->input_capacity() > 2 + brevanto::AsyncWebSocket::kMaxPacketSize + 1) {
      Fail("the input buffer grew past one frame");
    }
  }
  return 0;
}
