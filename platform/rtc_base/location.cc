#include "rtc_base/location.h"

namespace webrtc {

std::string Location::ToString() const {
  std::string text(file_name_);
  text += ':';
  text += std::to_string(line_);
  return text;
}

}  // namespace webrtc
