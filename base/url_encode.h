#ifndef BASE_URL_ENCODE_H_
#define BASE_URL_ENCODE_H_

#include <string>

namespace brevanto {

// Percent-encoding for texts placed into URLs, and its inverse.
//
// Normal mode leaves the safe set alone: ASCII letters and digits and - _ . ! ~ * ' ( ).
// Unsafe-only mode leaves every byte from 0x21 to 0x7F alone except \ " ^ & ` < > [ ] { }.
// Bytes of 0x80 and above are always escaped, as "%" and two upper-case hex digits.
//
// The buffer forms read `source` up to its terminating zero, write at most `max` bytes
// including a terminating zero (an escape is only started when all three characters fit)
// and return the number of bytes written before the terminator.
unsigned InternalUrlEncode(const char* source, char* dest, unsigned max, bool encode_space_as_plus,
                           bool encode_unsafe_chars_only);
// A space becomes "+".
unsigned UrlEncode(const char* source, char* dest, unsigned max);
// A space becomes "%20".
unsigned UrlEncodeWithoutEncodingSpaceAsPlus(const char* source, char* dest, unsigned max);
// Unsafe-only mode; a space becomes "%20".
unsigned UrlEncodeOnlyUnsafeChars(const char* source, char* dest, unsigned max);

std::string InternalUrlEncodeString(const std::string& source, bool encode_space_as_plus,
                                    bool encode_unsafe_chars_only);
std::string UrlEncodeString(const std::string& source);
std::string UrlEncodeStringWithoutEncodingSpaceAsPlus(const std::string& source);
std::string UrlEncodeStringForOnlyUnsafeChars(const std::string& source);

// "%" and two hex digits (either case) give that byte; a "%" without two hex digits after
// it gives "?" and decoding goes on with the next character. `dest` must hold at least
// strlen(source) + 1 bytes. Returns the bytes written before the terminating zero.
unsigned UrlDecode(const char* source, char* dest);  // "+" becomes a space
unsigned UrlDecodeWithoutEncodingSpaceAsPlus(const char* source, char* dest);  // "+" stays

// The text forms end at the first zero byte of the decoded output, so "%00" ends them.
std::string InternalUrlDecodeString(const std::string& source, bool decode_plus_as_space);
std::string UrlDecodeString(const std::string& source);
std::string UrlDecodeStringWithoutEncodingSpaceAsPlus(const std::string& source);

}  // namespace brevanto

#endif  // BASE_URL_ENCODE_H_
