/*
 * Keeps the settings that allocation sessions draw on and wraps the sessions a subclass makes.
 */
#include "p2p/port_allocator.h"

namespace cricket {

PortAllocatorSession::PortAllocatorSession(const std::string& content_name, int component,
                                           const std::string& ice_ufrag, const std::string& ice_pwd, uint32_t flags)
    : flags_(flags), content_name_(content_name), component_(component), ice_ufrag_(ice_ufrag), ice_pwd_(ice_pwd) {}

PortAllocatorSession::~PortAllocatorSession() = default;

PortAllocator::PortAllocator() = default;
PortAllocator::~PortAllocator() = default;

std::unique_ptr<PortAllocatorSession> PortAllocator::CreateSession(const std::string& content_name, int component,
                                                                   const std::string& ice_ufrag,
                                                                   const std::string& ice_pwd) {
  // CreateSessionInternal returns a raw pointer whose ownership passes to the caller here, so a
  // subclass must not keep or delete it.
  return std::unique_ptr<PortAllocatorSession>(CreateSessionInternal(content_name, component, ice_ufrag, ice_pwd));
}

bool PortAllocator::SetPortRange(int min_port, int max_port) {
  const bool any = min_port == 0 && max_port == 0;
  // The pair 0, 0 skips the range test. 5000, 5000 is a valid range of one port, while 0, 5000
  // fails because only one end is 0.
  if (!any && (min_port <= 0 || min_port > max_port || max_port > 65535)) return false;
  min_port_ = min_port;
  max_port_ = max_port;
  return true;
}

void PortAllocator::set_proxy(const std::string& user_agent, const rtc::ProxyInfo& proxy) {
  user_agent_ = user_agent;
  proxy_ = proxy;
}

}  // namespace cricket
