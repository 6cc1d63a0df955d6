#ifndef WEBRTC_CRYPTO_STREAM_WRAPPER_H_
#define WEBRTC_CRYPTO_STREAM_WRAPPER_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc_base/sigslot.h"
#include "rtc_base/stream.h"

namespace brevanto {

class EncryptedSessionWrapper;

// The stream under a session's adapter: reads hand out the session's received datagram one
// DTLS record at a time, writes go to the session's socket. Raises SE_READ when the
// session has a record to read. Owned by the adapter; lives on the session's thread.
class CryptoStreamWrapper : public rtc::StreamInterface, public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit CryptoStreamWrapper(EncryptedSessionWrapper* session);
  ~CryptoStreamWrapper() override;

  rtc::StreamState GetState() const override;
  rtc::StreamResult Read(std::span<uint8_t> buffer, size_t& read, int& error) override;
  rtc::StreamResult Write(std::span<const uint8_t> data, size_t& written, int& error) override;
  // Drops the session's received datagram and forgets the session.
  void Close() override;

 private:
  void OnSessionReadReady();

  EncryptedSessionWrapper* session_;
};

}  // namespace brevanto

#endif  // WEBRTC_CRYPTO_STREAM_WRAPPER_H_
