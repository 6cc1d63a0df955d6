#include "peer/mtu_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brevanto_test {

MtuListener::~MtuListener() {
  thread_->Clear(this);
  if (fd_ >= 0) close(fd_);
}

bool MtuListener::Open(const std::string& ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return false;
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  const int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd_, 16) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  thread_->PostDelayed(RTC_FROM_HERE, kPollMs, this);
  return true;
}

void MtuListener::OnMessage(rtc::Message*) {
  for (int i = 0; i < 16; ++i) {
    const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) break;
    ++accepted_;
    close(client);
  }
  thread_->PostDelayed(RTC_FROM_HERE, kPollMs, this);
}

}  // namespace brevanto_test
