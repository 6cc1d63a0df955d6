/*
 * Makes, checks and compares the UUID texts that identify sharing peers; the comparison first runs
 * the form check on both texts, so malformed text equals nothing, not even itself.
 */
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

bool sameUuid(std::string_view a, std::string_view b) {
  if (!isCanonicalUuid(a) || !isCanonicalUuid(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Comparing digit values makes "A" equal "a".
    if (hexDigitValue(a[i]) != hexDigitValue(b[i])) return false;
  }
  return true;
}

}  // namespace networksharing
