#ifndef SDKLIBRARY_EASYWSCLIENT_H_
#define SDKLIBRARY_EASYWSCLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace easywsclient {

// A small RFC 6455 client over plain TCP ("ws://" only). from_url connects and performs the
// upgrade handshake, bounded by a deadline; afterwards everything is non-blocking: poll moves
// bytes between the socket and the send and receive buffers, dispatch hands every complete
// message to a callable. Starts no thread and takes no lock: one owner thread uses it.
class WebSocket {
 public:
  enum ReadyState : int32_t {
    CLOSING = 0,     // a close frame is queued; the socket closes once it is written
    CLOSED = 1,      // final: nothing is read or sent any more
    CONNECTING = 2,  // never entered: the handshake completes inside from_url
    OPEN = 3,
  };

  using pointer = std::unique_ptr<WebSocket>;
  using TextCallback = std::function<void(const std::string& message)>;
  using BytesCallback = std::function<void(const std::vector<uint8_t>& message)>;

  // Longest URL and origin accepted, in characters.
  static constexpr size_t kMaxUrlLength = 127;
  static constexpr size_t kMaxOriginLength = 199;
  // A message (all its frames) larger than this ends the connection.
  static constexpr uint64_t kMaxMessageBytes = 64 * 1024 * 1024;

  // Connects to "ws://host[:port][/path]" (IPv4 only) and performs the handshake, sending
  // `origin` unless it is empty. Gives up when `timeout_ms` have passed (a negative value waits
  // without limit). Returns null on any failure, leaving no descriptor open; `refused`, when
  // given, is set when the host name did not resolve or no address took the connection (refused
  // or unreachable) before the time-out, which a caller may report at once.
  static pointer from_url(const std::string& url, const std::string& origin, int timeout_ms,
                          bool* refused = nullptr);

  virtual ~WebSocket() = default;

  // Waits up to `timeout_ms` (0: not at all, negative: without limit) for the socket to become
  // readable, or writable while frames wait, then reads all that is available and writes as
  // much as the socket takes. On a closed socket it only sleeps for a positive time-out.
  virtual void poll(int timeout_ms) = 0;
  // Each queues one complete frame; nothing is written before the next poll. Ignored once the
  // socket is closing or closed.
  virtual void send(const std::string& message) = 0;
  virtual void sendBinary(const std::string& message) = 0;
  virtual void sendBinary(const std::vector<uint8_t>& message) = 0;
  virtual void sendPing() = 0;
  // Queues a close frame; the socket closes once a poll has written it.
  virtual void close() = 0;
  virtual ReadyState getReadyState() const = 0;

  // Delivers every complete message now received, in arrival order, as text (the payload
  // bytes, unvalidated). Control frames are handled inside.
  template <class Callable>
  void dispatch(Callable callable) {
    TextCallback callback(std::move(callable));
    _dispatch(callback);
  }

 protected:
  virtual void _dispatch(const TextCallback& callback) = 0;
  virtual void _dispatchBinary(const BytesCallback& callback) = 0;
};

}  // namespace easywsclient

#endif  // SDKLIBRARY_EASYWSCLIENT_H_
