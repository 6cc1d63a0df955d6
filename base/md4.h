#ifndef BASE_MD4_H_
#define BASE_MD4_H_

#include <cstddef>
#include <cstdint>

namespace brevanto {

// The MD4 message digest (RFC 1320). The tunnel header checksum is made of its first two
// bytes, and the system crypto library only offers MD4 through its legacy provider, so the
// digest lives here. Not for any use that needs a secure hash. Stateless between calls;
// safe on any thread.
class Md4 {
 public:
  static constexpr size_t kDigestLength = 16;

  Md4();
  void Update(const void* data, size_t length);
  // Writes the digest and leaves the object to be discarded (a new digest needs a new object).
  void Final(uint8_t digest[kDigestLength]);

  // The digest of one buffer.
  static void Digest(const void* data, size_t length, uint8_t digest[kDigestLength]);

 private:
  void Transform(const uint8_t block[64]);

  uint32_t state_[4];
  uint64_t bit_count_ = 0;
  uint8_t buffer_[64];
  size_t buffered_ = 0;
};

}  // namespace brevanto

#endif  // BASE_MD4_H_
