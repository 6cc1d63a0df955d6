/*
 * Fixes the spelling of the message names in one place, so that native senders and the page agree
 * on the exact text. The constants are compile-time character arrays that need no instance of the
 * struct. One of them fits the `type` parameter of calls such as UtilitiesUi's sendUiMessage(),
 * where it turns into a std::string next to the JSON data.
 */
#ifndef DESKTOP_UI_UI_MESSAGE_TYPE_H_
#define DESKTOP_UI_UI_MESSAGE_TYPE_H_

// The names of the messages that native code sends to the page ({"type", "data"}). Names
// without a native sender are declared for the page's sake.
namespace brevanto::desktop {

// Static constexpr members are implicitly inline since C++17, so many source files can include
// this header without a separate definition. They are arrays: == between one of them and a `const
// char*` compares addresses, so compare through std::string or std::string_view.
struct UiMessageType {
  static constexpr char completePermission[] = "completePermission";
  static constexpr char handleDeepLink[] = "handleDeepLink";
  static constexpr char handleStreamingBypassHit[] = "handleStreamingBypassHit";
  static constexpr char hasOldHelperInstalled[] = "hasOldHelperInstalled";
  // The text differs from the constant's name here, and the text is what the page receives.
  // Renaming a constant leaves the messages as they were; changing its text changes the message
  // itself.
  static constexpr char loggenExternalSetState[] = "loggen_external_setState";
  static constexpr char nativeSignClosed[] = "nativeSignClosed";
  static constexpr char nativeSignInComplete[] = "nativeSignInComplete";
  static constexpr char networkShareAuthRequest[] = "networkShareAuthRequest";
  static constexpr char networkSharePromptNewPeer[] = "networkSharePromptNewPeer";
  static constexpr char notificationsUpdated[] = "notificationsUpdated";
  static constexpr char onHide[] = "onHide";
  static constexpr char onIPLeakProtectionProfileComplete[] = "onIPLeakProtectionProfileComplete";
  static constexpr char onShow[] = "onShow";
  static constexpr char promptsMaybe[] = "promptsMaybe";
  static constexpr char promptsNo[] = "promptsNo";
  static constexpr char promptsYes[] = "promptsYes";
  static constexpr char setExternalAuthInProgress[] = "setExternalAuthInProgress";
  static constexpr char setIsDarkMode[] = "setIsDarkMode";
  static constexpr char setIsIos12[] = "setIsIos12";
  static constexpr char setIsNotched[] = "setIsNotched";
  static constexpr char setNewsEvents[] = "setNewsEvents";
  static constexpr char setPermissionList[] = "setPermissionList";
  static constexpr char setVpnPermissionRequestPending[] = "setVpnPermissionRequestPending";
  static constexpr char setWindowLocation[] = "setWindowLocation";
  static constexpr char sharedCompletedWithActivity[] = "sharedCompletedWithActivity";
  static constexpr char shouldAskPushPermission[] = "shouldAskPushPermission";
  static constexpr char showConnectStartupPopup[] = "showConnectStartupPopup";
  static constexpr char showRestartServiceScreen[] = "showRestartServiceScreen";
  static constexpr char supportSystemColorPreference[] = "supportSystemColorPreference";
  static constexpr char systemExtensionDisabled[] = "systemExtensionDisabled";
  static constexpr char systemExtensionMac15[] = "systemExtensionMac15";
  static constexpr char thermalStateDidChange[] = "thermalStateDidChange";
  static constexpr char trackMatomoEvent[] = "trackMatomoEvent";
  static constexpr char updatePushPermission[] = "updatePushPermission";
  static constexpr char userLoginInitiated[] = "userLoginInitiated";
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_UI_UI_MESSAGE_TYPE_H_
