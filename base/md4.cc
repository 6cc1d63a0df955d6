#include "base/md4.h"

#include <cstring>

namespace brevanto {
namespace {

inline uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

Md4::Md4() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

void Md4::Transform(const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];

  // Round 1: [abcd k s] a = (a + F(b,c,d) + X[k]) <<< s.
  for (int i = 0; i < 16; i += 4) {
    a = Rotl(a + F(b, c, d) + x[i], 3);
    d = Rotl(d + F(a, b, c) + x[i + 1], 7);
    c = Rotl(c + F(d, a, b) + x[i + 2], 11);
    b = Rotl(b + F(c, d, a) + x[i + 3], 19);
  }
  // Round 2: [abcd k s] a = (a + G(b,c,d) + X[k] + 5A827999) <<< s.
  for (int i = 0; i < 4; ++i) {
    a = Rotl(a + G(b, c, d) + x[i] + 0x5a827999, 3);
    d = Rotl(d + G(a, b, c) + x[i + 4] + 0x5a827999, 5);
    c = Rotl(c + G(d, a, b) + x[i + 8] + 0x5a827999, 9);
    b = Rotl(b + G(c, d, a) + x[i + 12] + 0x5a827999, 13);
  }
  // Round 3: [abcd k s] a = (a + H(b,c,d) + X[k] + 6ED9EBA1) <<< s, k in bit-reversed order.
  static constexpr int kOrder[4] = {0, 2, 1, 3};
  for (int i : kOrder) {
    a = Rotl(a + H(b, c, d) + x[i] + 0x6ed9eba1, 3);
    d = Rotl(d + H(a, b, c) + x[i + 8] + 0x6ed9eba1, 9);
    c = Rotl(c + H(d, a, b) + x[i + 4] + 0x6ed9eba1, 11);
    b = Rotl(b + H(c, d, a) + x[i + 12] + 0x6ed9eba1, 15);
  }

  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md4::Update(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  bit_count_ += static_cast<uint64_t>(length) * 8;
  if (buffered_ > 0) {
    size_t take = 64 - buffered_;
    if (take > length) take = length;
    std::memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    length -= take;
    if (buffered_ < 64) return;
    Transform(buffer_);
    buffered_ = 0;
  }
  for (; length >= 64; p += 64, length -= 64) Transform(p);
  if (length > 0) {
    std::memcpy(buffer_, p, length);
    buffered_ = length;
  }
}

void Md4::Final(uint8_t digest[kDigestLength]) {
  // Padding: one 1 bit, zeros up to 56 bytes mod 64, then the message length in bits.
  const uint64_t bits = bit_count_;
  uint8_t pad[72] = {0x80};
  const size_t pad_length = (buffered_ < 56 ? 56 : 120) - buffered_;
  uint8_t length_bytes[8];
  for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
  Update(pad, pad_length);
  Update(length_bytes, sizeof(length_bytes));
  for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, state_[i]);
}

void Md4::Digest(const void* data, size_t length, uint8_t digest[kDigestLength]) {
  Md4 md4;
  if (length < 56) {
    // Message, padding and length fit in one block (the tunnel header checksum's case).
    uint8_t block[64] = {};
    std::memcpy(block, data, length);
    block[length] = 0x80;
    const uint64_t bits = static_cast<uint64_t>(length) * 8;
    for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<uint8_t>(bits >> (8 * i));
    md4.Transform(block);
    for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, md4.state_[i]);
    return;
  }
  md4.Update(data, length);
  md4.Final(digest);
}

}  // namespace brevanto
