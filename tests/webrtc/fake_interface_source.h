#ifndef TESTS_WEBRTC_FAKE_INTERFACE_SOURCE_H_
#define TESTS_WEBRTC_FAKE_INTERFACE_SOURCE_H_

// Hand-built interface lists in the shape getifaddrs returns, for the adapter manager's tests
// and benchmark.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/brevanto_network.h"

namespace brevanto_test {

// One entry of an interface list. An empty address leaves the entry without one; a prefix
// length below 0 leaves it without a netmask.
struct FakeInterface {
  std::string name;
  std::string address;
  int prefix_length = 24;
  unsigned flags = IFF_UP | IFF_RUNNING;
  uint32_t scope_id = 0;
};

// A getifaddrs-shaped list that owns its storage.
class IfAddrsList {
 public:
  explicit IfAddrsList(const std::vector<FakeInterface>& interfaces) : nodes_(interfaces.size()) {
    for (size_t i = 0; i < interfaces.size(); ++i) {
      const FakeInterface& source = interfaces[i];
      Node& node = nodes_[i];
      std::snprintf(node.name, sizeof(node.name), "%s", source.name.c_str());
      node.entry.ifa_name = node.name;
      node.entry.ifa_flags = source.flags;
      node.entry.ifa_next = i + 1 < nodes_.size() ? &nodes_[i + 1].entry : nullptr;
      if (source.address.empty()) continue;
      const int family = source.address.find(':') == std::string::npos ? AF_INET : AF_INET6;
      node.entry.ifa_addr = Fill(&node.address, family, source.address, source.scope_id);
      if (source.prefix_length >= 0) node.entry.ifa_netmask = Mask(&node.netmask, family, source.prefix_length);
    }
  }
  IfAddrsList(const IfAddrsList&) = delete;
  IfAddrsList& operator=(const IfAddrsList&) = delete;

  struct ifaddrs* head() {
    return nodes_.empty() ? nullptr : &nodes_[0].entry;
  }

 private:
  struct Node {
    struct ifaddrs entry = {};
    sockaddr_storage address = {};
    sockaddr_storage netmask = {};
    char name[IFNAMSIZ] = {};
  };

  static sockaddr* Fill(sockaddr_storage* storage, int family, const std::string& text, uint32_t scope_id) {
    if (family == AF_INET) {
      auto* ip4 = reinterpret_cast<sockaddr_in*>(storage);
      ip4->sin_family = AF_INET;
      inet_pton(AF_INET, text.c_str(), &ip4->sin_addr);
    } else {
      auto* ip6 = reinterpret_cast<sockaddr_in6*>(storage);
      ip6->sin6_family = AF_INET6;
      ip6->sin6_scope_id = scope_id;
      inet_pton(AF_INET6, text.c_str(), &ip6->sin6_addr);
    }
    return reinterpret_cast<sockaddr*>(storage);
  }

  static sockaddr* Mask(sockaddr_storage* storage, int family, int length) {
    uint8_t* bytes = nullptr;
    size_t size = 0;
    if (family == AF_INET) {
      auto* ip4 = reinterpret_cast<sockaddr_in*>(storage);
      ip4->sin_family = AF_INET;
      bytes = reinterpret_cast<uint8_t*>(&ip4->sin_addr);
      size = 4;
    } else {
      auto* ip6 = reinterpret_cast<sockaddr_in6*>(storage);
      ip6->sin6_family = AF_INET6;
      bytes = ip6->sin6_addr.s6_addr;
      size = 16;
    }
    for (size_t i = 0; i < size; ++i) {
      const int bits = length - static_cast<int>(i) * 8;
      bytes[i] = bits >= 8 ? 0xff : bits <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
    }
    return reinterpret_cast<sockaddr*>(storage);
  }

  std::vector<Node> nodes_;
};

// An interface source whose list a test sets (from any thread) and that can fail or hold an
// enumeration until the test lets it go.
class FakeInterfaceSource : public brevanto::OsNetworkInterfaceSource {
 public:
  void Set(std::vector<FakeInterface> interfaces) {
    std::lock_guard<std::mutex> lock(mutex_);
    interfaces_ = std::move(interfaces);
  }
  // A non-zero code makes every later GetIfAddrs fail with it.
  void FailWith(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = code;
  }
  // Makes GetIfAddrs wait until Release.
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until a GetIfAddrs call is waiting in Hold, or `timeout` passes.
  bool WaitUntilWaiting(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return waiting_; });
  }
  int calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  int GetIfAddrs(struct ifaddrs** head) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++calls_;
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    waiting_ = false;
    if (error_ != 0) return error_;
    auto list = std::make_unique<IfAddrsList>(interfaces_);
    *head = list->head();
    lists_[*head] = std::move(list);
    return 0;
  }
  void FreeIfAddrs(struct ifaddrs* head) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lists_.erase(head);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FakeInterface> interfaces_;
  std::map<struct ifaddrs*, std::unique_ptr<IfAddrsList>> lists_;
  int error_ = 0;
  int calls_ = 0;
  bool held_ = false;
  bool waiting_ = false;
};

}  // namespace brevanto_test

#endif  // TESTS_WEBRTC_FAKE_INTERFACE_SOURCE_H_
