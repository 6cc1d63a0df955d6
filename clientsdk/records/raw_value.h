#ifndef CLIENTSDK_RECORDS_RAW_VALUE_H_
#define CLIENTSDK_RECORDS_RAW_VALUE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

// Raw values of the client's enumerations: the exact text or number that the engine sends and
// that the command senders write. Each enumeration specialises RawValues with its cases in
// declared order; rawValue() and fromRawValue() then work for it. Conversions match exactly
// (case-sensitive); the few that fold case say so where they are declared.

namespace brevanto::client {

template <typename Enum, typename Raw>
struct RawCase {
  Enum value;
  Raw raw;
};

// Specialised per enumeration: `static constexpr std::array<RawCase<Enum, Raw>, N> kCases`.
template <typename Enum>
struct RawValues;

// The cases of an enumeration whose raw value is its underlying whole number.
template <typename Enum, typename... Enums>
constexpr auto integerCases(Enum first, Enums... rest) {
  return std::array<RawCase<Enum, int64_t>, 1 + sizeof...(rest)>{
      RawCase<Enum, int64_t>{first, static_cast<int64_t>(first)},
      RawCase<Enum, int64_t>{rest, static_cast<int64_t>(rest)}...};
}

// The raw value of a case (a default raw value for a number cast into the enumeration that
// names no case).
template <typename Enum>
constexpr auto rawValue(Enum value) {
  for (const auto& entry : RawValues<Enum>::kCases) {
    if (entry.value == value) return entry.raw;
  }
  return decltype(RawValues<Enum>::kCases[0].raw){};
}

// The case whose raw value equals `raw` exactly; nothing for any other value. Whole numbers
// compare by value whatever their types (an unsigned 2^64-1 is not -1).
template <typename Enum, typename Raw>
constexpr std::optional<Enum> fromRawValue(const Raw& raw) {
  for (const auto& entry : RawValues<Enum>::kCases) {
    if constexpr (std::is_integral_v<Raw> && std::is_integral_v<decltype(entry.raw)>) {
      if (std::cmp_equal(entry.raw, raw)) return entry.value;
    } else {
      if (entry.raw == raw) return entry.value;
    }
  }
  return std::nullopt;
}

}  // namespace brevanto::client

#endif  // CLIENTSDK_RECORDS_RAW_VALUE_H_
