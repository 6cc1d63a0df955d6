#ifndef APP_SETTINGS_DEFAULT_SETTINGS_DOCUMENT_H_
#define APP_SETTINGS_DEFAULT_SETTINGS_DOCUMENT_H_

namespace brevanto {

// The built-in default-settings document: what a setting returns to when a team withdraws
// its preset. Constant; never stored, published or consulted by the lock-down check.
extern const char* const defaultSettingsString;

const char* getDefaultBrevantoSettingsString();

}  // namespace brevanto

#endif  // APP_SETTINGS_DEFAULT_SETTINGS_DOCUMENT_H_
