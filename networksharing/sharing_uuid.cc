#include "networksharing/sharing_uuid.h"

#include "base/string_utils.h"
#include "rtc_base/helpers.h"

namespace networksharing {

std::string generateUuid() { return rtc::CreateRandomUuid(); }

bool isCanonicalUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : hexDigitValue(text[i]) < 0) return false;
  }
  return true;
}

std::string lowerCaseUuid(std::string_view text) {
  if (!isCanonicalUuid(text)) return std::string();
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace networksharing
