#ifndef APP_SERVICE_REQUEST_ERROR_BEHAVIOR_H_
#define APP_SERVICE_REQUEST_ERROR_BEHAVIOR_H_

namespace brevanto {

// What the service asked the client to do about a failed request: the "errorBehaviorHints"
// of its error reply ("noFallback", "noRetry", "triggerLogout", "extraRetryDelay",
// "clearSavedCredentials"); all false when the reply had no hints.
struct ReqestErrorBehaviorFlags {
  bool noFallback = false;
  bool noRetry = false;
  bool triggerLogout = false;
  bool extraRetryDelay = false;
  bool clearSavedCredentials = false;
};

}  // namespace brevanto

#endif  // APP_SERVICE_REQUEST_ERROR_BEHAVIOR_H_
