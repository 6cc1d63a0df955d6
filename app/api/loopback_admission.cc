/*
 * Matches Host and Origin header values as plain text against fixed lists, keeping no state and
 * resolving no names. Both checks split the port off first, then compare the whole name with the
 * loopback names, ignoring case. They differ on a missing port: a Host passes without one, an
 * Origin only when the server listens on 80.
 */
#include "app/api/loopback_admission.h"

#include <cctype>
#include <string>

namespace brevanto {

const char kWebApplicationOrigin[] = "https://app.brevanto.example";

namespace {

constexpr std::string_view kLoopbackNames[] = {"127.0.0.1", "localhost", "[::1]"};
constexpr std::string_view kClientOrigins[] = {"file://", "easywsclient://", "wssharp://"};
constexpr std::string_view kHttpScheme = "http://";
constexpr int kHttpDefaultPort = 80;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for negative values, which bytes above
    // 127 give where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool IsLoopbackName(std::string_view name) {
  for (std::string_view loopback : kLoopbackNames) {
    if (EqualsIgnoreCase(name, loopback)) return true;
  }
  return false;
}

// Splits "name[:port]" (the name may be a bracketed IPv6 literal). False when a colon is
// followed by no port.
bool SplitHostPort(std::string_view host_port, std::string_view* name, std::string_view* port) {
  const size_t bracket = host_port.rfind(']');
  const size_t colon = host_port.rfind(':');
  // A last colon inside the brackets belongs to the address: "[::1]" has it at 2, before the
  // bracket at 4, so all is name; "[::1]:8080" splits at 5.
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    *name = host_port;
    *port = {};
    return true;
  }
  *name = host_port.substr(0, colon);
  *port = host_port.substr(colon + 1);
  return !port->empty();
}

}  // namespace

bool IsLoopbackHost(std::string_view host, int server_port) {
  std::string_view name;
  std::string_view port;
  if (!SplitHostPort(host, &name, &port) || !IsLoopbackName(name)) return false;
  // Compared as text, so "080" does not match port 80.
  return port.empty() || port == std::to_string(server_port);
}

bool IsAllowedOrigin(std::string_view origin, int server_port) {
  for (std::string_view client : kClientOrigins) {
    if (origin == client) return true;
  }
  if (EqualsIgnoreCase(origin, kWebApplicationOrigin)) return true;

  if (origin.size() <= kHttpScheme.size() || !EqualsIgnoreCase(origin.substr(0, kHttpScheme.size()), kHttpScheme)) {
    return false;
  }
  std::string_view name;
  std::string_view port;
  if (!SplitHostPort(origin.substr(kHttpScheme.size()), &name, &port) || !IsLoopbackName(name)) return false;
  // A serialised origin leaves out the scheme's default port.
  return port.empty() ? server_port == kHttpDefaultPort : port == std::to_string(server_port);
}

}  // namespace brevanto
