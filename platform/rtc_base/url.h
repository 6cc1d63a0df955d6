#ifndef PLATFORM_RTC_BASE_URL_H_
#define PLATFORM_RTC_BASE_URL_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace rtc {

// The first `ch` among the first `len` characters of `str`, stopping at a zero byte;
// nullptr when there is none. A `len` of 0 returns `str` itself.
const char* strchrn(const char* str, size_t len, char ch);

// One URL split into host, port, path and query. Parsing is lenient and purely textual:
// the host is kept as written, nothing is decoded, and a text that is not a URL leaves the
// cleared state (empty host, port 80, not secure, path "/", empty query).
class Url {
 public:
  Url() { clear(); }
  explicit Url(const std::string& url) { do_set_url(url.data(), url.size()); }

  void set_url(const std::string& url) { do_set_url(url.data(), url.size()); }
  std::string url() const;
  // Host, then ":" and the port unless it is the scheme's default.
  std::string address() const;
  // Path and query.
  std::string full_path() const;

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  bool secure() const { return secure_; }
  const std::string& path() const { return path_; }
  const std::string& query() const { return query_; }

  // The raw (still encoded) value of the query attribute `name`. The match is textual:
  // `name` found inside a longer attribute name or a value counts when "=" follows it.
  bool get_attribute(const std::string& name, std::string* value) const;

  void clear();
  void do_set_url(const char* val, size_t len);
  void do_set_address(const char* val, size_t len);
  void do_set_full_path(const char* val, size_t len);
  void do_get_url(std::string* out) const;
  void do_get_address(std::string* out) const;
  void do_get_full_path(std::string* out) const;

 private:
  uint16_t DefaultPort() const { return secure_ ? 443 : 80; }

  std::string host_;
  std::string path_;
  std::string query_;
  uint16_t port_ = 80;
  bool secure_ = false;
};

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_URL_H_
