// The request functions that make one call each.

#include "sdkcli/calls.h"

#include <type_traits>

#include "sdkcli/arguments.h"
#include "sdkcli/jsonprinter.h"
#include "sdkcli/secrets.h"
#include "sdklibrary/csdkinterface.h"
#include "sdklibrary/types_json.h"

namespace {

// A connect error that still counts as a finished report.
constexpr int32_t kReportConnectErrorCodes[] = {0, 17};

template <typename R>
void releaseOwned(R&) {}
// The rules text belongs to the receiver of the record.
void releaseOwned(BrevantoSDK_TrafficRulesResult& record) {
  BrevantoSDK_Free(record.trafficRules);
  record.trafficRules = nullptr;
}

// Makes the call, prints its record and gives the exit status.
template <typename R, typename Call>
int request(RequestKind kind, Call call, void (*print)(const R*)) {
  const bool secret = kind == RequestKind::kSecret || kind == RequestKind::kSecretConnectErrorFails;
  if (secret && refuseSecretDestination()) return 1;
  R record = call();
  if (record.error) {
    printError(&record);
    return 1;
  }
  if constexpr (std::is_same_v<R, BrevantoSDK_SafeBrowsingResult>) {
    const bool fails =
        kind == RequestKind::kConnectErrorFails || kind == RequestKind::kSecretConnectErrorFails;
    if ((fails || kind == RequestKind::kConnectErrorByCode) && record.hasConnectError) {
      printSafeBrowsingConnectError(&record);
      if (fails) return 1;
      for (const int32_t code : kReportConnectErrorCodes) {
        if (record.connectErrorCode == code) return 0;
      }
      return 1;
    }
  }
  print(&record);
  releaseOwned(record);
  return 0;
}

// Engine link errors that mean no request can leave: the engine was not reached.
bool engineUnreachable(const BrevantoSDK_BaseResult& record) {
  return record.error && record.errorType != BrevantoSDK_ErrorType_Timeout;
}

// Requests that await no answer first make sure that the engine is there to take them.
template <typename Send>
int sendWhenReachable(Send send) {
  const BrevantoSDK_StateResult state = BrevantoSDK_GetState(sdk, nullptr, nullptr);
  if (engineUnreachable(state)) {
    printError(&state);
    return 1;
  }
  const BrevantoSDK_BaseResult sent = send();
  if (sent.error) {
    printError(&sent);
    return 1;
  }
  return 0;
}

}  // namespace

#define SDKCLI_ARGUMENTS(...) __VA_ARGS__
#define SDKCLI_DEFINE_CALL(name, params, call, args, print, kind)                             \
  int name params {                                                                           \
    return request(                                                                           \
        RequestKind::kind, [&] { return call(sdk, SDKCLI_ARGUMENTS args nullptr, nullptr); }, \
        print);                                                                               \
  }
SDKCLI_ALL_CALLS(SDKCLI_DEFINE_CALL)
#undef SDKCLI_DEFINE_CALL
#undef SDKCLI_ARGUMENTS

void printEveryAdapter(const BrevantoSDK_AdaptersResult* result) {
  printAdaptersResult(result, 0, nullptr);
}

int requestDisconnect(const char* reason) {
  if (reason != nullptr && reason[0] != '\0') {
    return request(
        RequestKind::kPlain,
        [&] { return BrevantoSDK_DisconnectWithReason(sdk, reason, nullptr, nullptr); },
        printStateResult);
  }
  return request(
      RequestKind::kPlain, [&] { return BrevantoSDK_Disconnect(sdk, nullptr, nullptr); },
      printStateResult);
}

int logErase() {
  return sendWhenReachable([] { return BrevantoSDK_EraseAllLogFiles(sdk); });
}

int requestExit() {
  return sendWhenReachable([] { return BrevantoSDK_DaemonExit(sdk); });
}
