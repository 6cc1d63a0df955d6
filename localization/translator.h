#ifndef LOCALIZATION_TRANSLATOR_H_
#define LOCALIZATION_TRANSLATOR_H_

#include <functional>
#include <map>
#include <string>

// Turns the user-facing text keys that the engine sends, such as
// "{{SERVERREQ.CONNECT.TIMEOUT}}" or "{{SERVERREQ.PASSRESET.OK}}|{"userName":"a@b.c"}",
// into the text of the language in use, falling back to "en". Any other text passes
// through unchanged. Process-wide state behind free functions; every function may be
// called from any thread (one non-recursive lock guards the tables, the language and the
// product name). Nothing here fails, logs or throws.
namespace brevanto::localization {

// Text key (without braces) to UTF-8 text; keys compare byte by byte.
using TranslationStrings = std::map<std::string, std::string, std::less<>>;
// Language code ("en", "de", ...) to the texts of that language.
using TranslationTable = std::map<std::string, TranslationStrings, std::less<>>;

// Adds `table` at the end of the list of tables that lookups search, unless it is already
// listed. The table is not copied: it must stay alive, unchanged, until the process ends.
// A null pointer is ignored.
void registerTranslationTable(const TranslationTable* table);

// The product name put in place of "{brevantoProductName}"; "Brevanto" until set. An
// empty name is taken as it is.
void setProductName(std::string name);

#ifndef BREVANTO_TRANSLATOR_FIXED_LANGUAGE
// The language of lookups ("en" until set). Taken as given, without checking that a table
// holds it; a language that no table holds makes every lookup give the "en" texts.
void setUsedLanguage(std::string language);
std::string getUsedLanguage();

// True when a registered table holds `language` (exact, case-sensitive).
bool isLanguageSupported(const std::string& language);
#endif

// A text of the form "{{KEY}}" or "{{KEY}}|{json object of variables}" becomes the text of
// KEY in the used language (else "en") from the first registered table that holds it, with
// each "{name}" placeholder replaced by the variable's value and "{brevantoProductName}"
// by the product name. A missing key gives the input back unchanged, except that a missing
// "{{LOCATION.…}}" key gives the last dotted part of the key with '_' read as a blank.
// Any other text is returned as it is.
std::string translate(const std::string& text);

// Replaces every occurrence of `find` (not empty) in `text`, left to right, without
// searching the inserted replacements again.
void ReplaceAll(std::string& text, const std::string& find, const std::string& replacement);

}  // namespace brevanto::localization

#endif  // LOCALIZATION_TRANSLATOR_H_
