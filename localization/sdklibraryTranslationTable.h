#ifndef LOCALIZATION_SDKLIBRARYTRANSLATIONTABLE_H_
#define LOCALIZATION_SDKLIBRARYTRANSLATIONTABLE_H_

#include "localization/translator.h"

namespace brevanto::localization {

// The command-line client's names of server countries and cities, adapter types and
// server functions in 17 languages. Generated at build time from
// localization/sdklibraryTranslationTable.tsv into the library brevanto_cli_l10n (not
// into the engine); built on first use, never changed afterwards and never destroyed.
const TranslationTable& sdklibraryTranslationTable();

}  // namespace brevanto::localization

// Registers the command-line client's table with the translator; further calls change
// nothing. The client library object calls it on each construction, before it starts any
// thread.
void load_sdklibraryTranslationTable();

#endif  // LOCALIZATION_SDKLIBRARYTRANSLATIONTABLE_H_
