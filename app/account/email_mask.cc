#include "app/account/email_mask.h"

namespace brevanto {
namespace {

// Bytes of the UTF-8 character that starts `text` (1 for anything that is not a lead byte).
size_t FirstCharacterLength(const std::string& text) {
  const unsigned char lead = static_cast<unsigned char>(text[0]);
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return length < text.size() ? length : text.size();
}

}  // namespace

std::string MaskEmail(const std::string& email) {
  if (email.empty()) return email;
  const size_t at = email.rfind('@');
  const size_t kept = at == 0 ? 0 : FirstCharacterLength(email.substr(0, at));
  std::string masked = email.substr(0, kept) + "***";
  if (at != std::string::npos) masked += email.substr(at);
  return masked;
}

}  // namespace brevanto
