#ifndef APP_ACCOUNT_EMAIL_MASK_H_
#define APP_ACCOUNT_EMAIL_MASK_H_

#include <string>

namespace brevanto {

// An e-mail address as a log line may show it: its first character and its domain, the rest
// of the local part as "***" ("j***@example.com"). A text without "@" keeps its first
// character only; an empty text stays empty.
std::string MaskEmail(const std::string& email);

}  // namespace brevanto

#endif  // APP_ACCOUNT_EMAIL_MASK_H_
