#ifndef PLATFORM_RTC_BASE_STREAM_H_
#define PLATFORM_RTC_BASE_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc_base/sigslot.h"

namespace rtc {

enum StreamState { SS_CLOSED = 0, SS_OPENING = 1, SS_OPEN = 2 };

enum StreamResult { SR_ERROR = 0, SR_SUCCESS = 1, SR_BLOCK = 2, SR_EOS = 3 };

// Bits of a stream event; several may come together.
enum StreamEvent { SE_OPEN = 1, SE_READ = 2, SE_WRITE = 4, SE_CLOSE = 8 };

// A byte stream that reads and writes without blocking: SR_BLOCK means "not now", and
// SignalEvent says when to try again (SE_READ, SE_WRITE), when the stream opened
// (SE_OPEN) or when it closed (SE_CLOSE, with the error). Lives on one thread; raises its
// events there.
class StreamInterface {
 public:
  virtual ~StreamInterface();
  StreamInterface(const StreamInterface&) = delete;
  StreamInterface& operator=(const StreamInterface&) = delete;

  virtual StreamState GetState() const = 0;
  // Reads into `buffer`; on SR_SUCCESS `read` is the byte count. On SR_ERROR `error` says
  // why. An empty buffer is allowed.
  virtual StreamResult Read(std::span<uint8_t> buffer, size_t& read, int& error) = 0;
  // Writes `data`; on SR_SUCCESS `written` is the byte count taken (it may be fewer).
  virtual StreamResult Write(std::span<const uint8_t> data, size_t& written, int& error) = 0;
  virtual void Close() = 0;
  // Pushes out what the stream holds back; false when it cannot.
  virtual bool Flush();

  // (stream, StreamEvent bits, error)
  sigslot::signal3<StreamInterface*, int, int, sigslot::single_threaded> SignalEvent;

 protected:
  StreamInterface();
};

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_STREAM_H_
