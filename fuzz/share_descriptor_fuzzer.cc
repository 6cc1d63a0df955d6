// Connect codes, share reports and user-data messages: any text, plain or Base64-wrapped.
// What reads as a share is written in its cache form and must read back to the same host.

#include <cstddef>
#include <cstdint>
#include <string>

#include "networksharing/share_data.h"

using networksharing::NetworkShareData;
using networksharing::UserData;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  UserData user;
  volatile size_t sink = UserData::FromString(text, user) + user.teams.size() + user.displayName.size();
  NetworkShareData share;
  if (!NetworkShareData::FromString(text, share)) return 0;
  sink = sink + share.addresses.size();
  // Escapes can make the written text longer than the reader takes.
  const std::string written = share.toString(networksharing::kCacheShareForm);
  if (written.size() > networksharing::kMaxDescriptorTextBytes) return 0;
  NetworkShareData again;
  if (!NetworkShareData::FromString(written, again)) __builtin_trap();
  if (again.uuid != share.uuid || again.port != share.port || again.addresses != share.addresses) __builtin_trap();
  sink = sink + share.UserData::toString(networksharing::kFullUserForm).size();
  return 0;
}
