#include "socks/socks_proxy_client_socket_wrapper.h"

#include <errno.h>

#include <algorithm>
#include <cstring>

namespace socks {
namespace {

enum : uint32_t {
  MSG_READ = 1,   // payload waits after a read, or reads were turned back on
  MSG_CLOSE = 2,  // the last waiting byte was taken after the client closed
};

}  // namespace

SocksProxyClientSocketWrapper::SocksProxyClientSocketWrapper(std::unique_ptr<SocksProxyClient> client)
    : thread_(client->thread()), client_(std::move(client)) {
  client_->SignalReadData.connect(this, &SocksProxyClientSocketWrapper::OnClientReadData);
  client_->SignalConnected.connect(this, &SocksProxyClientSocketWrapper::OnClientConnected);
  client_->SignalClosed.connect(this, &SocksProxyClientSocketWrapper::OnClientClosed);
  client_->SignalReadyToSend.connect(this, &SocksProxyClientSocketWrapper::OnClientReadyToSend);
}

SocksProxyClientSocketWrapper::~SocksProxyClientSocketWrapper() = default;

rtc::SocketAddress SocksProxyClientSocketWrapper::GetLocalAddress() const { return rtc::SocketAddress(); }

rtc::SocketAddress SocksProxyClientSocketWrapper::GetRemoteAddress() const { return rtc::SocketAddress(); }

int SocksProxyClientSocketWrapper::Bind(const rtc::SocketAddress&) {
  error_ = EOPNOTSUPP;
  return -1;
}

int SocksProxyClientSocketWrapper::Connect(const rtc::SocketAddress&) {
  error_ = EOPNOTSUPP;
  return -1;
}

int SocksProxyClientSocketWrapper::Send(const void* pv, size_t cb) {
  if (!client_) {
    error_ = ENOTCONN;
    return -1;
  }
  const int sent = client_->sendData(pv, cb);
  if (sent < 0) error_ = client_->error();
  return sent;
}

int SocksProxyClientSocketWrapper::SendTo(const void* pv, size_t cb, const rtc::SocketAddress& addr) {
  if (!client_) {
    error_ = ENOTCONN;
    return -1;
  }
  const int sent = client_->sendDataTo(pv, cb, addr);
  if (sent < 0) error_ = client_->error();
  return sent;
}

int SocksProxyClientSocketWrapper::Recv(void* pv, size_t cb, int64_t* timestamp) {
  if (timestamp) *timestamp = -1;
  return Take(pv, cb, nullptr);
}

int SocksProxyClientSocketWrapper::RecvFrom(void* pv, size_t cb, rtc::SocketAddress* paddr, int64_t* timestamp) {
  if (timestamp) *timestamp = -1;
  return Take(pv, cb, paddr);
}

int SocksProxyClientSocketWrapper::Take(void* pv, size_t cb, rtc::SocketAddress* source) {
  readArmed_ = true;
  if (!AnyWaiting()) {
    error_ = client_ ? EWOULDBLOCK : ENOTCONN;
    return -1;
  }
  if (source) *source = records_[firstRecord_].source;
  uint8_t* out = static_cast<uint8_t*>(pv);
  size_t taken = 0;
  // A stream's chunks run together; a datagram ends the read.
  const bool stream = client_ && client_->isStream();
  do {
    Record& record = records_[firstRecord_];
    const size_t n = std::min(cb - taken, record.length);
    if (n > 0) std::memcpy(out + taken, buffer_.data() + head_, n);
    taken += n;
    head_ += n;
    record.length -= n;
    if (record.length == 0) ++firstRecord_;
  } while (stream && taken < cb && AnyWaiting());

  if (!AnyWaiting()) {
    Empty();
    if (closePending_) PostOnce(MSG_CLOSE);
  } else if (readsEnabled_) {
    PostOnce(MSG_READ);
  }
  if (sourcePaused_ && BytesWaiting() < kReceiveBufferLimit / 2 &&
      records_.size() - firstRecord_ < kMaxWaitingDatagrams / 2 && client_) {
    sourcePaused_ = false;
    client_->SetReceiving(true);
  }
  return static_cast<int>(taken);
}

void SocksProxyClientSocketWrapper::Empty() {
  buffer_.clear();
  head_ = 0;
  records_.clear();
  firstRecord_ = 0;
}

int SocksProxyClientSocketWrapper::Listen(int) {
  error_ = EOPNOTSUPP;
  return -1;
}

rtc::Socket* SocksProxyClientSocketWrapper::Accept(rtc::SocketAddress*) {
  error_ = EOPNOTSUPP;
  return nullptr;
}

int SocksProxyClientSocketWrapper::Close() {
  client_.reset();
  thread_->Clear(this);
  posted_ = 0;
  Empty();
  closePending_ = false;
  return 0;
}

rtc::Socket::ConnState SocksProxyClientSocketWrapper::GetState() const {
  if (!client_ || closed_) return CS_CLOSED;
  return client_->state() == SocksProxyClient::State::Ready ? CS_CONNECTED : CS_CONNECTING;
}

int SocksProxyClientSocketWrapper::GetOption(Option, int*) {
  error_ = EOPNOTSUPP;
  return -1;
}

int SocksProxyClientSocketWrapper::SetOption(Option, int) {
  error_ = EOPNOTSUPP;
  return -1;
}

void SocksProxyClientSocketWrapper::SetReadsEnabled(bool enabled) {
  readsEnabled_ = enabled;
  if (enabled) {
    readArmed_ = true;
    if (AnyWaiting()) PostOnce(MSG_READ);
  }
}

void SocksProxyClientSocketWrapper::OnClientReadData(const char* data, size_t length,
                                                     const rtc::SocketAddress& source) {
  // Taken bytes and records go before the buffers would grow.
  if (head_ > 0 && buffer_.size() + length > buffer_.capacity()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  if (firstRecord_ > 0 && records_.size() == records_.capacity()) {
    records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(firstRecord_));
    firstRecord_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + length);
  records_.push_back(Record{length, source});
  if (!sourcePaused_ &&
      (BytesWaiting() >= kReceiveBufferLimit || records_.size() - firstRecord_ >= kMaxWaitingDatagrams)) {
    sourcePaused_ = true;
    client_->SetReceiving(false);
  }
  NotifyRead();
}

void SocksProxyClientSocketWrapper::NotifyRead() {
  if (!readsEnabled_ || !readArmed_ || !AnyWaiting()) return;
  readArmed_ = false;
  SignalReadEvent(this);
}

void SocksProxyClientSocketWrapper::OnClientConnected() { SignalConnectEvent(this); }

void SocksProxyClientSocketWrapper::OnClientClosed(int error) {
  if (AnyWaiting()) {
    closePending_ = true;
    closeError_ = error;
    return;
  }
  closeError_ = error;
  RaiseClose();
}

void SocksProxyClientSocketWrapper::OnClientReadyToSend() { SignalWriteEvent(this); }

void SocksProxyClientSocketWrapper::PostOnce(uint32_t id) {
  if (posted_ & id) return;
  posted_ |= id;
  thread_->Post(RTC_FROM_HERE, this, id);
}

void SocksProxyClientSocketWrapper::OnMessage(rtc::Message* msg) {
  posted_ &= ~msg->message_id;
  if (msg->message_id == MSG_READ) {
    NotifyRead();
  } else if (msg->message_id == MSG_CLOSE && closePending_ && !AnyWaiting()) {
    RaiseClose();
  }
}

void SocksProxyClientSocketWrapper::RaiseClose() {
  closePending_ = false;
  closed_ = true;
  SignalCloseEvent(this, closeError_);
}

}  // namespace socks
