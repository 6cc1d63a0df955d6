#ifndef PACKETFILTERING_DOMAIN_REGEX_H_
#define PACKETFILTERING_DOMAIN_REGEX_H_

// The domain test with a compiled expression, apart from packetfilteringcommon.h so that the
// packet core does not pull <regex> into every file.

// GCC 12 warns inside its own <regex> (a false "may be used uninitialized").
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>

namespace brevanto::packetfiltering {

// Searches `host` with `expression` (not anchored). A search that the library gives up on
// answers false and is logged.
bool isFilteredDomainRegex(const std::regex& expression, const std::string& host);

}  // namespace brevanto::packetfiltering

#endif  // PACKETFILTERING_DOMAIN_REGEX_H_
