#include "settings/stat_keys.h"

namespace brevanto {

#define BREVANTO_STAT_KEY_POINTER(member, text) &StatKeys::member,
const Json::StaticString StatKeys::*const StatKeys::kMembers[kCount] = {
    BREVANTO_STAT_KEYS(BREVANTO_STAT_KEY_POINTER)};
#undef BREVANTO_STAT_KEY_POINTER

static_assert(sizeof(StatKeys) == StatKeys::kCount * sizeof(Json::StaticString),
              "StatKeys holds its keys and nothing else");

}  // namespace brevanto
