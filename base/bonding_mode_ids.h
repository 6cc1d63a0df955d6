#ifndef BASE_BONDING_MODE_IDS_H_
#define BASE_BONDING_MODE_IDS_H_

namespace brevanto {

// The bonding modes' short id strings, as settings, statistics and the usage database keep them.
inline constexpr char ROUND_ROBIN_ID[] = "RR";
inline constexpr char LOWEST_LATENCY_ID[] = "LL";
inline constexpr char MINIMAX_ID[] = "MM";
inline constexpr char VARIABLE_MINIMAX_ID[] = "VMM";
inline constexpr char REDUNDANT_ID[] = "RD";
inline constexpr char SPEED_ID[] = "SP";
inline constexpr char STREAMING_ID[] = "STR";

}  // namespace brevanto

#endif  // BASE_BONDING_MODE_IDS_H_
