#ifndef PLATFORM_RTC_BASE_PHYSICAL_SOCKET_SERVER_H_
#define PLATFORM_RTC_BASE_PHYSICAL_SOCKET_SERVER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rtc_base/socket_server.h"

struct mmsghdr;

namespace rtc {

class PhysicalSocketServer;

// A kernel socket serviced by a PhysicalSocketServer. Used on the thread that runs the
// server's Wait; the signals are raised there.
class PhysicalSocket : public Socket {
 public:
  PhysicalSocket(PhysicalSocketServer* ss, int fd, int type, ConnState state);
  ~PhysicalSocket() override;

  SocketAddress GetLocalAddress() const override;
  SocketAddress GetRemoteAddress() const override;
  int Bind(const SocketAddress& addr) override;
  int Connect(const SocketAddress& addr) override;
  int Send(const void* pv, size_t cb) override;
  int SendTo(const void* pv, size_t cb, const SocketAddress& addr) override;
  int Recv(void* pv, size_t cb, int64_t* timestamp) override;
  int RecvFrom(void* pv, size_t cb, SocketAddress* paddr, int64_t* timestamp) override;
  int Listen(int backlog) override;
  Socket* Accept(SocketAddress* paddr) override;
  int Close() override;
  int GetError() const override { return error_; }
  void SetError(int error) override { error_ = error; }
  ConnState GetState() const override { return state_; }
  int GetOption(Option opt, int* value) override;
  int SetOption(Option opt, int value) override;
  int GetDescriptor() const override { return fd_; }
  void SetReadsEnabled(bool enabled) override;
  bool EnableSendBatching() override;
  bool EnableStreamCoalescing() override;
  int SendToTagged(const void* pv, size_t cb, const SocketAddress& addr, int64_t packet_id,
                   uint32_t sender_id) override;
  int RecvFromBatch(DatagramSlot* slots, int count) override;

  // Datagrams queued and not yet handed to the kernel.
  size_t queued_sends() const;
  // Stream bytes gathered and not yet handed to the kernel.
  size_t gathered_stream_bytes() const;

  // Stands in for the kernel's sendmmsg in every socket's batch flush (tests that need a full
  // socket buffer or a given refusal); null puts the kernel back.
  using SendMessagesFunction = int (*)(int fd, mmsghdr* messages, unsigned count, int flags);
  static void SetSendMessagesForTesting(SendMessagesFunction function);
  // Batching sockets made after this call send runs of equal datagrams to one address as one
  // segmented send (true, the default) or every datagram as a message of its own (false).
  static void SetSegmentedSendsForTesting(bool on);
  // With `off`, sockets made from here on refuse EnableSendBatching and send each datagram
  // at once (benchmarks that compare the two).
  static void SetSendBatchingOffForTesting(bool off);

 private:
  friend class PhysicalSocketServer;
  struct SendBatch;
  struct StreamOut;

  // The epoll events this socket wants now.
  uint32_t WantedEvents() const;
  void UpdateEvents();
  // Runs on the server's thread; returns false when the socket was destroyed meanwhile.
  void OnEvents(uint32_t events, uint64_t key);
  int TranslateResult(ssize_t result);
  // Turns a stream's end of data into one close signal after the read signal.
  int FinishRecv(ssize_t received, size_t cb);
  bool TranslateOption(Option opt, int* level, int* name) const;
  // Hands the queued datagrams to the kernel in order. A refused one is set aside for the
  // next report, as is the next datagram of its sender that goes out; a full socket buffer
  // keeps the rest queued until the socket is writable.
  void FlushQueued();
  // Raises SignalSendResult for what earlier flushes found; false when a slot destroyed
  // the socket.
  bool ReportSendResults();
  // Queued datagrams or results not yet reported.
  bool HasSendWork() const;
  // At close: what is queued goes out, waiting a bounded time for room; whatever the kernel
  // still refuses is logged.
  void DrainQueuedOnClose();
  // Stream coalescing: the kernel holds partial segments (TCP_CORK) while `on`.
  void SetCorked(bool on);
  // Stream coalescing, before each write of `bytes` to the kernel: a write of at least a
  // segment that follows the last such closely lets the kernel hold its partial segment.
  // True when the write must leave at once although the kernel holds one: the caller lifts
  // the hold after writing.
  bool NoteStreamWrite(size_t bytes);
  // Hands the gathered stream bytes to the kernel in order; a full socket buffer keeps the
  // rest until the socket is writable, a failed write breaks the stream for good.
  void FlushStream();

  PhysicalSocketServer* const ss_;
  int fd_;
  const int type_;
  ConnState state_;
  int error_ = 0;
  uint64_t key_ = 0;
  uint32_t registered_events_ = 0;
  bool reads_enabled_ = true;
  bool listening_ = false;
  bool write_wanted_ = false;
  bool eof_seen_ = false;
  int family_ = AF_UNSPEC;
  std::unique_ptr<SendBatch> batch_;
  // Stream coalescing, when on: whether the kernel holds partial segments now, whether the
  // server lists this socket for release, and when the last write of a segment or more went
  // (monotonic ns, 0: none), from which the hold runs.
  struct StreamCork {
    bool corked = false;
    bool listed = false;
    int64_t last_write_ns = 0;
    // The connection's segment size once known (0: not yet).
    size_t segment = 0;
  };
  std::unique_ptr<StreamCork> cork_;
  // Stream coalescing: the bytes written on the servicing thread since the last flush.
  std::unique_ptr<StreamOut> stream_out_;
  // On the server's list of sockets with send work.
  bool send_listed_ = false;
};

// The socket server of a thread that also services sockets: epoll over its sockets plus an
// eventfd that other threads write to wake it up.
class PhysicalSocketServer : public SocketServer {
 public:
  PhysicalSocketServer();
  ~PhysicalSocketServer() override;
  PhysicalSocketServer(const PhysicalSocketServer&) = delete;
  PhysicalSocketServer& operator=(const PhysicalSocketServer&) = delete;

  Socket* CreateSocket(int family, int type) override;
  // Takes ownership of an existing descriptor (made non-blocking here).
  Socket* WrapSocket(int fd);

  // Flushes every socket's queued datagrams and gathered stream bytes first.
  bool Wait(int cms, bool process_io) override;
  bool WaitMicros(int64_t us, bool process_io) override;
  void WakeUp() override;
  void FlushStaleSends() override;
  // Hands every socket's queued datagrams and gathered stream bytes to the kernel and
  // reports the datagrams it refused.
  void FlushSends();
  // The epoll descriptor: readable while a socket or the wake-up has work, so another event
  // loop can wait on it in place of Wait.
  int epoll_fd() const { return epoll_fd_; }

 private:
  friend class PhysicalSocket;

  uint64_t Add(PhysicalSocket* socket);
  void Remove(PhysicalSocket* socket);
  void Modify(PhysicalSocket* socket, uint32_t events);
  bool IsAlive(uint64_t key);
  // The thread that runs this server's Wait is the caller.
  bool IsServiceThread() const;
  // A socket that has datagrams queued, results to report or stream bytes gathered; flushed
  // by FlushSends.
  void NoteSendWork(PhysicalSocket* socket);
  // A stream that holds a partial segment; released once it has held for the hold.
  void NoteCorkedStream(PhysicalSocket* socket);
  // Releases the corked streams that have held for the hold by `now_ns`; the ns until the
  // next of the others is due, or -1 when none is left.
  int64_t ReleaseCorkedStreams(int64_t now_ns);

  int epoll_fd_ = -1;
  int wakeup_fd_ = -1;
  std::mutex lock_;  // guards sockets_ and next_key_
  std::unordered_map<uint64_t, PhysicalSocket*> sockets_;
  uint64_t next_key_ = 1;
  // Used on the servicing thread only: sockets with send work (with their keys, as a report
  // may destroy a socket), and when the first of them queued (monotonic ns).
  std::vector<std::pair<PhysicalSocket*, uint64_t>> send_work_;
  std::vector<std::pair<PhysicalSocket*, uint64_t>> flushing_;
  int64_t send_work_since_ns_ = 0;
  // Used on the servicing thread only: corked streams.
  std::vector<PhysicalSocket*> corked_;
};

bool IsBlockingError(int e);

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_PHYSICAL_SOCKET_SERVER_H_
