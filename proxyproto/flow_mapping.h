#ifndef PROXYPROTO_FLOW_MAPPING_H_
#define PROXYPROTO_FLOW_MAPPING_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "rtc_base/socket_address.h"

namespace proxyproto {

// Rewrites proxied TCP segments between the tunnel's addresses and those of the proxy device,
// whose kernel stack ends the flows. In: the client's segment gets the client alias as source
// and, as destination, the flow's own pool address and the listener's port, so that no two
// flows share a four-tuple in the kernel. Out: the kernel's segment gets the server's address
// and port as source and the client's address as destination. Checksums are updated by the
// difference, in place; nothing is allocated for a known flow.
//
// A flow's pool address is taken round robin and freed by Sweep once the flow ended (FIN or
// reset seen) or never got past its SYN. Used on one thread ("main"); not thread-safe.
class FlowMapping {
 public:
  enum class In {
    kMapped,    // rewritten for the device
    kNoFlow,    // not a SYN and no flow of its own: the stack answers such a segment with a reset
    kPoolEmpty, // a SYN, but every pool address is in use
    kInvalid,   // not a TCP segment whose headers lie inside the bytes
  };

  FlowMapping();
  ~FlowMapping();
  FlowMapping(const FlowMapping&) = delete;
  FlowMapping& operator=(const FlowMapping&) = delete;

  // The port of the device's listener of `family` (AF_INET or AF_INET6).
  void SetListenerPort(int family, uint16_t port);

  // A segment of the application, `length` bytes of IP packet; `now` on the TimeMillis clock.
  In MapIn(uint8_t* ip, size_t length, int64_t now);
  // A segment of the kernel; false, unchanged, when it belongs to no flow.
  bool MapOut(uint8_t* ip, size_t length, int64_t now);

  // The server the application addressed and the application's own address, for the flow the
  // kernel knows by its local address `local`; false when there is none.
  bool FindFlow(const rtc::SocketAddress& local, rtc::SocketAddress* target, rtc::SocketAddress* client) const;
  // True when a flow whose SYN came at `before` or earlier has had no SYN-ACK yet.
  bool HasSynUnansweredSince(int64_t before) const;

  // Frees the pool addresses of flows that ended or never got past the SYN and were idle for
  // `idle_ms` or longer; returns how many.
  size_t Sweep(int64_t now, int64_t idle_ms);
  size_t ActiveFlows() const { return by_tuple_.size(); }

  // Pool addresses per family; offsets 0 and 65535 stay unused.
  static constexpr uint32_t kPoolSlots = 65536;

 private:
  struct Slot;
  struct Family;
  // Hashed and compared as bytes: the fields leave no padding.
  struct Tuple {
    uint16_t client_port = 0;
    uint16_t server_port = 0;
    uint8_t family = 0;  // 4 or 6
    uint8_t unused = 0;
    uint8_t client[16] = {};
    uint8_t server[16] = {};
    bool operator==(const Tuple& other) const;
  };
  struct TupleHash {
    size_t operator()(const Tuple& tuple) const;
  };
  // The IP version's offsets, resolved from a packet.
  struct Frame {
    Family* family = nullptr;
    size_t address_offset = 0;  // the source address; the destination follows
    size_t address_length = 0;
    uint8_t* tcp = nullptr;
    size_t ip_length = 0;
  };
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };

  bool ReadFrame(uint8_t* ip, size_t length, Frame* frame);
  const Slot* SlotOf(const rtc::SocketAddress& local) const;
  void Release(Family& family, uint32_t offset);

  std::unique_ptr<Family> v4_;
  std::unique_ptr<Family> v6_;
  std::unordered_map<Tuple, uint32_t, TupleHash> by_tuple_;
};

}  // namespace proxyproto

#endif  // PROXYPROTO_FLOW_MAPPING_H_
