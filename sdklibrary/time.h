#ifndef SDKLIBRARY_TIME_H_
#define SDKLIBRARY_TIME_H_

#include <cstdint>

namespace brevantosdk {

// Milliseconds of the monotonic clock (the platform clock, which tests may replace); only
// differences between values mean anything.
int64_t getTimeMillis();

}  // namespace brevantosdk

#endif  // SDKLIBRARY_TIME_H_
