#ifndef SDKLIBRARY_TRANSLATION_H_
#define SDKLIBRARY_TRANSLATION_H_

#include <string>

// What the client library uses of the translator and the client's translation table, which are
// built into the command-line program with it (always resolving English texts).
namespace brevanto::localization {

// "{{KEY}}" becomes the key's text; a missing "{{LOCATION.…}}" key its last dotted part with
// '_' read as a blank; any other text comes back unchanged.
std::string translate(const std::string& text);
// The name put in place of "{brevantoProductName}" in translated texts.
void setProductName(std::string name);

}  // namespace brevanto::localization

// Registers the client's translation table with the translator; further calls change nothing.
void load_sdklibraryTranslationTable();

#endif  // SDKLIBRARY_TRANSLATION_H_
