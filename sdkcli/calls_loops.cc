// The statistics and listener loops. The main thread registers callbacks and waits; the client
// library's reader thread runs the callbacks, one at a time, and they only print. Every
// registration is removed before the loop returns, and removing one waits for a callback that
// is running, so no callback outlives the loop's context on the main thread's stack.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "sdkcli/arguments.h"
#include "sdkcli/calls.h"
#include "sdkcli/jsonprinter.h"
#include "sdklibrary/csdkinterface.h"

namespace {

using std::chrono::milliseconds;

// How often a waiting loop looks at the clock.
constexpr milliseconds kLoopPass{1000};
constexpr milliseconds kHistoricPass{100};

// Milliseconds of a clock that never goes back; never 0.
int64_t monotonicMs() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<milliseconds>(now).count() + 1;
}

int64_t wallClockMs() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<milliseconds>(now).count();
}

// What the callbacks of one loop have seen, written by them on the reader thread and read by
// the loop: when the first record came, and how many were documents and error documents.
struct LoopOutcome {
  // The monotonic time of the first callback, or 0 before it.
  std::atomic<int64_t> firstDataTime{0};
  std::atomic<int> documents{0};
  std::atomic<int> errors{0};
  // Errors that said the engine could not be reached.
  std::atomic<int> unreachable{0};

  // A loop that only ever heard errors failed, with the status of a failed request.
  int status() const { return documents.load() == 0 && errors.load() > 0 ? 1 : 0; }
};

// What the statistics callbacks share with their loop. Written by the loop before the first
// registration; afterwards the callbacks only write `outcome`.
struct StatsCallbackContext {
  LoopOutcome outcome;
  int filterCount = 0;
  const char* const* filterIds = nullptr;
  // Connection statistics of an earlier wall-clock time (ms since 1970) are not shown.
  uint64_t minSampleTimeMs = 0;
};

// Counts one record; callbacks run one at a time, so a plain load and store are enough for the
// first time.
void count(LoopOutcome& outcome, const BrevantoSDK_BaseResult& record) {
  if (outcome.firstDataTime.load() == 0) outcome.firstDataTime.store(monotonicMs());
  if (!record.error) {
    ++outcome.documents;
    return;
  }
  ++outcome.errors;
  if (record.errorType == BrevantoSDK_ErrorType_NoConnection) ++outcome.unreachable;
}

// The common body of every callback: the record's document (or its error document) followed
// by one line end on the same stream; true keeps the registration.
template <typename R, typename Print>
bool report(LoopOutcome& outcome, const R& record, Print print) {
  count(outcome, record);
  FILE* stream = stdout;
  if (record.error) {
    printError(&record);
    stream = stderr;
  } else {
    print(record);
  }
  ufprintf(stream, "\n");
  std::fflush(stream);
  return true;
}

StatsCallbackContext& contextOf(void* context) {
  return *static_cast<StatsCallbackContext*>(context);
}

bool statsCbState(BrevantoSDK_StateResult record, void* context) {
  return report(contextOf(context).outcome, record,
                [](const BrevantoSDK_StateResult& r) { printStateResult(&r); });
}

bool statsCbAdapters(BrevantoSDK_AdaptersResult record, void* context) {
  StatsCallbackContext& c = contextOf(context);
  return report(c.outcome, record, [&c](const BrevantoSDK_AdaptersResult& r) {
    printAdaptersResult(&r, c.filterCount, c.filterIds);
  });
}

bool statsCbConnectionStats(BrevantoSDK_ConnectionStatsResult record, void* context) {
  StatsCallbackContext& c = contextOf(context);
  if (!record.error && record.time < c.minSampleTimeMs) {
    count(c.outcome, record);
    return true;
  }
  return report(c.outcome, record, [&c](const BrevantoSDK_ConnectionStatsResult& r) {
    printConnectionStatsResult(&r, c.filterCount, c.filterIds);
  });
}

bool statsCbSessionStats(BrevantoSDK_SessionStatsResult record, void* context) {
  return report(contextOf(context).outcome, record,
                [](const BrevantoSDK_SessionStatsResult& r) { printSessionStatsResult(&r); });
}

bool statsCbStreamingStats(BrevantoSDK_StreamingStatsResult record, void* context) {
  return report(contextOf(context).outcome, record,
                [](const BrevantoSDK_StreamingStatsResult& r) { printStreamingStatsResult(&r); });
}

bool statsNetworkSharePeerStatusChangeCb(BrevantoSDK_NetworkSharingConnectionResult record,
                                         void* context) {
  return report(contextOf(context).outcome, record,
                [](const BrevantoSDK_NetworkSharingConnectionResult& r) {
                  printNetworkSharingConnectionResult(&r);
                });
}

bool statsNetworkSharePeerPairRequestCb(BrevantoSDK_NetworkSharingPairResult record,
                                        void* context) {
  return report(
      contextOf(context).outcome, record,
      [](const BrevantoSDK_NetworkSharingPairResult& r) { printNetworkSharingPairResult(&r); });
}

bool statsNetworkShareNewPeerCb(BrevantoSDK_NetworkSharingPairResult record, void* context) {
  return report(
      contextOf(context).outcome, record,
      [](const BrevantoSDK_NetworkSharingPairResult& r) { printNetworkSharingPairResult(&r); });
}

bool safeBrowsingErrorCb(BrevantoSDK_SafeBrowsingErrorResult record, void* context) {
  return report(
      *static_cast<LoopOutcome*>(context), record,
      [](const BrevantoSDK_SafeBrowsingErrorResult& r) { printSafeBrowsingErrorResult(&r); });
}

bool safeBrowsingBlockCb(BrevantoSDK_SafeBrowsingBlockResult record, void* context) {
  return report(
      *static_cast<LoopOutcome*>(context), record,
      [](const BrevantoSDK_SafeBrowsingBlockResult& r) { printSafeBrowsingBlockResult(&r); });
}

// Waits in passes until `duration` seconds (above 0) have passed since the first callback, or
// since `startMs` while there has been none (0: only the first callback starts the count). A
// wait without end also ends once `requests` registrations (above 0) have each been told that
// the engine cannot be reached, after the link's connection attempts, and none heard a document.
void waitForDuration(const LoopOutcome& outcome, int duration, int64_t startMs, int requests) {
  for (;;) {
    int64_t from = outcome.firstDataTime.load();
    if (from == 0) from = startMs;
    if (duration > 0 && from != 0 && monotonicMs() - from >= int64_t{duration} * 1000) return;
    if (duration <= 0 && requests > 0 && outcome.documents.load() == 0 &&
        outcome.unreachable.load() >= requests) {
      return;
    }
    std::this_thread::sleep_for(kLoopPass);
  }
}

template <typename R>
int listenForSafeBrowsing(int duration, R (*listen)(BrevantoSDK*, BrevantoSDK_Callback<R>, void*),
                          BrevantoSDK_Callback<R> callback) {
  withTitle = true;
  LoopOutcome outcome;
  const int64_t start = monotonicMs();
  const R registration = listen(sdk, callback, &outcome);
  if (registration.error) {
    printError(&registration);
    return 1;
  }
  waitForDuration(outcome, duration, start, 0);
  BrevantoSDK_UnregisterCallback(sdk, registration.callbackId);
  return outcome.status();
}

}  // namespace

int requestStats(int duration, uint8_t periodCount, const uint32_t* periods, bool networkSharing,
                 int filterCount, const char* const* filterIds) {
  withTitle = true;
  BrevantoSDK_EnableStatUpdates(sdk, true, periodCount, periods);
  StatsCallbackContext context;
  context.filterCount = filterCount;
  context.filterIds = filterIds;

  uint64_t registrations[8];
  int count = 0;
  registrations[count++] = BrevantoSDK_GetState(sdk, statsCbState, &context).callbackId;
  registrations[count++] = BrevantoSDK_GetAdapters(sdk, statsCbAdapters, &context).callbackId;
  registrations[count++] =
      BrevantoSDK_GetConnectionStats(sdk, statsCbConnectionStats, &context).callbackId;
  registrations[count++] =
      BrevantoSDK_GetSessionStats(sdk, statsCbSessionStats, &context).callbackId;
  registrations[count++] =
      BrevantoSDK_GetStreamingStats(sdk, statsCbStreamingStats, &context).callbackId;
  // The requests above hear from the engine or fail; the listeners below never time out.
  const int requests = count;
  if (networkSharing) {
    registrations[count++] = BrevantoSDK_ListenForNetworkSharePeerStatusChange(
                                 sdk, statsNetworkSharePeerStatusChangeCb, &context)
                                 .callbackId;
    registrations[count++] = BrevantoSDK_ListenForNetworkSharePairRequest(
                                 sdk, statsNetworkSharePeerPairRequestCb, &context)
                                 .callbackId;
    registrations[count++] =
        BrevantoSDK_ListenForNetworkShareNewPeerAvailable(sdk, statsNetworkShareNewPeerCb, &context)
            .callbackId;
  }

  waitForDuration(context.outcome, duration, 0, requests);

  BrevantoSDK_EnableStatUpdates(sdk, false, 0, nullptr);
  for (int i = 0; i < count; ++i) BrevantoSDK_UnregisterCallback(sdk, registrations[i]);
  return context.outcome.status();
}

int requestHistoricTunnelStats(int maxAgeSeconds, int filterCount, const char* const* filterIds) {
  withTitle = true;
  StatsCallbackContext context;
  context.filterCount = filterCount;
  context.filterIds = filterIds;
  if (maxAgeSeconds > 0) {
    const int64_t since = wallClockMs() - int64_t{maxAgeSeconds} * 1000;
    context.minSampleTimeMs = since > 0 ? static_cast<uint64_t>(since) : 0;
  }
  const BrevantoSDK_ConnectionStatsResult registration =
      BrevantoSDK_GetHistoricConnectionStats(sdk, statsCbConnectionStats, &context);
  if (registration.error) {  // no callback follows
    printError(&registration);
    return 1;
  }
  while (context.outcome.firstDataTime.load() == 0) std::this_thread::sleep_for(kHistoricPass);
  // The engine's answer carries every snapshot, and the library hands them all to the callback
  // within one delivery; unregistering waits for that delivery to end, so each snapshot has
  // been printed when this returns.
  BrevantoSDK_UnregisterCallback(sdk, registration.callbackId);
  return context.outcome.status();
}

int requestSessionStats(uint8_t periodCount, const uint32_t* periods) {
  BrevantoSDK_EnableStatUpdates(sdk, true, periodCount, periods);
  const BrevantoSDK_SessionStatsResult record = BrevantoSDK_GetSessionStats(sdk, nullptr, nullptr);
  BrevantoSDK_EnableStatUpdates(sdk, false, 0, nullptr);
  if (record.error) {
    printError(&record);
    return 1;
  }
  printSessionStatsResult(&record);
  return 0;
}

int listenForSafeBrowsingErrors(int duration) {
  return listenForSafeBrowsing<BrevantoSDK_SafeBrowsingErrorResult>(
      duration, BrevantoSDK_ListenForSafeBrowsingError, safeBrowsingErrorCb);
}

int listenForSafeBrowsingBlocks(int duration) {
  return listenForSafeBrowsing<BrevantoSDK_SafeBrowsingBlockResult>(
      duration, BrevantoSDK_ListenForSafeBrowsingBlock, safeBrowsingBlockCb);
}
