// Readable, translated names of a server record.

#include <cstring>
#include <string>

#include "localization/translator.h"
#include "sdklibrary/calls_common.h"
#include "sdklibrary/types.h"

namespace {

// Longest name in bytes, not counting the terminator. The buffers are one byte larger, so a name
// of exactly 256 bytes still has its null at index 256.
constexpr size_t kNameBytes = 256;

// Each function's own result, overwritten by its next call.
char serverInfo_buffer_country[kNameBytes + 1];
// Apart from the country buffer, so a caller can hold one country name and one city name at the
// same time.
char serverInfo_buffer_city[kNameBytes + 1];
char serverInfo_buffer_fullName[kNameBytes + 1];

// At most 256 bytes of `text`, cut back so that no UTF-8 character is split.
const char* CopyName(char (&buffer)[kNameBytes + 1], const std::string& text) {
  const std::string name = brevantosdk::utf8Prefix(text, kNameBytes);
  std::memcpy(buffer, name.data(), name.size());
  buffer[name.size()] = '\0';
  return buffer;
}

// Builds the translator's key form: family "LOCATION.CITY." and code "PARIS" ask for
// "{{LOCATION.CITY.PARIS}}". An empty code returns early, because the key would end in a bare dot
// and name no place.
std::string Translated(const char* family, const std::string& code) {
  if (code.empty()) return std::string();
  return brevanto::localization::translate("{{" + std::string(family) + code + "}}");
}

std::string CountryName(const BrevantoSDK_ServerInformation& server) {
  return Translated("LOCATION.COUNTRY.", brevantosdk::fieldText(server.country));
}

std::string CityName(const BrevantoSDK_ServerInformation& server) {
  return Translated("LOCATION.CITY.", brevantosdk::fieldText(server.city));
}

}  // namespace

extern "C" {

const char* BrevantoSDK_ServerInformation_GetCountryName(BrevantoSDK_ServerInformation server) {
  return CopyName(serverInfo_buffer_country, CountryName(server));
}

const char* BrevantoSDK_ServerInformation_GetCityName(BrevantoSDK_ServerInformation server) {
  return CopyName(serverInfo_buffer_city, CityName(server));
}

// A non-empty friendly name is returned alone, without prefix, city or number. Otherwise the parts
// are joined: country "France", city "Paris" and num 3 give "France - Paris #3"; a num of 0 or
// below adds nothing.
const char* BrevantoSDK_ServerInformation_toString(BrevantoSDK_ServerInformation server) {
  const std::string friendly_name = brevantosdk::fieldText(server.friendlyName);
  if (!friendly_name.empty()) return CopyName(serverInfo_buffer_fullName, friendly_name);
  std::string name;
  if (server.isSelfHosted) {
    name = brevanto::localization::translate("{{SERVERFUNCTIONS.SELF_HOSTED}}") + ": ";
  }
  name += CountryName(server);
  const std::string city = CityName(server);
  // The dash is added together with the city, so a server without one gets no dangling separator.
  if (!city.empty()) name += " - " + city;
  if (server.num > 0) name += " #" + std::to_string(server.num);
  return CopyName(serverInfo_buffer_fullName, name);
}

}  // extern "C"
