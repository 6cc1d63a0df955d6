#ifndef APP_PRIVACY_SUPER_SECURE_HELPER_H_
#define APP_PRIVACY_SUPER_SECURE_HELPER_H_

namespace brevanto {

// The kill-switch rule. It keeps no state of its own: every call looks at the user state,
// the "killswitch" privacy setting and the tunnel device, and attaches or closes the device
// through the engine's tunnel manager. Runs on the engine thread "main".
class SuperSecureHelper {
 public:
  // With the kill switch on, attaches the tunnel device in every state up to DISCONNECTING;
  // with it off, closes the device in LOGGED_OUT and LOGGED_IN unless the stealth proxy
  // needs it. Nothing without an engine or a tunnel manager.
  static void ApplyStatus();
};

}  // namespace brevanto

#endif  // APP_PRIVACY_SUPER_SECURE_HELPER_H_
