/*
 * Searches a host name with a regular expression and turns the library's regex_error into a logged
 * false.
 */
#include "packetfiltering/domain_regex.h"

#include "packetfiltering/packetfilteringcommon.h"
#include "rtc_base/logging.h"

namespace brevanto::packetfiltering {

bool isFilteredDomainRegex(const std::regex& expression, const std::string& host) {
  try {
    return std::regex_search(host, expression);
  } catch (const std::regex_error& e) {
    RTC_LOG(LS_WARNING) << "Domain expression search failed: " << e.what();
    return false;
  }
}

// Compiles the pattern on every call, so repeated tests are cheaper with the compiled overload.
// The catch here handles compile errors; the overload deals with search errors itself.
bool isFilteredDomainRegex(const std::string& pattern, const std::string& host) {
  try {
    return isFilteredDomainRegex(std::regex(pattern, std::regex::ECMAScript), host);
  } catch (const std::regex_error& e) {
    RTC_LOG(LS_WARNING) << "Invalid domain expression " << pattern << ": " << e.what();
    return false;
  }
}

}  // namespace brevanto::packetfiltering
