#include "base/string_utils.h"

#include <array>
#include <cstdint>

#include "rtc_base/ip_address.h"

namespace {

bool IsCSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A validating UTF-8 automaton: each byte is mapped to a class, and the class moves the
// automaton between nine states. kAccept sits between whole characters; kReject is final.
enum Utf8State : uint8_t {
  kAccept,
  kReject,
  kNeed1,    // one continuation byte 80..BF left
  kNeed2,    // two left
  kNeed3,    // three left (after F1..F3)
  kAfterE0,  // next must be A0..BF (no overlong three-byte forms)
  kAfterED,  // next must be 80..9F (no surrogates)
  kAfterF0,  // next must be 90..BF (no overlong four-byte forms)
  kAfterF4,  // next must be 80..8F (nothing above U+10FFFF)
  kStateCount
};

enum Utf8Class : uint8_t {
  kAscii,     // 00..7F
  kCont8,     // 80..8F
  kCont9,     // 90..9F
  kContA,     // A0..BF
  kInvalid,   // C0, C1, F5..FF
  kLead2,     // C2..DF
  kLeadE0,    // E0
  kLead3,     // E1..EC, EE, EF
  kLeadED,    // ED
  kLeadF0,    // F0
  kLead4,     // F1..F3
  kLeadF4,    // F4
  kClassCount
};

constexpr Utf8Class ClassOf(unsigned b) {
  if (b < 0x80) return kAscii;
  if (b < 0x90) return kCont8;
  if (b < 0xA0) return kCont9;
  if (b < 0xC0) return kContA;
  if (b < 0xC2) return kInvalid;
  if (b < 0xE0) return kLead2;
  if (b == 0xE0) return kLeadE0;
  if (b == 0xED) return kLeadED;
  if (b < 0xF0) return kLead3;
  if (b == 0xF0) return kLeadF0;
  if (b < 0xF4) return kLead4;
  if (b == 0xF4) return kLeadF4;
  return kInvalid;
}

constexpr Utf8State Next(Utf8State state, Utf8Class cls) {
  const bool any_cont = cls == kCont8 || cls == kCont9 || cls == kContA;
  switch (state) {
    case kAccept:
      switch (cls) {
        case kAscii: return kAccept;
        case kLead2: return kNeed1;
        case kLeadE0: return kAfterE0;
        case kLead3: return kNeed2;
        case kLeadED: return kAfterED;
        case kLeadF0: return kAfterF0;
        case kLead4: return kNeed3;
        case kLeadF4: return kAfterF4;
        default: return kReject;
      }
    case kNeed1: return any_cont ? kAccept : kReject;
    case kNeed2: return any_cont ? kNeed1 : kReject;
    case kNeed3: return any_cont ? kNeed2 : kReject;
    case kAfterE0: return cls == kContA ? kNeed1 : kReject;
    case kAfterED: return (cls == kCont8 || cls == kCont9) ? kNeed1 : kReject;
    case kAfterF0: return (cls == kCont9 || cls == kContA) ? kNeed2 : kReject;
    case kAfterF4: return cls == kCont8 ? kNeed2 : kReject;
    default: return kReject;
  }
}

struct Utf8Tables {
  std::array<uint8_t, 256> byte_class;
  std::array<std::array<uint8_t, kClassCount>, kStateCount> transition;
};

constexpr Utf8Tables MakeUtf8Tables() {
  Utf8Tables t{};
  for (unsigned b = 0; b < 256; ++b) t.byte_class[b] = ClassOf(b);
  for (int s = 0; s < kStateCount; ++s) {
    for (int c = 0; c < kClassCount; ++c)
      t.transition[s][c] = Next(static_cast<Utf8State>(s), static_cast<Utf8Class>(c));
  }
  return t;
}

constexpr Utf8Tables kUtf8 = MakeUtf8Tables();

constexpr wchar_t kReplacement = 0xFFFD;

void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string reverse(const std::string& text) { return std::string(text.rbegin(), text.rend()); }

std::string ltrim(const std::string& text) {
  size_t start = 0;
  while (start < text.size() && IsCSpace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

std::string rtrim(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && IsCSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(0, end);
}

std::string trim(const std::string& text) { return ltrim(rtrim(text)); }

std::string toLower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string asciiToHex(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string ToSensitiveIPString(const std::string& text) {
  rtc::IPAddress ip;
  if (!rtc::IPFromString(text, &ip)) return text;
  return ip.ToSensitiveString();
}

bool isAscii(std::string_view text) {
  // No early exit, so that the loop vectorises; texts checked here are short.
  unsigned char bits = 0;
  for (const char c : text) bits |= static_cast<unsigned char>(c);
  return bits < 0x80;
}

bool isUtf8(const std::string& text) {
  if (isAscii(text)) return true;
  uint8_t state = kAccept;
  for (unsigned char c : text) {
    state = kUtf8.transition[state][kUtf8.byte_class[c]];
    if (state == kReject) return false;
  }
  return state == kAccept;
}

std::wstring utf8ToWide(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  uint8_t state = kAccept;
  uint32_t cp = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const uint8_t next = kUtf8.transition[state][kUtf8.byte_class[c]];
    if (next == kReject) {
      out.push_back(kReplacement);
      // A byte that broke a sequence may itself start the next character.
      if (state != kAccept) --i;
      state = kAccept;
      continue;
    }
    if (state == kAccept) {
      // Lead byte: keep the payload bits below the length marker.
      cp = c < 0x80 ? c : c < 0xE0 ? (c & 0x1F) : c < 0xF0 ? (c & 0x0F) : (c & 0x07);
    } else {
      cp = (cp << 6) | (c & 0x3F);
    }
    state = next;
    if (state == kAccept) out.push_back(static_cast<wchar_t>(cp));
  }
  if (state != kAccept) out.push_back(kReplacement);
  return out;
}

std::string wideToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    uint32_t cp = static_cast<uint32_t>(wc);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    AppendUtf8(cp, &out);
  }
  return out;
}
