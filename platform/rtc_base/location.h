#ifndef PLATFORM_RTC_BASE_LOCATION_H_
#define PLATFORM_RTC_BASE_LOCATION_H_

#include <string>

namespace webrtc {

// Where a message or task was posted from. The engine tells posters apart by the text
// "file.cc:123" (base name of the source file, a colon, the line).
class Location {
 public:
  constexpr Location() = default;
  constexpr Location(const char* function_name, const char* file_name, int line)
      : function_name_(function_name), file_name_(BaseName(file_name)), line_(line) {}

  // Captures the caller's position when used as a default argument.
  static constexpr Location Current(const char* function_name = __builtin_FUNCTION(),
                                    const char* file_name = __builtin_FILE(),
                                    int line = __builtin_LINE()) {
    return Location(function_name, file_name, line);
  }

  constexpr const char* function_name() const { return function_name_; }
  constexpr const char* file_name() const { return file_name_; }
  constexpr int line() const { return line_; }

  // "file.cc:123".
  std::string ToString() const;

 private:
  static constexpr const char* BaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; p && *p; ++p) {
      if (*p == '/') base = p + 1;
    }
    return base;
  }

  const char* function_name_ = "Unknown";
  const char* file_name_ = "Unknown";
  int line_ = -1;
};

}  // namespace webrtc

#define RTC_FROM_HERE ::webrtc::Location::Current()

#endif  // PLATFORM_RTC_BASE_LOCATION_H_
