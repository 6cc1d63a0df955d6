#ifndef PLATFORM_P2P_PORT_ALLOCATOR_H_
#define PLATFORM_P2P_PORT_ALLOCATOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "p2p/candidate.h"
#include "p2p/port_interface.h"
#include "rtc_base/packet_socket_factory.h"
#include "rtc_base/sigslot.h"

namespace cricket {

class PortAllocator;

// One gathering of ports for one set of ICE credentials. Subclasses decide which ports
// exist; this base keeps the credentials and the signals through which ports and
// candidates reach the transport. Lives on the network thread.
class PortAllocatorSession : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  PortAllocatorSession(const std::string& content_name, int component, const std::string& ice_ufrag,
                       const std::string& ice_pwd, uint32_t flags);
  ~PortAllocatorSession() override;
  PortAllocatorSession(const PortAllocatorSession&) = delete;
  PortAllocatorSession& operator=(const PortAllocatorSession&) = delete;

  uint32_t flags() const { return flags_; }
  void set_flags(uint32_t flags) { flags_ = flags; }
  const std::string& content_name() const { return content_name_; }
  int component() const { return component_; }
  const std::string& ice_ufrag() const { return ice_ufrag_; }
  const std::string& ice_pwd() const { return ice_pwd_; }

  virtual void SetCandidateFilter(uint32_t filter) { (void)filter; }
  virtual void StartGettingPorts() = 0;
  virtual void StopGettingPorts() = 0;
  virtual bool IsGettingPorts() = 0;
  virtual void ClearGettingPorts() = 0;
  virtual bool IsCleared() const { return false; }
  virtual bool IsStopped() const { return false; }
  virtual void RegatherOnFailedNetworks() {}
  virtual std::vector<PortInterface*> ReadyPorts() const = 0;
  virtual std::vector<Candidate> ReadyCandidates() const = 0;
  virtual bool CandidatesAllocationDone() const = 0;
  virtual void PruneAllPorts() {}
  virtual uint32_t generation() { return generation_; }
  virtual void set_generation(uint32_t generation) { generation_ = generation; }
  virtual PortAllocator* allocator() = 0;

  sigslot::signal2<PortAllocatorSession*, PortInterface*, sigslot::single_threaded> SignalPortReady;
  sigslot::signal2<PortAllocatorSession*, const std::vector<Candidate>&, sigslot::single_threaded>
      SignalCandidatesReady;
  sigslot::signal1<PortAllocatorSession*, sigslot::single_threaded> SignalCandidatesAllocationDone;

 private:
  uint32_t flags_;
  uint32_t generation_ = 0;
  const std::string content_name_;
  const int component_;
  const std::string ice_ufrag_;
  const std::string ice_pwd_;
};

// Makes allocation sessions and holds what their ports share: the port range, flags, the
// proxy and user agent. Lives on the network thread.
class PortAllocator : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  PortAllocator();
  ~PortAllocator() override;
  PortAllocator(const PortAllocator&) = delete;
  PortAllocator& operator=(const PortAllocator&) = delete;

  virtual void Initialize() { initialized_ = true; }
  bool initialized() const { return initialized_; }
  virtual void SetNetworkIgnoreMask(int mask) { network_ignore_mask_ = mask; }
  int network_ignore_mask() const { return network_ignore_mask_; }
  virtual bool MdnsObfuscationEnabled() const { return false; }

  // A new session with the allocator's flags; the caller owns it. nullptr when the
  // subclass makes none.
  std::unique_ptr<PortAllocatorSession> CreateSession(const std::string& content_name, int component,
                                                      const std::string& ice_ufrag, const std::string& ice_pwd);

  uint32_t flags() const { return flags_; }
  void set_flags(uint32_t flags) { flags_ = flags; }
  int min_port() const { return min_port_; }
  int max_port() const { return max_port_; }
  // Both 0 (any port), or 0 < min <= max <= 65535; false and unchanged otherwise.
  bool SetPortRange(int min_port, int max_port);
  const std::string& user_agent() const { return user_agent_; }
  const rtc::ProxyInfo& proxy() const { return proxy_; }
  void set_proxy(const std::string& user_agent, const rtc::ProxyInfo& proxy);

 protected:
  virtual PortAllocatorSession* CreateSessionInternal(const std::string& content_name, int component,
                                                      const std::string& ice_ufrag, const std::string& ice_pwd) = 0;

 private:
  bool initialized_ = false;
  uint32_t flags_ = 0;
  int min_port_ = 0;
  int max_port_ = 0;
  int network_ignore_mask_ = 0;
  std::string user_agent_;
  rtc::ProxyInfo proxy_;
};

}  // namespace cricket

#endif  // PLATFORM_P2P_PORT_ALLOCATOR_H_
