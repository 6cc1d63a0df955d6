/*
 * Looks a notice text up by its key and puts a value into its placeholders; callers do the lookup
 * first and then fill the result.
 */
#include "desktop/notices/notice_texts.h"

#include <string_view>

namespace brevanto::desktop {
namespace {

struct TableEntry {
  std::string_view key;
  std::string_view english;
};

// Keys that are not English texts themselves.
constexpr TableEntry kEnglishTable[] = {
    {"PairAndShareInvitation", "%@ has invited you to Pair & Share. Tap to review the invitation."},
};

constexpr std::string_view kPlaceholder = "%@";

}  // namespace

std::string noticeText(const std::string& key) {
  for (const TableEntry& entry : kEnglishTable) {
    if (entry.key == key) return std::string(entry.english);
  }
  return key;
}

std::string fillPlaceholder(const std::string& format, const std::string& value) {
  std::string filled;
  size_t from = 0;
  for (size_t at = format.find(kPlaceholder); at != std::string::npos; at = format.find(kPlaceholder, from)) {
    filled.append(format, from, at - from);
    filled += value;
    // The search resumes behind the placeholder in `format` and never looks into `value`, so
    // filling "Hi %@!" with "%@" ends with "Hi %@!" instead of looping.
    from = at + kPlaceholder.size();
  }
  filled.append(format, from, std::string::npos);
  return filled;
}

}  // namespace brevanto::desktop
