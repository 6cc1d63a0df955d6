#ifndef TESTS_SUPPORT_LINK_MODEL_H_
#define TESTS_SUPPORT_LINK_MODEL_H_

// A socket server for test threads whose UDP sockets exchange datagrams in memory over
// modelled links. A link is picked by the (source, destination) address pair of a datagram
// (an address with port 0 stands for every port of its IP). Each link has a rate, a one-way
// delay, jitter that never reorders, random or scripted loss, a drop-tail buffer holding 50 ms
// at its rate (or as set), and a blackhole switch. Everything is timed by rtc::TimeMillis, so on a fake
// clock a pair of channels over it runs as a deterministic simulation. One thread only.
// Datagram buffers and queue slots are reused, so in steady state the model allocates nothing
// per datagram (the channel benchmarks count allocations around calls that send).

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "rtc_base/socket.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/socket_server.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"

namespace brevanto_test {

struct LinkSpec {
  // Bits per second; 0: no rate limit (and no buffer).
  double rate_bps = 0;
  int delay_ms = 0;
  // Extra delay drawn from 0..jitter_ms; a datagram never overtakes an earlier one.
  int jitter_ms = 0;
  // Probability of losing a datagram.
  double loss = 0;
  bool blackhole = false;
  // The drop-tail buffer, as milliseconds at the link's rate.
  int buffer_ms = 50;
  // Scripted loss: true drops the datagram (its bytes as sent on the wire).
  std::function<bool(const uint8_t*, size_t)> drop;
  // Scripted reordering: milliseconds the datagram is held beyond its delay; later datagrams
  // overtake it.
  std::function<int(const uint8_t*, size_t)> hold;
};

class LinkModelSocketServer : public rtc::SocketServer {
 public:
  explicit LinkModelSocketServer(uint32_t seed = 1) : random_(seed) {}
  ~LinkModelSocketServer() override = default;

  void SetLink(const rtc::SocketAddress& source, const rtc::SocketAddress& destination, LinkSpec spec) {
    links_[{source, destination}].spec = std::move(spec);
    ++links_generation_;
  }
  LinkSpec* FindLinkSpec(const rtc::SocketAddress& source, const rtc::SocketAddress& destination) {
    Link* link = FindLink(source, destination);
    return link ? &link->spec : nullptr;
  }

  uint64_t delivered() const { return delivered_; }
  // The port the next socket bound to port 0 gets; sockets take ports in the order made.
  uint16_t next_port() const { return next_port_; }
  uint64_t dropped() const { return dropped_; }
  // Datagrams dropped because a link's buffer was full.
  uint64_t overflowed() const { return overflowed_; }

  rtc::Socket* CreateSocket(int family, int type) override {
    if (type != SOCK_DGRAM) return nullptr;
    return new MemorySocket(this, family);
  }

  bool Wait(int /*cms*/, bool process_io) override {
    if (process_io) DeliverDue();
    return true;
  }
  void WakeUp() override {}

 private:
  struct Datagram {
    rtc::SocketAddress source;
    rtc::SocketAddress destination;
    std::vector<uint8_t> bytes;
  };
  // A datagram on its way, ordered by arrival time, then by sending order.
  struct InFlight {
    int64_t arrival_ms;
    uint64_t sequence;
    Datagram datagram;
  };
  struct LaterArrival {
    bool operator()(const InFlight& a, const InFlight& b) const {
      return a.arrival_ms != b.arrival_ms ? a.arrival_ms > b.arrival_ms : a.sequence > b.sequence;
    }
  };
  struct Link {
    LinkSpec spec;
    double free_at_ms = 0;
    int64_t last_arrival_ms = 0;
  };

  class MemorySocket : public rtc::Socket {
   public:
    MemorySocket(LinkModelSocketServer* server, int family)
        : server_(server), family_(family), fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}
    ~MemorySocket() override { Close(); }

    rtc::SocketAddress GetLocalAddress() const override { return local_; }
    rtc::SocketAddress GetRemoteAddress() const override { return remote_; }
    int Bind(const rtc::SocketAddress& address) override {
      local_ = address;
      link_cached_ = false;
      if (local_.port() == 0) local_.SetPort(server_->next_port_++);
      if (server_->bound_.count(local_)) {
        error_ = EADDRINUSE;
        return -1;
      }
      server_->bound_[local_] = this;
      return 0;
    }
    int Connect(const rtc::SocketAddress& address) override {
      remote_ = address;
      return 0;
    }
    int Send(const void* data, size_t size) override { return SendTo(data, size, remote_); }
    int SendTo(const void* data, size_t size, const rtc::SocketAddress& address) override {
      if (closed_) {
        error_ = EBADF;
        return -1;
      }
      // A socket mostly sends to one destination: its link is looked up again only when the
      // destination or the set of links changes.
      if (!link_cached_ || link_generation_ != server_->links_generation_ || !(link_destination_ == address)) {
        link_ = server_->FindLink(local_, address);
        link_destination_ = address;
        link_generation_ = server_->links_generation_;
        link_cached_ = true;
      }
      server_->Enqueue(link_, local_, address, static_cast<const uint8_t*>(data), size);
      return static_cast<int>(size);
    }
    int Recv(void* data, size_t size, int64_t* timestamp) override { return RecvFrom(data, size, nullptr, timestamp); }
    int RecvFrom(void* data, size_t size, rtc::SocketAddress* from, int64_t* timestamp) override {
      if (head_ == queue_used_) {
        error_ = EWOULDBLOCK;
        return -1;
      }
      Datagram& datagram = queue_[head_++];
      const size_t n = std::min(size, datagram.bytes.size());
      std::memcpy(data, datagram.bytes.data(), n);
      if (from) *from = datagram.source;
      if (timestamp) *timestamp = -1;
      server_->Recycle(std::move(datagram.bytes));
      // Slots are kept (with their address strings' storage) for the next datagrams.
      if (head_ == queue_used_) queue_used_ = head_ = 0;
      return static_cast<int>(n);
    }
    int Listen(int) override { return -1; }
    rtc::Socket* Accept(rtc::SocketAddress*) override { return nullptr; }
    int Close() override {
      if (closed_) return 0;
      closed_ = true;
      auto it = server_->bound_.find(local_);
      if (it != server_->bound_.end() && it->second == this) server_->bound_.erase(it);
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return 0;
    }
    int GetError() const override { return error_; }
    void SetError(int error) override { error_ = error; }
    ConnState GetState() const override { return closed_ ? CS_CLOSED : CS_CONNECTED; }
    int GetOption(Option, int* value) override {
      *value = 0;
      return 0;
    }
    int SetOption(Option, int) override { return 0; }
    // A descriptor of its own (of /dev/null), so that code asking for one gets a live one
    // that no real socket option applies to.
    int GetDescriptor() const override { return fd_; }
    void SetReadsEnabled(bool enabled) override {
      reads_enabled_ = enabled;
      for (size_t i = head_; enabled && i < queue_used_; ++i) SignalReadEvent(this);
    }

    void Receive(Datagram& datagram) {
      if (queue_used_ == queue_.size()) queue_.emplace_back();
      Datagram& slot = queue_[queue_used_++];
      slot.source = datagram.source;
      slot.destination = datagram.destination;
      std::swap(slot.bytes, datagram.bytes);
      if (reads_enabled_) SignalReadEvent(this);
    }

   private:
    LinkModelSocketServer* server_;
    int family_;
    int fd_;
    rtc::SocketAddress local_;
    rtc::SocketAddress remote_;
    // Received datagrams: queue_[head_, queue_used_) are waiting; slots past queue_used_ are
    // spare.
    std::vector<Datagram> queue_;
    size_t head_ = 0;
    size_t queue_used_ = 0;
    rtc::SocketAddress link_destination_;
    Link* link_ = nullptr;
    uint64_t link_generation_ = 0;
    bool link_cached_ = false;
    int error_ = 0;
    bool closed_ = false;
    bool reads_enabled_ = true;
  };

  Link* FindLink(const rtc::SocketAddress& source, const rtc::SocketAddress& destination) {
    const rtc::SocketAddress any_source(source.ipaddr(), 0);
    const rtc::SocketAddress any_destination(destination.ipaddr(), 0);
    for (const auto& key : {std::make_pair(source, destination), std::make_pair(any_source, destination),
                            std::make_pair(source, any_destination), std::make_pair(any_source, any_destination)}) {
      auto it = links_.find(key);
      if (it != links_.end()) return &it->second;
    }
    return nullptr;
  }

  void Enqueue(Link* link, const rtc::SocketAddress& source, const rtc::SocketAddress& destination, const uint8_t* data,
               size_t size) {
    const int64_t now = rtc::TimeMillis();
    int64_t arrival = now;
    if (link) {
      const LinkSpec& spec = link->spec;
      if (spec.blackhole || (spec.drop && spec.drop(data, size)) ||
          (spec.loss > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < spec.loss)) {
        ++dropped_;
        return;
      }
      double departure = static_cast<double>(now);
      if (spec.rate_bps > 0) {
        const double start = std::max(departure, link->free_at_ms);
        if (start - departure > spec.buffer_ms) {
          ++dropped_;
          ++overflowed_;
          return;
        }
        link->free_at_ms = start + static_cast<double>(size) * 8.0 * 1000.0 / spec.rate_bps;
        departure = link->free_at_ms;
      }
      int jitter = spec.jitter_ms > 0 ? std::uniform_int_distribution<int>(0, spec.jitter_ms)(random_) : 0;
      arrival = std::max(link->last_arrival_ms, static_cast<int64_t>(departure) + spec.delay_ms + jitter);
      const int held = spec.hold ? spec.hold(data, size) : 0;
      if (held > 0) {
        arrival += held;
      } else {
        link->last_arrival_ms = arrival;
      }
    }
    if (in_flight_used_ == in_flight_.size()) in_flight_.emplace_back();
    InFlight& entry = in_flight_[in_flight_used_++];
    entry.arrival_ms = arrival;
    entry.sequence = sequence_++;
    entry.datagram.source = source;
    entry.datagram.destination = destination;
    if (!spare_.empty() && entry.datagram.bytes.capacity() < size) {
      std::swap(entry.datagram.bytes, spare_.back());
      spare_.pop_back();
    }
    entry.datagram.bytes.assign(data, data + size);
    std::push_heap(in_flight_.begin(), in_flight_.begin() + static_cast<std::ptrdiff_t>(in_flight_used_),
                   LaterArrival());
  }

  // Keeps a received datagram's buffer for a later one.
  void Recycle(std::vector<uint8_t>&& bytes) {
    if (bytes.capacity() != 0) spare_.push_back(std::move(bytes));
  }

  void DeliverDue() {
    const int64_t now = rtc::TimeMillis();
    // Bounded: each pass removes one datagram; new ones sent meanwhile wait for a later call.
    const uint64_t limit = sequence_;
    while (in_flight_used_ != 0 && in_flight_.front().arrival_ms <= now && in_flight_.front().sequence < limit) {
      std::pop_heap(in_flight_.begin(), in_flight_.begin() + static_cast<std::ptrdiff_t>(in_flight_used_),
                    LaterArrival());
      // Out of its slot first: a receiver may send, which reuses the slot.
      Datagram datagram = std::move(in_flight_[--in_flight_used_].datagram);
      auto it = bound_.find(datagram.destination);
      if (it == bound_.end()) it = bound_.find(rtc::SocketAddress(rtc::IPAddress(), datagram.destination.port()));
      if (it == bound_.end()) {
        ++dropped_;
        Recycle(std::move(datagram.bytes));
        continue;
      }
      ++delivered_;
      // Receive swaps the bytes into the socket's queue slot; the slot's old buffer comes back.
      it->second->Receive(datagram);
      Recycle(std::move(datagram.bytes));
    }
  }

  std::map<std::pair<rtc::SocketAddress, rtc::SocketAddress>, Link> links_;
  std::map<rtc::SocketAddress, MemorySocket*> bound_;
  // A heap on LaterArrival over in_flight_[0, in_flight_used_); later slots are spare.
  std::vector<InFlight> in_flight_;
  size_t in_flight_used_ = 0;
  std::vector<std::vector<uint8_t>> spare_;
  uint64_t links_generation_ = 0;
  uint64_t sequence_ = 0;
  uint16_t next_port_ = 20000;
  std::mt19937 random_;
  uint64_t delivered_ = 0;
  uint64_t dropped_ = 0;
  uint64_t overflowed_ = 0;
};

// The test's current thread, serving a link-model socket server it does not own.
class LinkModelThread : public rtc::Thread {
 public:
  explicit LinkModelThread(LinkModelSocketServer* server) : rtc::Thread(server) {
    if (!rtc::Thread::Current()) WrapCurrent();
  }
  ~LinkModelThread() override {
    UnwrapCurrent();
    Quit();
  }
};

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_LINK_MODEL_H_
