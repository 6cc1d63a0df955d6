/*
 * Forwards the library's millisecond clock to WebRTC's rtc::TimeMillis().
 */
#include "sdklibrary/time.h"

#include "rtc_base/time_utils.h"

namespace brevantosdk {

int64_t getTimeMillis() { return rtc::TimeMillis(); }

}  // namespace brevantosdk
