#ifndef BASE_STRING_UTILS_H_
#define BASE_STRING_UTILS_H_

#include <string>
#include <string_view>

// Small text helpers shared across the engine. Texts are byte strings; all functions are
// pure and keep no state.

std::string reverse(const std::string& text);
// White space is the "C" locale's: space, \t, \n, \v, \f, \r. Bytes >= 0x80 never are.
std::string ltrim(const std::string& text);
std::string rtrim(const std::string& text);
std::string trim(const std::string& text);
// Only 'A' to 'Z' change.
std::string toLower(const std::string& text);
// Every byte as two lower-case hexadecimal digits: "abc" gives "616263".
std::string asciiToHex(const std::string& text);
// The value of one hexadecimal digit of either case, or -1 for any other character.
int hexDigitValue(char c);
// The value of one character of the standard Base64 alphabet (RFC 4648), or -1 for any other
// character ("=" padding included).
int base64DigitValue(char c);
// An IPv4 or IPv6 address text masked for logs ("10.0.0.x", "2001:db8:1:x:x:x:x:x");
// any other text is returned unchanged.
std::string ToSensitiveIPString(const std::string& text);

// Wide characters are 32-bit code points here. Malformed input becomes U+FFFD.
std::wstring utf8ToWide(const std::string& text);
std::string wideToUtf8(const std::wstring& text);
// True when every byte of `text` is below 0x80.
bool isAscii(std::string_view text);
// True when `text` is well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF, no stray or missing continuation bytes). The empty text is.
bool isUtf8(const std::string& text);

#endif  // BASE_STRING_UTILS_H_
