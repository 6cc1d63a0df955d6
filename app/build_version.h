#ifndef APP_BUILD_VERSION_H_
#define APP_BUILD_VERSION_H_

namespace brevanto {

// The engine's release version and build number.
inline constexpr char BUILD_VERSION[] = "17.2.1";
inline constexpr char BUILD_NUMBER[] = "4121";

}  // namespace brevanto

#endif  // APP_BUILD_VERSION_H_
