// The actions with sub-commands: "adapter", "networksharing" and "safebrowsing".

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sdkcli/arguments.h"
#include "sdkcli/arguments_internal.h"
#include "sdkcli/calls.h"
#include "sdkcli/secrets.h"
#include "sdkcli/usage_lines.h"

namespace arguments {
namespace {

constexpr size_t kPeerIdLength = 36;
constexpr size_t kConnectCodeLength = 142;

// A whole word that strtoll takes in base 10; its value is not range-checked.
bool integerWord(const char* word, int64_t* value) {
  char* end = nullptr;
  const long long converted = std::strtoll(word, &end, 10);
  if (end == word || *end != '\0') return false;
  *value = converted;
  return true;
}

// "unlimited" (0) or an integer word.
bool limitWord(const char* word, int64_t* value) {
  if (std::strcmp(word, "unlimited") == 0) {
    *value = 0;
    return true;
  }
  return integerWord(word, value);
}

bool fitsPeerId(const char* word) { return std::strlen(word) <= kPeerIdLength; }

// ---------------------------------------------------------------------------------------------
// Adapters: w1 the sub-command, w2 the adapter (w3 for the data limits).

int adapterPriority(const Words& w) {
  static constexpr Named kPriorities[] = {{"always", BrevantoSDK_ConnectionPriority_Always},
                                          {"secondary", BrevantoSDK_ConnectionPriority_Secondary},
                                          {"backup", BrevantoSDK_ConnectionPriority_Backup},
                                          {"never", BrevantoSDK_ConnectionPriority_Never},
                                          {"automatic", BrevantoSDK_ConnectionPriority_Automatic}};
  if (w.n != 3) return missingParameters(usage::kAdapterPriority);
  int priority = 0;
  if (namedValue(kPriorities, w.w(3), &priority)) {
    return setAdapterPriority(w.w(2), static_cast<BrevantoSDK_ConnectionPriority>(priority));
  }
  return invalidParameters(usage::kAdapterPriority);
}

int adapterRateLimit(const Words& w) {
  int64_t download = 0;
  int64_t upload = 0;
  if (w.n == 3 && limitWord(w.w(3), &download)) {
    return setAdapterRateLimit(w.w(2), download, download);
  }
  if (w.n == 4 && limitWord(w.w(3), &download) && limitWord(w.w(4), &upload)) {
    return setAdapterRateLimit(w.w(2), download, upload);
  }
  return invalidParameters(usage::kAdapterRateLimit);
}

int adapterOverlimitRateLimit(const Words& w) {
  if (w.n <= 2) return missingParameters(usage::kAdapterOverlimit);
  int64_t bps = 0;
  if (w.n == 3 && integerWord(w.w(3), &bps)) return setAdapterOverlimitRatelimit(w.w(2), bps);
  return invalidParameters(usage::kAdapterOverlimit);
}

int adapterEncryption(const Words& w) {
  if (w.n <= 2) return missingParameters(usage::kAdapterEncryption);
  bool on = false;
  if (w.n == 3 && onOff(w.w(3), &on)) return setConnectionEncryption(w.w(2), on);
  return invalidParameters(usage::kAdapterEncryption);
}

int adapterDataLimit(const Words& w) {
  if (w.n <= 1) return missingParameters(usage::kAdapterDataLimit);
  int64_t bytes = 0;
  if (w.is(2, "monthly")) {
    if (w.n <= 4) return missingParameters(usage::kAdapterMonthly);
    int64_t day = 0;
    if (w.n == 5 && w.is(4, "unlimited")) return disableAdapterMonthlyDataLimit(w.w(3));
    if (w.n == 5 && integerWord(w.w(4), &bytes) && integerWord(w.w(5), &day)) {
      return setAdapterMonthlyDataLimit(w.w(3), bytes, day);
    }
    return invalidParameters(usage::kAdapterMonthly);
  }
  if (w.is(2, "daily")) {
    if (w.n <= 3) return missingParameters(usage::kAdapterDaily);
    if (w.n == 4 && w.is(4, "unlimited")) return disableAdapterDailyDataLimit(w.w(3));
    if (w.n == 4 && integerWord(w.w(4), &bytes)) return setAdapterDailyDataLimit(w.w(3), bytes);
    return invalidParameters(usage::kAdapterDaily);
  }
  if (w.is(2, "dailyboost")) {
    if (w.n <= 3) return missingParameters(usage::kAdapterDailyBoost);
    if (w.n == 4 && integerWord(w.w(4), &bytes)) {
      return addAdapterDailyDataLimitBoost(w.w(3), bytes);
    }
    return invalidParameters(usage::kAdapterDailyBoost);
  }
  return invalidParameters(usage::kAdapterDataLimit);
}

// A sub-command that takes the adapter alone.
int adapterOnly(const Words& w, int (*request)(const char*), const char* line) {
  if (w.n <= 1) return missingParameters(line);
  return w.n == 2 ? request(w.w(2)) : invalidParameters(line);
}

int adapterDirectionalMode(const Words& w) {
  if (w.n <= 3) return missingParameters(usage::kAdapterDirectional);
  BrevantoSDK_ConnectionDirectionalMode upload = BrevantoSDK_ConnectionDirectionalMode_On;
  BrevantoSDK_ConnectionDirectionalMode download = BrevantoSDK_ConnectionDirectionalMode_On;
  if (w.n == 4 && str_to_directional_mode(w.w(3), &upload) &&
      str_to_directional_mode(w.w(4), &download)) {
    return setAdapterDirectionalMode(w.w(2), upload, download);
  }
  return invalidParameters(usage::kAdapterDirectional);
}

// ---------------------------------------------------------------------------------------------
// Network sharing

int sharingPeer(const Words& w) {
  if (w.n <= 2) return missingParameters(usage::kSharingPeer);
  if (fitsPeerId(w.w(3))) {
    if (w.is(2, "allow")) return allowNetworkSharingPair(w.w(3), true);
    if (w.is(2, "reject")) return allowNetworkSharingPair(w.w(3), false);
    if (w.is(2, "request")) return requestNetworkSharingPair(w.w(3));
    if (w.is(2, "unpair")) return unpairNetworkSharingPeer(w.w(3));
  }
  return invalidParameters(usage::kSharingPeer);
}

int sharingSetPeer(const Words& w) {
  if (w.n <= 4) return missingParameters(usage::kSharingSetPeer);
  bool on = false;
  if (!fitsPeerId(w.w(4)) || !onOff(w.w(5), &on)) return invalidParameters(usage::kSharingSetPeer);
  if (w.is(3, "autoreconnect")) return setNetworksharingPeerAutoReconnect(w.w(4), on);
  if (w.is(3, "allowhost")) return setNetworksharingPeerAllowHost(w.w(4), on);
  if (w.is(3, "allowclient")) return setNetworksharingPeerAllowClient(w.w(4), on);
  return invalidParameters(usage::kSharingSetPeer);
}

int sharingSet(const Words& w) {
  if (w.n <= 1) return missingParameters(usage::kSharingSet);
  bool on = false;
  int value = 0;
  if (w.is(2, "client") || w.is(2, "host")) {
    if (w.n <= 2) return missingParameters(usage::kSharingSetRole);
    if (!onOff(w.w(3), &on)) return invalidParameters(usage::kSharingSetRole);
    return w.is(2, "client") ? setNetworkSharingClientEnabled(on)
                             : setNetworkSharingHostEnabled(on);
  }
  if (w.is(2, "displayname")) {
    return w.n >= 3 ? setNetworkSharingDisplayname(w.w(3))
                    : missingParameters(usage::kSharingSetName);
  }
  if (w.is(2, "hostTunnelRateLimit")) {
    if (w.n <= 2) return missingParameters(usage::kSharingSetRateLimit);
    uint64_t bps = 0;
    if (str_to_uint64(w.w(3), &bps)) return setNetworkSharingHostTunnelRateLimit(bps);
    return invalidParameters(usage::kSharingSetRateLimit);
  }
  if (w.is(2, "pairRequestBehavior")) {
    static constexpr Named kBehaviors[] = {
        {"ask", BrevantoSDK_NetworkSharingPairRequestBehavior_Ask},
        {"accept", BrevantoSDK_NetworkSharingPairRequestBehavior_Accept},
        {"reject", BrevantoSDK_NetworkSharingPairRequestBehavior_Reject}};
    if (w.n <= 2) return missingParameters(usage::kSharingSetPairRequest);
    if (namedValue(kBehaviors, w.w(3), &value)) {
      return setNetworkSharingPairRequestBehavior(
          static_cast<BrevantoSDK_NetworkSharingPairRequestBehavior>(value));
    }
    return invalidParameters(usage::kSharingSetPairRequest);
  }
  if (w.is(2, "peer")) return sharingSetPeer(w);
  if (w.is(2, "sameUserAutoPair") || w.is(2, "autoPairBehavior")) {
    static constexpr Named kSameUser[] = {
        {"on", BrevantoSDK_NetworkSharingAutoPairBehavior_AutoUserTeam},
        {"off", BrevantoSDK_NetworkSharingAutoPairBehavior_Manual}};
    static constexpr Named kBehaviors[] = {
        {"auto_user_team", BrevantoSDK_NetworkSharingAutoPairBehavior_AutoUserTeam},
        {"auto_user", BrevantoSDK_NetworkSharingAutoPairBehavior_AutoUser},
        {"manual", BrevantoSDK_NetworkSharingAutoPairBehavior_Manual}};
    if (w.n <= 2) return missingParameters(usage::kSharingSetAutoPair);
    const bool named = w.is(2, "sameUserAutoPair") ? namedValue(kSameUser, w.w(3), &value)
                                                   : namedValue(kBehaviors, w.w(3), &value);
    if (named) {
      return setAutoPairBehavior(static_cast<BrevantoSDK_NetworkSharingAutoPairBehavior>(value));
    }
    return invalidParameters(usage::kSharingSetAutoPair);
  }
  if (w.is(2, "alwaysOnDiscovery")) {
    if (w.n <= 2) return missingParameters(usage::kSharingSetDiscovery);
    if (onOff(w.w(3), &on)) return setAlwaysOnDiscovery(on);
    return invalidParameters(usage::kSharingSetDiscovery);
  }
  return invalidParameters(usage::kSharingSet);
}

// ---------------------------------------------------------------------------------------------
// Safe browsing

int safeBrowsingWithOneWord(const Words& w) {
  struct Request {
    const char* word;
    int (*request)();
  };
  static constexpr Request kRequests[] = {
      {"stats", getSafeBrowsingStats},
      {"settings", getSafeBrowsingSettings},
      {"stop", stopSafeBrowsing},
  };
  // Sub-commands that need a value answer with their own line.
  struct NeedsValue {
    const char* word;
    const char* line;
  };
  static constexpr NeedsValue kNeedValues[] = {
      {"autoreport", usage::kSafeBrowsingAutoReport},
      {"initialize", usage::kSafeBrowsingInitialize},
      {"config", usage::kSafeBrowsingConfig},
      {"enable", usage::kSafeBrowsingEnable},
      {"loglevel", usage::kSafeBrowsingLogLevel},
      {"token", usage::kSafeBrowsingToken},
      {"override", usage::kSafeBrowsingOverride},
      {"start", usage::kSafeBrowsingStart},
  };
  if (w.is(1, "errors")) return listenForSafeBrowsingErrors(0);
  if (w.is(1, "redirects")) return listenForSafeBrowsingBlocks(0);
  if (w.is(1, "homenetwork")) return reportSafeBrowsingHomeNetwork(0, 0, 0);
  if (w.is(1, "report")) return sendSafeBrowsingReport(0, 0, 0);
  for (const Request& r : kRequests) {
    if (w.is(1, r.word)) return r.request();
  }
  for (const NeedsValue& needs : kNeedValues) {
    if (w.is(1, needs.word)) return invalidParameters(needs.line);
  }
  return invalidParameters(usage::kSafeBrowsing);
}

int safeBrowsingAutoReport(const Words& w) {
  if (w.is(2, "off")) return setSafeBrowsingAutoReport(false, 0);
  if (w.is(2, "on")) {
    uint32_t interval = 0;
    if (w.n == 2) return setSafeBrowsingAutoReport(true, 0);
    if (str_to_uint32(w.w(3), &interval)) return setSafeBrowsingAutoReport(true, interval);
  }
  return invalidParameters(usage::kSafeBrowsingAutoReport);
}

// "errors" and "redirects" with their duration, −1 or more.
int safeBrowsingListener(const Words& w, int (*listen)(int)) {
  int32_t duration = 0;
  if (str_to_int32(w.w(2), &duration) && duration >= -1) return listen(duration);
  return invalidParameters(usage::kSafeBrowsingErrors);
}

int safeBrowsingWithTwoWords(const Words& w) {
  if (w.is(1, "initialize")) return initSafeBrowsing(w.w(2));
  if (w.is(1, "config")) return setSafeBrowsingConfig(w.w(2));
  if (w.is(1, "start")) return startSafeBrowsing(w.w(2));
  if (w.is(1, "enable")) {
    bool on = false;
    if (onOff(w.w(2), &on)) return setSafeBrowsingEnabled(on);
    return invalidParameters(usage::kSafeBrowsingEnable);
  }
  if (w.is(1, "errors")) return safeBrowsingListener(w, listenForSafeBrowsingErrors);
  if (w.is(1, "redirects")) return safeBrowsingListener(w, listenForSafeBrowsingBlocks);
  int value = 0;
  if (w.is(1, "loglevel")) {
    static constexpr Named kLevels[] = {{"debug", BrevantoSDK_SafeBrowsingLogLevel_Debug},
                                        {"info", BrevantoSDK_SafeBrowsingLogLevel_Info},
                                        {"error", BrevantoSDK_SafeBrowsingLogLevel_Error},
                                        {"trace", BrevantoSDK_SafeBrowsingLogLevel_Trace},
                                        {"warning", BrevantoSDK_SafeBrowsingLogLevel_Warning}};
    if (namedValue(kLevels, w.w(2), &value)) {
      return setSafeBrowsingLogLevel(static_cast<BrevantoSDK_SafeBrowsingLogLevel>(value));
    }
    return invalidParameters(usage::kSafeBrowsingLogLevel);
  }
  if (w.is(1, "override")) {
    static constexpr Named kOverrides[] = {
        {"none", BrevantoSDK_SafeBrowsingSafeNetworkOverride_None},
        {"unsafe", BrevantoSDK_SafeBrowsingSafeNetworkOverride_Unsafe},
        {"safe", BrevantoSDK_SafeBrowsingSafeNetworkOverride_Safe}};
    if (namedValue(kOverrides, w.w(2), &value)) {
      return setSafeBrowsingSafeNetworkOverride(
          static_cast<BrevantoSDK_SafeBrowsingSafeNetworkOverride>(value));
    }
    return invalidParameters(usage::kSafeBrowsingOverride);
  }
  return invalidParameters(usage::kSafeBrowsing);
}

// "homenetwork" and "report" with retries, delay and time-out.
int safeBrowsingReportWithParameters(const Words& w, int (*request)(uint32_t, uint64_t, uint64_t),
                                     const char* line) {
  uint32_t retries = 0;
  uint64_t delay = 0;
  uint64_t timeout = 0;
  if (str_to_uint32(w.w(2), &retries) && str_to_uint64(w.w(3), &delay) &&
      str_to_uint64(w.w(4), &timeout)) {
    return request(retries, delay, timeout);
  }
  return invalidParameters(line);
}

}  // namespace

int adapterAction(const Words& w) {
  if (w.n == 0) return missingParameters(usage::kAdapter);
  if (w.is(1, "priority")) return adapterPriority(w);
  if (w.is(1, "ratelimit")) return adapterRateLimit(w);
  if (w.is(1, "overlimitratelimit")) return adapterOverlimitRateLimit(w);
  if (w.is(1, "encryption")) return adapterEncryption(w);
  if (w.is(1, "datalimit")) return adapterDataLimit(w);
  if (w.is(1, "resetusage")) return adapterOnly(w, resetAdapterUsage, usage::kAdapterResetUsage);
  if (w.is(1, "remove")) return adapterOnly(w, removeAdapter, usage::kAdapterRemove);
  if (w.is(1, "directionalmode")) return adapterDirectionalMode(w);
  return invalidParameters(usage::kAdapter);
}

int networkSharingAction(const Words& w) {
  if (w.n == 0) return missingParameters(usage::kSharing);
  if (w.is(1, "settings")) return requestNetworkSharingSettings();
  if (w.is(1, "availableshares")) return requestNetworkSharingAvailableShares();
  if (w.is(1, "discovery")) return requestNetworkSharingDiscovery();
  if (w.is(1, "set")) return sharingSet(w);
  if (w.is(1, "peer")) return sharingPeer(w);
  if (w.is(1, "startdiscovery")) {
    return w.n == 1 ? startNetworkSharingDiscovery() : invalidParameters(usage::kSharing);
  }
  if (w.is(1, "connect")) {
    if (w.n <= 1) return missingParameters(usage::kSharingConnect);
    if (w.n == 2 && std::strlen(w.w(2)) <= kConnectCodeLength) {
      return connectNetworkSharingViaConnectCode(w.w(2));
    }
    return invalidParameters(usage::kSharingConnect);
  }
  if (w.is(1, "reconnect")) {
    if (w.n <= 1) return missingParameters(usage::kSharingReconnect);
    if (w.n == 2 && fitsPeerId(w.w(2))) return reconnectNetworkSharing(w.w(2));
    return invalidParameters(usage::kSharingReconnect);
  }
  return invalidParameters(usage::kSharing);
}

int safeBrowsingAction(const Words& w) {
  if (w.n == 0) return missingParameters(usage::kSafeBrowsing);
  if (w.is(1, "token") && w.n >= 2) {
    const SecretWord token(w.w(2));
    if (w.n == 2) return refreshSafeBrowsingToken(token.c_str());
    return invalidParameters(usage::kSafeBrowsing);
  }
  if (w.n == 1) return safeBrowsingWithOneWord(w);
  if (w.is(1, "autoreport") && (w.n == 2 || w.n == 3)) return safeBrowsingAutoReport(w);
  if (w.n == 2) return safeBrowsingWithTwoWords(w);
  if (w.n == 4 && w.is(1, "homenetwork")) {
    return safeBrowsingReportWithParameters(w, reportSafeBrowsingHomeNetwork,
                                            usage::kSafeBrowsingHomeNetwork);
  }
  if (w.n == 4 && w.is(1, "report")) {
    return safeBrowsingReportWithParameters(w, sendSafeBrowsingReport, usage::kSafeBrowsingReport);
  }
  return invalidParameters(usage::kSafeBrowsing);
}

}  // namespace arguments
