#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webrtc/brevanto_network.h"

namespace brevanto {
namespace {

TEST(NetworkDirectionalModeTest, NamesReadInAnyCaseAndEverythingElseIsOn) {
  const std::vector<std::pair<std::string, NetworkDirectionalMode>> cases = {
      {"BACKUP_OFF", DIRECTIONAL_BACKUP_OFF}, {"backup_off", DIRECTIONAL_BACKUP_OFF},
      {"Strict_Off", DIRECTIONAL_STRICT_OFF}, {"ON", DIRECTIONAL_ON},
      {"", DIRECTIONAL_ON},                   {"UNKNOWN", DIRECTIONAL_ON},
      {"backup off", DIRECTIONAL_ON},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(NetworkDirectionalModeFromString(text), mode) << text;
}

}  // namespace
}  // namespace brevanto
