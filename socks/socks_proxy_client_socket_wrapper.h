#ifndef SOCKS_SOCKS_PROXY_CLIENT_SOCKET_WRAPPER_H_
#define SOCKS_SOCKS_PROXY_CLIENT_SOCKET_WRAPPER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "rtc_base/sigslot.h"
#include "rtc_base/socket.h"
#include "rtc_base/thread.h"
#include "socks/socks_proxy_client.h"

namespace socks {

// Presents one SOCKS client as a socket to the flow proxies. Received payload waits in a
// buffer of its own until the owner takes it, in any amounts: for a TCP flow the bytes form
// one stream, for a relayed flow each datagram keeps its source and its bounds (a short read
// leaves the rest of that datagram for the next one).
//
// Read events follow the kit's sockets: one when payload arrives, none again before a read
// was tried, another after a read that left payload behind. SetReadsEnabled(false) stops the
// events; the buffer still fills, and once it holds kReceiveBufferLimit bytes (or
// kMaxWaitingDatagrams datagrams) the client stops reading its socket until the owner takes
// half of them. The close event comes only after every
// received byte was taken. Runs on the client's thread.
class SocksProxyClientSocketWrapper : public rtc::Socket, public sigslot::has_slots<>, public rtc::MessageHandler {
 public:
  // Reading from the proxy pauses at this many waiting bytes (plus at most one read's worth),
  // or at this many waiting datagrams.
  static constexpr size_t kReceiveBufferLimit = 256 * 1024;
  static constexpr size_t kMaxWaitingDatagrams = 4096;

  explicit SocksProxyClientSocketWrapper(std::unique_ptr<SocksProxyClient> client);
  ~SocksProxyClientSocketWrapper() override;

  // Payload bytes received and not yet taken.
  size_t BytesWaiting() const { return buffer_.size() - head_; }

  rtc::SocketAddress GetLocalAddress() const override;
  rtc::SocketAddress GetRemoteAddress() const override;
  int Bind(const rtc::SocketAddress& addr) override;
  int Connect(const rtc::SocketAddress& addr) override;
  int Send(const void* pv, size_t cb) override;
  int SendTo(const void* pv, size_t cb, const rtc::SocketAddress& addr) override;
  // -1 with EWOULDBLOCK when nothing waits (also how the end of the stream shows before the
  // close event).
  int Recv(void* pv, size_t cb, int64_t* timestamp) override;
  int RecvFrom(void* pv, size_t cb, rtc::SocketAddress* paddr, int64_t* timestamp) override;
  int Listen(int backlog) override;
  rtc::Socket* Accept(rtc::SocketAddress* paddr) override;
  // Destroys the client; nothing is raised afterwards.
  int Close() override;
  int GetError() const override { return error_; }
  void SetError(int error) override { error_ = error; }
  // CS_CONNECTING during the handshake, CS_CONNECTED once ready, CS_CLOSED after Close or
  // the close event.
  ConnState GetState() const override;
  int GetOption(Option opt, int* value) override;
  int SetOption(Option opt, int value) override;
  // There is no descriptor of its own.
  int GetDescriptor() const override { return -1; }
  void SetReadsEnabled(bool enabled) override;

 private:
  // A received chunk (stream) or datagram, `length` bytes of the buffer still to take.
  struct Record {
    size_t length;
    rtc::SocketAddress source;
  };

  void OnClientReadData(const char* data, size_t length, const rtc::SocketAddress& source);
  void OnClientConnected();
  void OnClientClosed(int error);
  void OnClientReadyToSend();
  void OnMessage(rtc::Message* msg) override;
  // Raises the read event when payload waits, reads are on and no event is outstanding.
  void NotifyRead();
  void PostOnce(uint32_t id);
  void RaiseClose();
  // Takes bytes off the front.
  int Take(void* pv, size_t cb, rtc::SocketAddress* source);
  bool AnyWaiting() const { return firstRecord_ < records_.size(); }
  // Forgets every waiting byte; the buffers keep their room.
  void Empty();

  rtc::Thread* const thread_;
  std::unique_ptr<SocksProxyClient> client_;
  int error_ = 0;
  std::vector<uint8_t> buffer_;  // waiting payload is [head_, size())
  size_t head_ = 0;
  std::vector<Record> records_;  // waiting are [firstRecord_, size())
  size_t firstRecord_ = 0;
  bool readsEnabled_ = true;
  bool readArmed_ = true;  // no read event since the last read attempt
  bool sourcePaused_ = false;
  bool closePending_ = false;  // the client closed; the event waits for the buffer to empty
  int closeError_ = 0;
  bool closed_ = false;
  uint32_t posted_ = 0;  // bits of the messages in the thread's queue
};

}  // namespace socks

#endif  // SOCKS_SOCKS_PROXY_CLIENT_SOCKET_WRAPPER_H_
