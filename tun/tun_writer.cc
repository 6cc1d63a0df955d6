#include "tun/tun_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/tun_offload.h"
#include "rtc_base/logging.h"
#include "rtc_base/signaler.h"
#include "rtc_base/time_utils.h"
#include "tun/host_flow.h"

namespace brevanto {
namespace {

constexpr uint32_t kMsgRetryWrite = 1;

}  // namespace

uint64_t TunReader::getBufferFullWaits() const {
  rtc::CritScope lock(&readerLock);
  return bufferFullWaits;
}

uint64_t TunReader::getPacketPoolWaits() const {
  rtc::CritScope lock(&readerLock);
  return packetPoolWaits;
}

void IOSTunReader::resumeTunReads() { objcResumeTunReads(); }

void TunWriter::Queue::Grow() {
  std::vector<WriteBuffer> larger(slots_.empty() ? 64 : slots_.size() * 2);
  for (size_t i = 0; i < size_; ++i) larger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
  slots_ = std::move(larger);
  head_ = 0;
}

void TunWriter::Queue::push_back(WriteBuffer buffer) {
  if (size_ == slots_.size()) Grow();
  slots_[(head_ + size_) % slots_.size()] = std::move(buffer);
  ++size_;
}

void TunWriter::Queue::push_front(WriteBuffer buffer) {
  if (size_ == slots_.size()) Grow();
  head_ = (head_ + slots_.size() - 1) % slots_.size();
  slots_[head_] = std::move(buffer);
  ++size_;
}

WriteBuffer TunWriter::Queue::pop_front() {
  WriteBuffer buffer = std::move(slots_[head_]);
  head_ = (head_ + 1) % slots_.size();
  --size_;
  return buffer;
}

TunWriter::TunWriter() = default;

TunWriter::~TunWriter() {
  Stop();
  // The queued buffers go with the queue: packet references dropped, copies freed.
}

bool TunWriter::WritePacket(Packet* packet, int* error) {
  rtc::CritScope lock(&writeLock);
  const bool was_empty = writeQueue.empty();
  WriteBuffer buffer;
  buffer.packet = packet;
  buffer.length = packet->GetPayloadLength();
  writeQueue.push_back(std::move(buffer));
  Queued(packet->GetPayloadLength(), was_empty);
  if (error) *error = 0;
  return true;
}

bool TunWriter::WriteData(uint64_t flowId, const uint8_t* data, size_t length, int* error) {
  WriteBuffer buffer;
  buffer.data.reset(new uint8_t[length > 0 ? length : 1]);
  if (length > 0) std::memcpy(buffer.data.get(), data, length);
  buffer.length = length;
  buffer.flowId = flowId;
  rtc::CritScope lock(&writeLock);
  const bool was_empty = writeQueue.empty();
  writeQueue.push_back(std::move(buffer));
  Queued(length, was_empty);
  if (error) *error = 0;
  return true;
}

void TunWriter::Queued(size_t length, bool wasEmpty) {
  ++packetsQueued;
  bytesQueued += length;
  // One wake per burst: when the queue turns non-empty, then every 20th packet while the
  // writer is behind.
  if (wasEmpty || (packetsQueued % kWakeEvery == 0 && writeQueue.size() >= kWakeEvery)) WakeLocked();
}

void TunWriter::WakeLocked() {
  if (!signaler) return;
  wakes_.fetch_add(1, std::memory_order_relaxed);
  if (signaler->Signal()) loop_wakeups_.fetch_add(1, std::memory_order_relaxed);
}

void TunWriter::OnWriteEvent() {
  uint64_t pass_bytes = 0;
  uint64_t pass_packets = 0;
  bool put_back = false;
  while (!put_back) {
    // Buffers are taken a step at a time, so that writers and the drain meet on the lock once
    // per step rather than once per packet; the order is the queue's.
    size_t taken = 0;
    {
      rtc::CritScope lock(&writeLock);
      while (taken < kDrainStep && !writeQueue.empty()) pass_[taken++] = writeQueue.pop_front();
    }
    if (taken == 0) break;
    for (size_t i = 0; i < taken;) {
      int error = 0;
      const size_t written = WriteStepInternal(pass_ + i, taken - i, &error);
      for (size_t j = i; j < i + written; ++j) {
        pass_bytes += pass_[j].length;
        ++pass_packets;
        // Written: the packet reference and the copy go now.
        pass_[j] = WriteBuffer();
      }
      i += written;
      if (i == taken) break;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS) {
        // This buffer and the rest of the step go back to the head, in their order.
        rtc::CritScope lock(&writeLock);
        for (size_t j = taken; j > i; --j) writeQueue.push_front(std::move(pass_[j - 1]));
        put_back = true;
        break;
      }
      RTC_LOG(LS_ERROR) << "Failed to write packet to TUN, error = " << std::strerror(error) << "(" << error << ")";
      pass_[i++] = WriteBuffer();
    }
  }
  rtc::CritScope lock(&writeLock);
  lastWriteTime = rtc::TimeMillis();
  bytesWritten += pass_bytes;
  packetsWritten += pass_packets;
  if (writeQueue.empty()) return;
  if (!put_back) {
    // Queued while the pass ran, after its last look at the queue.
    WakeLocked();
  } else if (!retryPosted_ && thread_) {
    // The platform cannot take more now; waking at once would only spin on the same refusal.
    retryPosted_ = true;
    thread_->PostDelayed(RTC_FROM_HERE, kRetryDelayMs, this, kMsgRetryWrite);
  }
}

void TunWriter::OnMessage(rtc::Message* msg) {
  if (msg->message_id != kMsgRetryWrite) return;
  rtc::CritScope lock(&writeLock);
  retryPosted_ = false;
  WakeLocked();
}

void TunWriter::Start() {
  auto created = std::make_unique<rtc::Signaler>(rtc::Thread::Current()->socketserver(), &signalPending);
  created->SignalEvent.connect(this, &TunWriter::OnWriteEvent);
  std::unique_ptr<rtc::Signaler> previous;
  {
    rtc::CritScope lock(&writeLock);
    thread_ = rtc::Thread::Current();
    ResetStatsLocked();
    previous = std::move(signaler);
    signaler = std::move(created);
    // Writes queued before the start wake the writer now rather than 20 writes later.
    if (!writeQueue.empty()) WakeLocked();
  }
  RTC_LOG(LS_INFO) << "TunWriter started";
}

void TunWriter::Stop() {
  std::unique_ptr<rtc::Signaler> stopped;
  {
    rtc::CritScope lock(&writeLock);
    if (!signaler) return;
    stopped = std::move(signaler);
  }
  stopped->SignalEvent.disconnect(this);
  {
    rtc::CritScope lock(&writeLock);
    ResetStatsLocked();
    if (thread_) thread_->Clear(this, kMsgRetryWrite);
    retryPosted_ = false;
  }
  RTC_LOG(LS_INFO) << "TunWriter stopped";
}

void TunWriter::ResetStatsLocked() {
  lastWriteTime = 0;
  bytesQueued = 0;
  packetsQueued = 0;
  bytesWritten = 0;
  packetsWritten = 0;
}

size_t TunWriter::QueuedBuffers() const {
  rtc::CritScope lock(&writeLock);
  return writeQueue.size();
}

void TunWriter::LogStats() {
  rtc::CritScope lock(&writeLock);
  RTC_LOG(LS_INFO) << "-----Tun Writer-----";
  RTC_LOG(LS_INFO) << "Packets queued: " << packetsQueued << ", Bytes queued: " << bytesQueued;
  RTC_LOG(LS_INFO) << "Packets written: " << packetsWritten << ", Bytes written: " << bytesWritten;
  RTC_LOG(LS_INFO) << "Write queue size: " << writeQueue.size()
                   << ", Last write time: " << (rtc::TimeMillis() - lastWriteTime) << " ms ago";
}

size_t TunWriter::WriteStepInternal(WriteBuffer* buffers, size_t count, int* error) {
  for (size_t i = 0; i < count; ++i) {
    const WriteBuffer& buffer = buffers[i];
    bool success = true;
    if (buffer.packet) {
      success = WritePacketInternal(buffer.packet.get(), error);
    } else if (buffer.data && buffer.length > 0) {
      success = WriteInternal(buffer.flowId, buffer.data.get(), buffer.length, error);
    }
    if (!success) return i;
  }
  return count;
}

bool IOSTunWriter::WriteInternal(uint64_t, const uint8_t* data, size_t length, int* error) {
  if (length > Packet::JUMBO_PACKET_LENGTH) {
    RTC_LOG(LS_INFO) << "Writing " << length << "-byte packet to tun interface";
  }
  const int result = writePacketToTun(data, length);
  if (error) *error = result;
  return result == 0;
}

bool IOSTunWriter::WritePacketInternal(Packet* packet, int* error) {
  return WriteInternal(0, packet->GetPacketPayload(), packet->GetPayloadLength(), error);
}

size_t IOSTunWriter::WriteStepInternal(WriteBuffer* buffers, size_t count, int* error) {
  foundation::FlowPacket packets[kDrainStep];
  count = std::min(count, kDrainStep);
  for (size_t i = 0; i < count; ++i) {
    const WriteBuffer& buffer = buffers[i];
    if (buffer.packet) {
      packets[i] = foundation::FlowPacket{buffer.packet->GetPacketPayload(), buffer.packet->GetPayloadLength()};
    } else {
      packets[i] = foundation::FlowPacket{buffer.data.get(), buffer.data ? buffer.length : 0};
    }
  }
  size_t written = 0;
  const int result = writePacketsToTun(std::span<const foundation::FlowPacket>(packets, count), &written);
  if (written < count && error) *error = result;
  return written;
}

}  // namespace brevanto
