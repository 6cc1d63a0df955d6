#include "foundation/path_monitor.h"

#include <fcntl.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "rtc_base/logging.h"
#include "rtc_base/physical_socket_server.h"

namespace foundation {
namespace {

constexpr uint32_t kMsgCheckPath = 1;
// One read takes at most this many bytes of kernel messages...
constexpr size_t kReadBufferBytes = 32768;
// ...and one read event at most this many reads, so a storm cannot hold the thread.
constexpr int kMaxReadsPerEvent = 64;

// Devices whose default route is another VPN's tunnel, not a way out of this computer:
// tun and tap devices, WireGuard and IP tunnels. Other devices without a link layer stay
// (modems in raw-IP mode are such devices).
bool IsTunnel(struct rtnl_link* link) {
  switch (rtnl_link_get_arptype(link)) {
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
      return true;
    default:
      break;
  }
  const char* kind = rtnl_link_get_type(link);
  return kind && (std::strcmp(kind, "tun") == 0 || std::strcmp(kind, "wireguard") == 0);
}

// The interface of the lowest-metric usable default route that `query` sees (IPv4 before
// IPv6 at equal metrics); empty when there is none.
std::string QueryDefaultInterface(struct nl_sock* query) {
  struct nl_cache* links = nullptr;
  struct nl_cache* routes = nullptr;
  int error = rtnl_link_alloc_cache(query, AF_UNSPEC, &links);
  if (error >= 0) error = rtnl_route_alloc_cache(query, AF_UNSPEC, 0, &routes);
  if (error < 0) {
    RTC_LOG(LS_ERROR) << "Could not read the routing table: " << nl_geterror(error);
    if (links) nl_cache_free(links);
    return std::string();
  }

  std::string best_name;
  std::tuple<uint32_t, bool, int> best_rank{};
  for (struct nl_object* object = nl_cache_get_first(routes); object; object = nl_cache_get_next(object)) {
    auto* route = reinterpret_cast<struct rtnl_route*>(object);
    if (rtnl_route_get_table(route) != RT_TABLE_MAIN || rtnl_route_get_type(route) != RTN_UNICAST) continue;
    struct nl_addr* destination = rtnl_route_get_dst(route);
    if (destination && nl_addr_get_prefixlen(destination) != 0) continue;
    if (rtnl_route_get_nnexthops(route) < 1) continue;
    struct rtnl_nexthop* hop = rtnl_route_nexthop_n(route, 0);
    if (rtnl_route_nh_get_flags(hop) & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) continue;
    const int index = rtnl_route_nh_get_ifindex(hop);
    struct rtnl_link* link = rtnl_link_get(links, index);
    if (!link) continue;
    const char* name = rtnl_link_get_name(link);
    const std::string link_name = name ? name : "";
    const bool tunnel = IsTunnel(link);
    rtnl_link_put(link);
    if (tunnel || link_name.empty()) continue;
    const std::tuple<uint32_t, bool, int> rank{rtnl_route_get_priority(route), rtnl_route_get_family(route) == AF_INET6,
                                               index};
    if (best_name.empty() || rank < best_rank) {
      best_rank = rank;
      best_name = link_name;
    }
  }
  nl_cache_free(routes);
  nl_cache_free(links);
  return best_name;
}

struct nl_sock* ConnectRouteSocket() {
  struct nl_sock* socket = nl_socket_alloc();
  if (!socket) return nullptr;
  const int error = nl_connect(socket, NETLINK_ROUTE);
  if (error < 0) {
    RTC_LOG(LS_ERROR) << "Could not open a route netlink socket: " << nl_geterror(error);
    nl_socket_free(socket);
    return nullptr;
  }
  return socket;
}

}  // namespace

PathMonitor::PathMonitor() = default;

PathMonitor::~PathMonitor() { Stop(); }

bool PathMonitor::Start() {
  if (thread_) return true;
  events_ = ConnectRouteSocket();
  query_ = ConnectRouteSocket();
  int error = events_ && query_ ? 0 : -NLE_FAILURE;
  if (error == 0) {
    nl_socket_disable_seq_check(events_);
    error = nl_socket_add_memberships(events_, RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR,
                                      RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, 0);
  }
  // The socket server takes a descriptor of its own (and makes it non-blocking).
  const int fd = error == 0 ? fcntl(nl_socket_get_fd(events_), F_DUPFD_CLOEXEC, 0) : -1;
  if (error < 0 || fd < 0) {
    RTC_LOG(LS_ERROR) << "The network path monitor cannot watch the kernel's routes: "
                      << (error < 0 ? nl_geterror(error) : std::strerror(errno));
    if (events_) nl_socket_free(events_);
    if (query_) nl_socket_free(query_);
    events_ = query_ = nullptr;
    return false;
  }

  auto server = std::make_unique<rtc::PhysicalSocketServer>();
  server_ = server.get();
  thread_ = std::make_unique<rtc::Thread>(std::move(server));
  thread_->SetName("NetMonitor");
  thread_->Start();
  messages_read_.store(0);
  thread_->BlockingCall([this, fd] {
    buffer_.resize(kReadBufferBytes);
    socket_.reset(server_->WrapSocket(fd));
    if (socket_) socket_->SignalReadEvent.connect(this, &PathMonitor::OnReadEvent);
  });
  if (!socket_) {
    close(fd);
    RTC_LOG(LS_ERROR) << "The network path monitor cannot watch its netlink socket";
    Stop();
    return false;
  }
  return true;
}

void PathMonitor::Stop() {
  if (!thread_) return;
  thread_->BlockingCall([this] {
    socket_.reset();
    check_pending_ = false;
  });
  thread_->Stop();
  thread_.reset();
  server_ = nullptr;
  nl_socket_free(events_);
  nl_socket_free(query_);
  events_ = query_ = nullptr;
}

void PathMonitor::OnReadEvent(rtc::Socket*) {
  const int fd = nl_socket_get_fd(events_);
  uint64_t messages = 0;
  for (int i = 0; i < kMaxReadsPerEvent; ++i) {
    const ssize_t n = recv(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n < 0 && errno == ENOBUFS) {
      // The kernel dropped messages: something changed, and more may follow.
      ++messages;
      continue;
    }
    if (n <= 0) break;
    int left = static_cast<int>(n);
    for (auto* header = reinterpret_cast<struct nlmsghdr*>(buffer_.data()); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      ++messages;
    }
  }
  if (messages == 0) return;
  messages_read_.fetch_add(messages);
  if (check_pending_) return;
  check_pending_ = true;
  rtc::Thread::Current()->PostDelayed(RTC_FROM_HERE, kBurstMs, this, kMsgCheckPath);
}

void PathMonitor::OnMessage(rtc::Message* msg) {
  if (msg->message_id != kMsgCheckPath) return;
  check_pending_ = false;
  const std::string name = QueryDefaultInterface(query_);
  if (handler_) handler_(name);
}

void PathMonitor::CheckNow() {
  if (!thread_) return;
  thread_->PostTask([this] {
    if (!query_) return;
    const std::string name = QueryDefaultInterface(query_);
    if (handler_) handler_(name);
  });
}

std::string PathMonitor::DefaultRouteInterface() {
  struct nl_sock* query = ConnectRouteSocket();
  if (!query) return std::string();
  std::string name = QueryDefaultInterface(query);
  nl_socket_free(query);
  return name;
}

}  // namespace foundation
