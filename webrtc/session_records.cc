#include "webrtc/session_records.h"

#include <algorithm>
#include <cstdint>

#include "base/mathutils.h"

namespace brevanto {

void mergeSessionData(msgSessionData& into, const msgSessionData& from) {
  into.num_sessions += from.num_sessions;
  if (into.session_start == 0 || (from.session_start != 0 && from.session_start < into.session_start)) {
    into.session_start = from.session_start;
  }
  into.session_end = std::max(into.session_end, from.session_end);
  // Held at INT32_MAX: a sum of long sessions must not wrap to a negative length.
  if (from.session_length > 0 &&
      __builtin_add_overflow(into.session_length, from.session_length, &into.session_length)) {
    into.session_length = INT32_MAX;
  }
  into.failovers += from.failovers;
  into.bytes_retrans = SaturatingAdd(into.bytes_retrans, from.bytes_retrans);
  into.cp_detect += from.cp_detect;
  into.cp_success += from.cp_success;
  into.max_upload_mbps = std::max(into.max_upload_mbps, from.max_upload_mbps);
  into.max_download_mbps = std::max(into.max_download_mbps, from.max_download_mbps);
  into.bytes_recv = SaturatingAdd(into.bytes_recv, from.bytes_recv);
  into.bytes_sent = SaturatingAdd(into.bytes_sent, from.bytes_sent);
  into.encrypted_bytes_recv = SaturatingAdd(into.encrypted_bytes_recv, from.encrypted_bytes_recv);
  into.encrypted_bytes_sent = SaturatingAdd(into.encrypted_bytes_sent, from.encrypted_bytes_sent);
}

}  // namespace brevanto
