#ifndef LOCALIZATION_DAEMONTRANSLATIONTABLE_H_
#define LOCALIZATION_DAEMONTRANSLATIONTABLE_H_

#include "localization/translator.h"

namespace brevanto::localization {

// The engine's user-facing texts in its 17 languages, every language with every key.
// Generated at build time from localization/daemonTranslationTable.tsv; built on first use,
// never changed afterwards and never destroyed.
const TranslationTable& daemonTranslationTable();

}  // namespace brevanto::localization

// Registers the engine's table with the translator; further calls change nothing. The
// local API object calls it once, as the last step of its construction.
void load_daemonTranslationTable();

#endif  // LOCALIZATION_DAEMONTRANSLATIONTABLE_H_
