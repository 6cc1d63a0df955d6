#ifndef APP_API_LOOPBACK_ADMISSION_H_
#define APP_API_LOOPBACK_ADMISSION_H_

#include <string_view>

namespace brevanto {

// The origin of the service's web application, which may drive the local API.
extern const char kWebApplicationOrigin[];

// True for a Host header that names this machine's loopback exactly: "127.0.0.1",
// "localhost" or "[::1]", alone or followed by ":" and `server_port`. Prefix matches such
// as "127.evil.example" or "localhost.evil.example" are refused, which keeps a page that
// rebinds its own name to 127.0.0.1 out.
bool IsLoopbackHost(std::string_view host, int server_port);

// True for an Origin header that may open an event connection: a page served from this
// server (http, loopback host, `server_port`), the service's web application, or one of the
// non-browser clients ("file://", "easywsclient://", "wssharp://"). Compared as a whole,
// so "null", browser extensions and look-alike prefixes are refused.
bool IsAllowedOrigin(std::string_view origin, int server_port);

}  // namespace brevanto

#endif  // APP_API_LOOPBACK_ADMISSION_H_
