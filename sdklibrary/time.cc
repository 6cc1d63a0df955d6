#include "sdklibrary/time.h"

#include <chrono>

namespace brevantosdk {

int64_t getTimeMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace brevantosdk
