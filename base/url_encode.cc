#include "base/url_encode.h"

#include <cstring>
#include <vector>

#include "base/string_utils.h"

namespace brevanto {
namespace {

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsSafe(unsigned char c) { return IsAsciiAlnum(c) || std::strchr("-_.!~*'()", c) != nullptr; }

bool IsWideSafe(unsigned char c) {
  return c >= 0x21 && c <= 0x7F && std::strchr("\\\"^&`<>[]{}", c) == nullptr;
}

unsigned InternalUrlDecode(const char* source, char* dest, bool decode_plus_as_space) {
  unsigned written = 0;
  for (const char* p = source; *p != '\0'; ++p) {
    if (*p == '%') {
      // p[1] is never read past the terminator: p[2] is looked at only when p[1] is a digit.
      const int high = hexDigitValue(p[1]);
      const int low = high >= 0 ? hexDigitValue(p[2]) : -1;
      if (low >= 0) {
        dest[written++] = static_cast<char>(high * 16 + low);
        p += 2;
      } else {
        dest[written++] = '?';
      }
    } else if (*p == '+' && decode_plus_as_space) {
      dest[written++] = ' ';
    } else {
      dest[written++] = *p;
    }
  }
  dest[written] = '\0';
  return written;
}

}  // namespace

unsigned InternalUrlEncode(const char* source, char* dest, unsigned max, bool encode_space_as_plus,
                           bool encode_unsafe_chars_only) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (max == 0) return 0;
  unsigned written = 0;
  for (const char* p = source; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    char literal = 0;
    if (c == ' ' && encode_space_as_plus && !encode_unsafe_chars_only) {
      literal = '+';
    } else if (encode_unsafe_chars_only ? IsWideSafe(c) : IsSafe(c)) {
      literal = static_cast<char>(c);
    }
    if (literal != 0) {
      if (written + 2 > max) break;
      dest[written++] = literal;
    } else {
      if (written + 4 > max) break;
      dest[written++] = '%';
      dest[written++] = kHex[c >> 4];
      dest[written++] = kHex[c & 0x0F];
    }
  }
  dest[written] = '\0';
  return written;
}

unsigned UrlEncode(const char* source, char* dest, unsigned max) {
  return InternalUrlEncode(source, dest, max, true, false);
}

unsigned UrlEncodeWithoutEncodingSpaceAsPlus(const char* source, char* dest, unsigned max) {
  return InternalUrlEncode(source, dest, max, false, false);
}

unsigned UrlEncodeOnlyUnsafeChars(const char* source, char* dest, unsigned max) {
  return InternalUrlEncode(source, dest, max, false, true);
}

std::string InternalUrlEncodeString(const std::string& source, bool encode_space_as_plus,
                                    bool encode_unsafe_chars_only) {
  // Three output bytes per input byte at most, plus the terminator: nothing is ever cut.
  std::vector<char> buffer(source.size() * 3 + 1);
  const unsigned length = InternalUrlEncode(source.c_str(), buffer.data(),
                                            static_cast<unsigned>(buffer.size()),
                                            encode_space_as_plus, encode_unsafe_chars_only);
  return std::string(buffer.data(), length);
}

std::string UrlEncodeString(const std::string& source) {
  return InternalUrlEncodeString(source, true, false);
}

std::string UrlEncodeStringWithoutEncodingSpaceAsPlus(const std::string& source) {
  return InternalUrlEncodeString(source, false, false);
}

std::string UrlEncodeStringForOnlyUnsafeChars(const std::string& source) {
  return InternalUrlEncodeString(source, false, true);
}

unsigned UrlDecode(const char* source, char* dest) { return InternalUrlDecode(source, dest, true); }

unsigned UrlDecodeWithoutEncodingSpaceAsPlus(const char* source, char* dest) {
  return InternalUrlDecode(source, dest, false);
}

std::string InternalUrlDecodeString(const std::string& source, bool decode_plus_as_space) {
  std::vector<char> buffer(source.size() + 1);
  InternalUrlDecode(source.c_str(), buffer.data(), decode_plus_as_space);
  return std::string(buffer.data());
}

std::string UrlDecodeString(const std::string& source) {
  return InternalUrlDecodeString(source, true);
}

std::string UrlDecodeStringWithoutEncodingSpaceAsPlus(const std::string& source) {
  return InternalUrlDecodeString(source, false);
}

}  // namespace brevanto
