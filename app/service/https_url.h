#ifndef APP_SERVICE_HTTPS_URL_H_
#define APP_SERVICE_HTTPS_URL_H_

#include <strings.h>

#include <string>

#include "rtc_base/url.h"

namespace brevanto {

// Whether `url` is an https URL with a host: what a fetch that must be checked by its
// certificate may be sent to.
inline bool IsHttpsUrl(const std::string& url) {
  constexpr char kScheme[] = "https://";
  constexpr size_t kSchemeLength = sizeof(kScheme) - 1;
  return url.size() > kSchemeLength && strncasecmp(url.c_str(), kScheme, kSchemeLength) == 0 &&
         !rtc::Url(url).host().empty();
}

}  // namespace brevanto

#endif  // APP_SERVICE_HTTPS_URL_H_
