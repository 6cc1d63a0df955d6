#include "webrtc/mtu_request.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/socketutil.h"
#include "rtc_base/logging.h"
#include "rtc_base/socket_address.h"
#include "webrtc/mtu_detect_request_manager.h"

namespace brevanto {
namespace {

// Header bytes on top of the TCP segment: IPv6 and TCP, IPv4 and TCP, and the IPv4 target of
// an IPv6 server candidate (whose tunnel packets would carry IPv6's larger header).
constexpr int kIpv6TcpHeaders = 60;
constexpr int kIpv4TcpHeaders = 40;
constexpr int kIpv4TargetForIpv6Candidate = 20;
// The timestamp option that Linux leaves out of TCP_MAXSEG while timestamps are on.
constexpr int kTimestampOptionBytes = 12;

}  // namespace

MtuRequest::MtuRequest(const rtc::IPAddress& target, int target_port, const rtc::IPAddress& local,
                       int candidate_family, const std::string& binding_name, rtc::MessageHandler* result_handler,
                       rtc::Thread* report_thread)
    // Each request thread waits on a socket server of its own: one shared wake-up flag would
    // let a post to one request wake another and leave the first asleep.
    : thread_(rtc::Thread::Create()),
      target_(target),
      target_port_(target_port),
      local_(local),
      candidate_family_(candidate_family),
      binding_name_(binding_name),
      result_handler_(result_handler),
      report_thread_(report_thread) {}

MtuRequest::~MtuRequest() { thread_->Stop(); }

void MtuRequest::Start() {
  thread_->SetName("mtudetect", this);
  thread_->Start();
  thread_->PostTask([this] { Run(); });
}

void MtuRequest::SetTerminated() {
  rtc::CritScope lock(&lock_);
  terminated_ = true;
}

bool MtuRequest::IsTerminated() const {
  rtc::CritScope lock(&lock_);
  return terminated_;
}

int MtuRequest::EstimateFromSegmentSize(int segment_size, int target_family, int candidate_family) {
  if (target_family == AF_INET6) return segment_size + kIpv6TcpHeaders;
  if (candidate_family == AF_INET6) return segment_size + kIpv4TargetForIpv6Candidate;
  return segment_size + kIpv4TcpHeaders;
}

void MtuRequest::Report(int mtu) {
  report_thread_->Post(RTC_FROM_HERE, result_handler_, MtuDetectRequestManager::MSG_COMPLETE,
                       new MtuResultMessageData(this, mtu));
  thread_->Quit();
}

void MtuRequest::Run() {
  RTC_LOG(LS_INFO) << "Checking MTU";
  if (target_.family() == AF_UNSPEC || target_.family() != local_.family()) {
    RTC_LOG(LS_ERROR) << "Src and target ip families do not match: src = " << local_.ToString()
                      << ", target = " << target_.ToString();
    Report(0);
    return;
  }
  const int fd = ::socket(target_.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    RTC_LOG(LS_ERROR) << "Error creating MTU socket";
    Report(0);
    return;
  }
  const int estimate = Measure(fd);
  ::close(fd);
  Report(IsTerminated() || estimate < 1 ? 0 : estimate);
}

int MtuRequest::Measure(int fd) {
  sockaddr_storage local_addr{};
  if (rtc::SocketAddress(local_, 0).ToSockAddrStorage(&local_addr) > 0) {
    RTC_LOG(LS_INFO) << "MTU Detect binding to " << local_.ToString() << " with target " << target_.ToString() << ":"
                     << target_port_;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local_addr), sizeof(local_addr)) != 0) {
      RTC_LOG(LS_ERROR) << "Failed to bind mtu detect socket to " << local_.ToString();
    }
    if (!binding_name_.empty()) BindSocketToNetwork(fd, binding_name_.c_str(), target_.family());
  } else {
    RTC_LOG(LS_ERROR) << "Failed to convert " << local_.ToString() << " to sockaddr for binding";
  }

  sockaddr_storage target_addr{};
  const size_t target_len = rtc::SocketAddress(target_, target_port_).ToSockAddrStorage(&target_addr);
  if (target_len == 0) {
    RTC_LOG(LS_ERROR) << "MTU target address conversion failed";
    return 0;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target_addr), static_cast<socklen_t>(target_len)) != 0) {
    if (errno != EINPROGRESS) {
      RTC_LOG(LS_ERROR) << "MTU Socket connect failed";
      return 0;
    }
    RTC_LOG(LS_INFO) << "Waiting for MTU socket to connect";
    for (int poll_index = 0; poll_index < kMaxConnectPolls; ++poll_index) {
      if (IsTerminated()) break;
      pollfd entry{fd, POLLOUT, 0};
      if (::poll(&entry, 1, kPollIntervalMs) <= 0) continue;
      int error = 0;
      socklen_t len = sizeof(error);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        RTC_LOG(LS_ERROR) << "Error calling getsockopt SO_ERROR on MTU socket";
        return 0;
      }
      if (error == 0) {
        RTC_LOG(LS_INFO) << "MTU socket connected";
        break;
      }
      // A failed connect reports its error once; polling on would read the cleared error as a
      // connection and measure a socket that has none.
      RTC_LOG(LS_ERROR) << "Error during MTU socket connect " << error;
      return 0;
    }
  }
  if (IsTerminated()) {
    RTC_LOG(LS_INFO) << "MTU request terminated";
    return 0;
  }

  int segment = 0;
  socklen_t len = sizeof(segment);
  const int ret = ::getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, &len);
  RTC_LOG(LS_INFO) << "Got TCP_MAXSEG of " << segment << " from socket";
  if (ret == 0) {
    tcp_info info{};
    socklen_t info_len = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_len) == 0 && (info.tcpi_options & TCPI_OPT_TIMESTAMPS)) {
      segment += kTimestampOptionBytes;
    }
  }
  const int estimate = EstimateFromSegmentSize(segment, target_.family(), candidate_family_);
  RTC_LOG(LS_INFO) << "Got estimate of MTU from socket " << estimate << " with ret val " << ret;
  return estimate;
}

MtuRequest* MtuRequestFactory::Create(const rtc::IPAddress& target, int target_port, const rtc::IPAddress& local,
                                      int candidate_family, const std::string& binding_name,
                                      rtc::MessageHandler* result_handler, rtc::Thread* report_thread) {
  return new MtuRequest(target, target_port, local, candidate_family, binding_name, result_handler, report_thread);
}

}  // namespace brevanto
