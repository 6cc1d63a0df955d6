/*
 * Splits a URL into host, port, path and query, and joins them again. do_set_url checks the
 * scheme, then gives the text up to the first slash to do_set_address and the rest to
 * do_set_full_path. The secure flag must be set before the address is parsed, since the default
 * port depends on it. The getters append the parts to one string and leave out a default port.
 */
#include "rtc_base/url.h"

#include <cstring>
#include <string_view>

namespace rtc {
namespace {

constexpr std::string_view kSchemeSeparator = "://";
constexpr std::string_view kSecurePrefix = "https://";

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

const char* strchrn(const char* str, size_t len, char ch) {
  if (len == 0) return str;
  for (size_t i = 0; i < len && str[i] != '\0'; ++i) {
    if (str[i] == ch) return str + i;
  }
  return nullptr;
}

void Url::clear() {
  host_.clear();
  port_ = 80;
  secure_ = false;
  path_ = "/";
  query_.clear();
}

void Url::do_set_url(const char* val, size_t len) {
  const std::string_view text(val, len);
  const size_t separator = text.find(kSchemeSeparator);
  if (separator == std::string_view::npos) {
    clear();
    return;
  }
  for (size_t i = 0; i < separator; ++i) {
    if (!IsAsciiLetter(text[i])) {
      clear();
      return;
    }
  }
  secure_ = text.substr(0, kSecurePrefix.size()) == kSecurePrefix;

  const char* address = val + separator + kSchemeSeparator.size();
  const size_t rest_len = len - separator - kSchemeSeparator.size();
  const char* slash = strchrn(address, rest_len, '/');
  const size_t address_len = slash ? static_cast<size_t>(slash - address) : rest_len;
  if (address_len == 0) {
    clear();
    return;
  }
  do_set_address(address, address_len);
  do_set_full_path(address + address_len, rest_len - address_len);
}

void Url::do_set_address(const char* val, size_t len) {
  std::string_view address(val, len);
  // User information is cut off before the colon search; in "user:pw@h:81" the first colon would
  // otherwise end the host at "user".
  const size_t at = address.find('@');
  if (at != std::string_view::npos) address.remove_prefix(at + 1);
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos) {
    host_.assign(address);
    port_ = DefaultPort();
    return;
  }
  host_.assign(address.substr(0, colon));
  // Digits only; the value is kept in 16 bits, so a longer number wraps.
  uint16_t port = 0;
  // Stops at the first non-digit, and a colon with no digits gives port 0. 65616 wraps to 80.
  for (size_t i = colon + 1; i < address.size() && address[i] >= '0' && address[i] <= '9'; ++i)
    port = static_cast<uint16_t>(port * 10 + (address[i] - '0'));
  port_ = port;
}

void Url::do_set_full_path(const char* val, size_t len) {
  const std::string_view full(val, len);
  const size_t question = full.find('?');
  const std::string_view path = full.substr(0, question);
  path_ = path.empty() ? std::string("/") : std::string(path);
  if (question == std::string_view::npos) {
    query_.clear();
  } else {
    // The question mark stays in the query, so do_get_full_path can simply join both parts:
    // "/a?b=1" is kept as "/a" and "?b=1".
    query_.assign(full.substr(question));
  }
}

void Url::do_get_url(std::string* out) const {
  out->append(secure_ ? "https://" : "http://");
  do_get_address(out);
  do_get_full_path(out);
}

void Url::do_get_address(std::string* out) const {
  out->append(host_);
  if (port_ != DefaultPort()) {
    out->push_back(':');
    out->append(std::to_string(port_));
  }
}

void Url::do_get_full_path(std::string* out) const {
  out->append(path_);
  out->append(query_);
}

std::string Url::url() const {
  std::string out;
  do_get_url(&out);
  return out;
}

std::string Url::address() const {
  std::string out;
  do_get_address(&out);
  return out;
}

std::string Url::full_path() const {
  std::string out;
  do_get_full_path(&out);
  return out;
}

bool Url::get_attribute(const std::string& name, std::string* value) const {
  if (query_.empty() || name.size() >= query_.size()) return false;
  // Starts at 1 to skip the question mark, and tests only the first occurrence. In "?a=1&b=2" the
  // name "b" is found at 5, its "=" at 6, and with no further "&" the value is "2". On failure the
  // output is left alone.
  const size_t found = query_.find(name, 1);
  if (found == std::string::npos) return false;
  const size_t equals = found + name.size();
  if (equals >= query_.size() || query_[equals] != '=') return false;
  const size_t end = query_.find('&', equals + 1);
  value->assign(query_, equals + 1, end == std::string::npos ? std::string::npos : end - equals - 1);
  return true;
}

}  // namespace rtc
