#ifndef BASE_BUILD_VERSION_H_
#define BASE_BUILD_VERSION_H_

namespace brevanto {

// The engine's release version and build number.
inline constexpr char BUILD_VERSION[] = "17.2.1";
inline constexpr char BUILD_NUMBER[] = "4121";

}  // namespace brevanto

// The source branch and revision, fixed when the build is configured.
#ifndef QUINDLEVAR_GIT_BRANCH
#define QUINDLEVAR_GIT_BRANCH "unknown"
#endif
#ifndef QUINDLEVAR_GIT_REV
#define QUINDLEVAR_GIT_REV "unknown"
#endif

#endif  // BASE_BUILD_VERSION_H_
