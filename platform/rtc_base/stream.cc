/*
 * Gives streams their base defaults; Flush reports false unless overridden.
 */
#include "rtc_base/stream.h"

namespace rtc {

StreamInterface::StreamInterface() = default;
StreamInterface::~StreamInterface() = default;

bool StreamInterface::Flush() { return false; }

}  // namespace rtc
