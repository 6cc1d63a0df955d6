// The link to a satellite dish: a TCP connection bound to the dish's adapter, and one unary
// gRPC call over it per exchange. Nothing is kept between calls.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/support/channel_arguments.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "net/socketutil.h"
#include "net/starlink/dish_api.grpc.pb.h"
#include "net/starlink/starlink_stats.h"
#include "rtc_base/logging.h"

namespace brevanto {
namespace {

namespace dish = SpaceX::API::Device;

constexpr int kConnectStepMs = 250;
constexpr int64_t kConnectLimitMs = 2000;
constexpr uint64_t kMinimumApiVersion = 35;
// A dish that accepts a poll but never answers must not hold the dish thread.
constexpr auto kPollDeadline = std::chrono::seconds(10);
constexpr auto kActionDeadline = std::chrono::microseconds(30000000);
constexpr auto kWaitSlice = std::chrono::milliseconds(250);
// A 1024x1024 obstruction map is just over gRPC's default 4 MiB; a dish's answer stays bounded.
constexpr int kMaxReceiveBytes = 8 * 1024 * 1024;
void* const kCallTag = reinterpret_cast<void*>(1);

std::string Endpoint() { return std::string(kDishAddress) + ":" + std::to_string(kDishPort); }

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<grpc::Channel> ChannelOver(int fd) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  return grpc::CreateCustomInsecureChannelFromFd(Endpoint(), fd, args);
}

}  // namespace

int StarlinkStats::GetConnectedSocketForNetwork(const NetworkData& adapter) {
  const int fd = CreateSocketForNetwork(adapter, AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    RTC_LOG(LS_ERROR) << "Failed to create socket for network " << adapter.guid;
    return -1;
  }
  // The interface pin already keeps the socket on its adapter; the mark keeps it off the
  // tunnel's routing table as well. A refused mark is logged where it is set.
  ApplyEngineSocketMark(fd);
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    RTC_LOG(LS_ERROR) << "Failed to set socket to non-blocking mode for network " << adapter.guid;
    close(fd);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kDishPort);
  inet_pton(AF_INET, kDishAddress, &address.sin_addr);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return fd;
  if (errno != EINPROGRESS) {
    const int error = errno;
    RTC_LOG(LS_ERROR) << "Failed to connect socket to " << Endpoint() << " for network " << adapter.guid << ": "
                      << std::strerror(error) << " (errno: " << error << ")";
    close(fd);
    return -1;
  }
  // Every wake-up counts toward the limit on the monotonic clock, so a socket that keeps
  // reporting events without becoming writable cannot hold the thread.
  const int64_t started = MonotonicMs();
  for (;;) {
    const int64_t elapsed = MonotonicMs() - started;
    if (elapsed >= kConnectLimitMs) {
      RTC_LOG(LS_ERROR) << "Failed to connect socket to " << Endpoint() << " within timeout";
      close(fd);
      return -1;
    }
    pollfd entry{fd, POLLOUT, 0};
    const int waited = poll(&entry, 1, static_cast<int>(std::min<int64_t>(kConnectStepMs, kConnectLimitMs - elapsed)));
    const int error = errno;
    if (stopping_.load()) {
      close(fd);
      return -1;
    }
    if (waited < 0) {
      if (error == EINTR) continue;
      RTC_LOG(LS_ERROR) << "Poll error while connecting socket: " << std::strerror(error) << " (errno: " << error
                        << ")";
      close(fd);
      return -1;
    }
    // A connection that failed late is reported writable too; the call on it then fails.
    if (waited > 0 && (entry.revents & (POLLOUT | POLLERR | POLLHUP))) return fd;
  }
}

StarlinkStats::QueueEvent StarlinkStats::WaitForCall(grpc::CompletionQueue* queue,
                                                     const std::function<void()>& cancel) {
  QueueEvent event;
  void* tag = nullptr;
  bool ok = false;
  for (;;) {
    const auto status = queue->AsyncNext(&tag, &ok, std::chrono::system_clock::now() + kWaitSlice);
    if (status == grpc::CompletionQueue::GOT_EVENT) {
      event.got = true;
      event.ok = ok;
      event.tag = reinterpret_cast<uintptr_t>(tag);
      break;
    }
    if (status == grpc::CompletionQueue::SHUTDOWN) break;
    if (stopping_.load()) {
      // The cancelled call still delivers its event; take it so the queue holds nothing.
      cancel();
      queue->Next(&tag, &ok);
      event.stopped = true;
      return event;
    }
  }
  event.stopped = stopping_.load();
  return event;
}

int StarlinkStats::dispatchDishRpc(const NetworkData& adapter, const std::string& name, const RequestFiller& filler,
                                   dish::Response& response) {
  if (stopping_.load()) return kRpcFailed;
  grpc::CompletionQueue* queue = nullptr;
  {
    rtc::CritScope lock(&lock_);
    queue = completion_queue_.get();
  }
  if (!queue) return kRpcFailed;
  const int fd = GetConnectedSocketForNetwork(adapter);
  if (fd < 0) {
    if (!stopping_.load()) RTC_LOG(LS_ERROR) << "Failed to get socket for " << name << " on " << adapter.guid;
    return kRpcFailed;
  }
  std::unique_ptr<dish::Device::Stub> stub = dish::Device::NewStub(ChannelOver(fd));
  if (!stub) {
    RTC_LOG(LS_ERROR) << "No valid Device stub. Cannot fetch " << name << ".";
    return kRpcFailed;
  }
  dish::Request request;
  request.set_id(1);
  filler(request);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kPollDeadline);
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<dish::Response>> reader;
  {
    // The destructor shuts the queue down only after the dish thread ended, and no call starts
    // once the monitor stops.
    rtc::CritScope lock(&lock_);
    if (stopping_.load()) return kRpcFailed;
    reader = stub->AsyncHandle(&context, request, queue);
    reader->Finish(&response, &status, kCallTag);
  }
  const QueueEvent event = WaitForCall(queue, [&context] { context.TryCancel(); });
  if (event.stopped) return kRpcFailed;
  if (!event.got || !event.ok || event.tag != 1) {
    RTC_LOG(LS_ERROR) << "No response to " << name << " from " << adapter.guid << ": res " << (event.got ? 1 : 0)
                      << " ok " << (event.ok ? 1 : 0) << " tag " << event.tag;
    return kRpcFailed;
  }
  if (!status.ok()) {
    RTC_LOG(LS_ERROR) << "Failed to fetch " << name << " from " << adapter.guid << ": " << status.error_message()
                      << " (code: " << static_cast<int>(status.error_code()) << ")";
    return kRpcFailed;
  }
  if (response.api_version() < kMinimumApiVersion) {
    RTC_LOG(LS_WARNING) << "Starlink API version " << response.api_version() << " is below minimum "
                        << kMinimumApiVersion << " — skipping " << name << " parse";
    return kRpcOldApi;
  }
  return kRpcAnswered;
}

bool StarlinkStats::issueRequest(const NetworkData& adapter, dish::Request& request, dish::Response& response,
                                 grpc::CompletionQueue* queue) {
  if (stopping_.load() || !queue) return false;
  const int fd = GetConnectedSocketForNetwork(adapter);
  if (fd < 0) {
    if (!stopping_.load()) RTC_LOG(LS_ERROR) << "Failed to get socket for network " << adapter.guid;
    return false;
  }
  std::unique_ptr<dish::Device::Stub> stub = dish::Device::NewStub(ChannelOver(fd));
  if (!stub) {
    RTC_LOG(LS_ERROR) << "No valid Device stub for " << adapter.guid;
    return false;
  }
  request.set_id(1);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kActionDeadline);
  grpc::Status status;
  if (stopping_.load()) return false;
  std::unique_ptr<grpc::ClientAsyncResponseReader<dish::Response>> reader =
      stub->AsyncHandle(&context, request, queue);
  reader->Finish(&response, &status, kCallTag);
  const QueueEvent event = WaitForCall(queue, [&context] { context.TryCancel(); });
  if (event.stopped) return false;
  if (!event.got || !event.ok || event.tag != 1) {
    RTC_LOG(LS_ERROR) << "Starlink gRPC failed for " << adapter.guid << " res=" << (event.got ? 1 : 0)
                      << " ok=" << (event.ok ? 1 : 0);
    return false;
  }
  if (!status.ok()) {
    RTC_LOG(LS_ERROR) << "Starlink gRPC error for " << adapter.guid << ": " << status.error_message()
                      << " (code: " << static_cast<int>(status.error_code()) << ")";
    return false;
  }
  return true;
}

}  // namespace brevanto
