#ifndef TESTS_SUPPORT_LINK_MODEL_H_
#define TESTS_SUPPORT_LINK_MODEL_H_

// A socket server for test threads whose UDP sockets exchange datagrams in memory over
// modelled links. A link is picked by the (source, destination) address pair of a datagram
// (an address with port 0 stands for every port of its IP). Each link has a rate, a one-way
// delay, jitter that never reorders, random or scripted loss, a drop-tail buffer holding 50 ms
// at its rate, and a blackhole switch. Everything is timed by rtc::TimeMillis, so on a fake
// clock a pair of channels over it runs as a deterministic simulation. One thread only.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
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
  // Scripted loss: true drops the datagram (its bytes as sent on the wire).
  std::function<bool(const uint8_t*, size_t)> drop;
};

class LinkModelSocketServer : public rtc::SocketServer {
 public:
  static constexpr int kBufferMs = 50;

  explicit LinkModelSocketServer(uint32_t seed = 1) : random_(seed) {}
  ~LinkModelSocketServer() override = default;

  void SetLink(const rtc::SocketAddress& source, const rtc::SocketAddress& destination, LinkSpec spec) {
    links_[{source, destination}].spec = std::move(spec);
  }
  LinkSpec* FindLinkSpec(const rtc::SocketAddress& source, const rtc::SocketAddress& destination) {
    Link* link = FindLink(source, destination);
    return link ? &link->spec : nullptr;
  }

  uint64_t delivered() const { return delivered_; }
  uint64_t dropped() const { return dropped_; }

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
      server_->Enqueue(local_, address, static_cast<const uint8_t*>(data), size);
      return static_cast<int>(size);
    }
    int Recv(void* data, size_t size, int64_t* timestamp) override { return RecvFrom(data, size, nullptr, timestamp); }
    int RecvFrom(void* data, size_t size, rtc::SocketAddress* from, int64_t* timestamp) override {
      if (queue_.empty()) {
        error_ = EWOULDBLOCK;
        return -1;
      }
      Datagram datagram = std::move(queue_.front());
      queue_.pop_front();
      const size_t n = std::min(size, datagram.bytes.size());
      std::memcpy(data, datagram.bytes.data(), n);
      if (from) *from = datagram.source;
      if (timestamp) *timestamp = -1;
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
      for (size_t i = 0; enabled && i < queue_.size(); ++i) SignalReadEvent(this);
    }

    void Receive(Datagram datagram) {
      queue_.push_back(std::move(datagram));
      if (reads_enabled_) SignalReadEvent(this);
    }

   private:
    LinkModelSocketServer* server_;
    int family_;
    int fd_;
    rtc::SocketAddress local_;
    rtc::SocketAddress remote_;
    std::deque<Datagram> queue_;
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

  void Enqueue(const rtc::SocketAddress& source, const rtc::SocketAddress& destination, const uint8_t* data,
               size_t size) {
    const int64_t now = rtc::TimeMillis();
    int64_t arrival = now;
    if (Link* link = FindLink(source, destination)) {
      const LinkSpec& spec = link->spec;
      if (spec.blackhole || (spec.drop && spec.drop(data, size)) ||
          (spec.loss > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < spec.loss)) {
        ++dropped_;
        return;
      }
      double departure = static_cast<double>(now);
      if (spec.rate_bps > 0) {
        const double start = std::max(departure, link->free_at_ms);
        if (start - departure > kBufferMs) {
          ++dropped_;
          return;
        }
        link->free_at_ms = start + static_cast<double>(size) * 8.0 * 1000.0 / spec.rate_bps;
        departure = link->free_at_ms;
      }
      int jitter = spec.jitter_ms > 0 ? std::uniform_int_distribution<int>(0, spec.jitter_ms)(random_) : 0;
      arrival = std::max(link->last_arrival_ms, static_cast<int64_t>(departure) + spec.delay_ms + jitter);
      link->last_arrival_ms = arrival;
    }
    in_flight_.emplace(std::make_pair(arrival, sequence_++),
                       Datagram{source, destination, std::vector<uint8_t>(data, data + size)});
  }

  void DeliverDue() {
    const int64_t now = rtc::TimeMillis();
    // Bounded: each pass removes one datagram; new ones sent meanwhile wait for a later call.
    const uint64_t limit = sequence_;
    while (!in_flight_.empty() && in_flight_.begin()->first.first <= now && in_flight_.begin()->first.second < limit) {
      Datagram datagram = std::move(in_flight_.begin()->second);
      in_flight_.erase(in_flight_.begin());
      auto it = bound_.find(datagram.destination);
      if (it == bound_.end()) it = bound_.find(rtc::SocketAddress(rtc::IPAddress(), datagram.destination.port()));
      if (it == bound_.end()) {
        ++dropped_;
        continue;
      }
      ++delivered_;
      it->second->Receive(std::move(datagram));
    }
  }

  std::map<std::pair<rtc::SocketAddress, rtc::SocketAddress>, Link> links_;
  std::map<rtc::SocketAddress, MemorySocket*> bound_;
  std::map<std::pair<int64_t, uint64_t>, Datagram> in_flight_;
  uint64_t sequence_ = 0;
  uint16_t next_port_ = 20000;
  std::mt19937 random_;
  uint64_t delivered_ = 0;
  uint64_t dropped_ = 0;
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
