/*
 * Builds random bytes, strings, UUIDs and numbers, all drawn from the kernel through
 * CreateRandomBytes. Functions that return a bool report failure to the caller; those that return
 * the value itself abort the process, so a predictable value is never handed out.
 */
#include "rtc_base/helpers.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace rtc {
namespace {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool CreateRandomBytes(void* out, size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues with the remainder.
    ssize_t got = getrandom(p, len, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    len -= static_cast<size_t>(got);
  }
  return true;
}

bool CreateRandomString(size_t len, const std::string& table, std::string* str) {
  str->clear();
  if (table.empty() || table.size() > 256) return false;
  // Rejection sampling keeps every character equally likely.
  const unsigned limit = 256 - (256 % table.size());
  unsigned char buf[64];
  while (str->size() < len) {
    if (!CreateRandomBytes(buf, sizeof(buf))) return false;
    for (unsigned char b : buf) {
      // With a table of 10 characters the limit is 250: bytes 250 to 255 are drawn again, since
      // they would favour the first six characters. With 64 characters the limit is 256 and no
      // byte is rejected.
      if (b >= limit) continue;
      str->push_back(table[b % table.size()]);
      if (str->size() == len) break;
    }
  }
  return true;
}

std::string CreateRandomString(size_t len) {
  std::string str;
  if (!CreateRandomString(len, kBase64, &str)) std::abort();
  return str;
}

std::string CreateRandomUuid() {
  unsigned char b[16];
  if (!CreateRandomBytes(b, sizeof(b))) std::abort();
  // The high half of byte 6 becomes the version digit 4, and the top two bits of byte 8 become
  // binary 10, so the fourth group starts with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char text[37];
  snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
           b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

uint32_t CreateRandomId() {
  uint32_t id;
  if (!CreateRandomBytes(&id, sizeof(id))) std::abort();
  return id;
}

uint64_t CreateRandomId64() {
  uint64_t id;
  if (!CreateRandomBytes(&id, sizeof(id))) std::abort();
  return id;
}

uint32_t CreateRandomNonZeroId() {
  uint32_t id;
  do {
    id = CreateRandomId();
  } while (id == 0);
  return id;
}

double CreateRandomDouble() {
  // Keeps 53 bits, as many as a double holds exactly, and divides by 2^53. The largest result is 1
  // - 2^-53, so rounding never reaches 1.
  return static_cast<double>(CreateRandomId64() >> 11) * (1.0 / 9007199254740992.0);
}

}  // namespace rtc
