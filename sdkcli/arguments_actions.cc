// The action routing: one command line becomes one request. Every wrong form is answered on
// standard error before anything is sent.

#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "sdkcli/arguments.h"
#include "sdkcli/arguments_internal.h"
#include "sdkcli/calls.h"
#include "sdkcli/jsonprinter.h"
#include "sdkcli/secrets.h"
#include "sdkcli/usage_lines.h"

int invalidParameters(const char* line) {
  std::fprintf(stderr, "Invalid parameters: %s %s\n", binName, line);
  std::fflush(stderr);
  return 2;
}

int missingParameters(const char* line) {
  std::fprintf(stderr, "Missing parameters: %s %s\n", binName, line);
  std::fflush(stderr);
  return 3;
}

int tooManyWords(const char* format, int capacity) {
  char line[100];
  std::snprintf(line, sizeof(line), format, capacity);
  return invalidParameters(line);
}

namespace arguments {

bool onOff(const char* word, bool* on) {
  if (std::strcmp(word, "on") == 0) {
    *on = true;
  } else if (std::strcmp(word, "off") == 0) {
    *on = false;
  } else {
    return false;
  }
  return true;
}

int unknownAction() {
  showUsage(1);
  return 4;
}

namespace {

constexpr size_t kPasswordSize = 129;
constexpr size_t kTokenSize = 512;

// A secret read at the prompt, wiped when it goes.
template <size_t N>
struct PromptedSecret {
  char text[N] = {};
  ~PromptedSecret() { explicit_bzero(text, sizeof(text)); }
};

// ---------------------------------------------------------------------------------------------
// Session and account

int noWordsAction(const Words& w, int (*request)(), const char* line) {
  return w.n == 0 ? request() : invalidParameters(line);
}

int stateAction(const Words& w) { return noWordsAction(w, requestState, usage::kState); }
int versionAction(const Words& w) { return noWordsAction(w, requestVersion, usage::kVersion); }
int logoutAction(const Words& w) { return noWordsAction(w, requestLogout, usage::kLogout); }
int activationCodeAction(const Words& w) {
  return noWordsAction(w, requestActivationCode, usage::kActivationCode);
}

// A token from w(2) or, when the command line has none, from the prompt; `line` answers a
// prompt that reads nothing and too many words.
int withToken(const Words& w, int (*request)(const char*), const char* line) {
  if (w.n == 1) {
    PromptedSecret<kTokenSize> token;
    if (!readPrivate("Enter oauth token", token.text, sizeof(token.text))) {
      return missingParameters(line);
    }
    return request(token.text);
  }
  const SecretWord token(w.w(2));
  if (w.n == 2) return request(token.c_str());
  return invalidParameters(line);
}

int loginAction(const Words& w) {
  if (w.n == 0) return requestActivationCode();
  if (w.is(1, "oauth")) return withToken(w, loginOAuth, usage::kLoginOAuth);
  if (w.n == 1) {
    PromptedSecret<kPasswordSize> password;
    if (!readPrivate("Enter password", password.text, sizeof(password.text))) {
      return missingParameters(usage::kLogin);
    }
    return requestLogin(w.w(1), password.text);
  }
  const SecretWord password(w.w(2));
  if (w.n == 2) return requestLogin(w.w(1), password.c_str());
  return invalidParameters(usage::kLogin);
}

int refreshAction(const Words& w) {
  if (w.n == 0) return missingParameters(usage::kRefreshOAuth);
  if (w.is(1, "oauth")) return withToken(w, refreshOAuth, usage::kRefreshOAuth);
  if (w.is(1, "servers")) {
    return w.n == 1 ? updateDirectory() : invalidParameters(usage::kRefreshServers);
  }
  return invalidParameters(usage::kRefreshOAuth);
}

// ---------------------------------------------------------------------------------------------
// Connection

bool isCountry(const char* word) { return isPublic(word) || isPrivate(word); }

bool isServerNumber(const char* word, int32_t* number) {
  return str_to_int32(word, number) && *number > 0;
}

// The request functions of one way to name a server.
struct ServerRequests {
  int (*country)(const char*);
  int (*city)(const char*, const char*);
  int (*server)(const char*, const char*, int);
  int (*exact)(const char*, const char*, int);
};

// A tag or a country with its city and number; -1 when the words name no server.
int serverAction(const Words& w, const ServerRequests& requests) {
  if (w.n == 1 && isTag(w.w(1))) {
    const bool exact = w.w(1)[0] == '#';
    char country[10] = {};
    char city[20] = {};
    int number = 0;
    if (!tagIsValid(w.w(1) + (exact ? 1 : 0), country, city, &number)) return -1;
    return exact ? requests.exact(country, city, number) : requests.server(country, city, number);
  }
  if (w.n >= 1 && isCountry(w.w(1))) {
    if (w.n == 1) return requests.country(w.w(1));
    if (w.n == 2 && isAlphasOrUnderscore(w.w(2))) return requests.city(w.w(1), w.w(2));
    int32_t number = 0;
    if (w.n == 3 && isAlphasOrUnderscore(w.w(2)) && isServerNumber(w.w(3), &number)) {
      return requests.server(w.w(1), w.w(2), number);
    }
  }
  return -1;
}

int connectAction(const Words& w) {
  static constexpr Named kMethods[] = {
      {"public", BrevantoSDK_AutoConnectMethod_Public},
      {"private", BrevantoSDK_AutoConnectMethod_Private},
      {"closest", BrevantoSDK_AutoConnectMethod_Closest},
      {"p2p", BrevantoSDK_AutoConnectMethod_P2p},
      {"last", BrevantoSDK_AutoConnectMethod_Last},
  };
  if (w.n == 0) return requestConnectAuto(BrevantoSDK_AutoConnectMethod_Auto);
  int method = 0;
  if (w.n == 1 && namedValue(kMethods, w.w(1), &method)) {
    return requestConnectAuto(static_cast<BrevantoSDK_AutoConnectMethod>(method));
  }
  if (w.is(1, "proxy") && w.n == 1) return requestConnectProxy();
  if (w.is(1, "ignorelast") && w.n == 1) return requestConnectIgnoreLast();
  const int status = serverAction(w, {requestConnectCountry, requestConnectCity,
                                      requestConnectServer, requestConnectServerExact});
  return status >= 0 ? status : invalidParameters(usage::kConnect);
}

int connectMethodAction(const Words& w) {
  static constexpr Named kMethods[] = {
      {"public", BrevantoSDK_AutoConnectMethod_Public},
      {"private", BrevantoSDK_AutoConnectMethod_Private},
      {"closest", BrevantoSDK_AutoConnectMethod_Closest},
      {"p2p", BrevantoSDK_AutoConnectMethod_P2p},
      {"proxy", BrevantoSDK_AutoConnectMethod_Proxy},
  };
  if (w.n == 0) return missingParameters(usage::kConnectMethod);
  int method = 0;
  if (w.n == 1 && namedValue(kMethods, w.w(1), &method)) {
    return setConnectMethodAuto(static_cast<BrevantoSDK_AutoConnectMethod>(method));
  }
  const int status = serverAction(w, {setConnectMethodCountry, setConnectMethodCity,
                                      setConnectMethodServer, setConnectMethodServerExact});
  return status >= 0 ? status : invalidParameters(usage::kConnectMethod);
}

int disconnectAction(const Words& w) {
  if (w.n == 0) return requestDisconnect("cli_disconnect");
  if (w.n == 1) return requestDisconnect(w.w(1));
  return invalidParameters(usage::kDisconnect);
}

int directoryAction(const Words& w) {
  if (w.n == 1) return setDirectory(w.w(1));
  if (w.n == 0) return resetDirectory();
  return invalidParameters(usage::kDirectory);
}

int gatewayAction(const Words& w) {
  if (w.n == 1) return setGateway(w.w(1));
  if (w.n == 0) return resetGateway();
  return invalidParameters(usage::kGateway);
}

// ---------------------------------------------------------------------------------------------
// Switches and values

// "<action> <on|off>" and nothing else.
int switchAction(const Words& w, int (*request)(bool), const char* line) {
  bool on = false;
  if (w.n == 1 && onOff(w.w(1), &on)) return request(on);
  return w.n == 0 ? missingParameters(line) : invalidParameters(line);
}

int headerCompressionAction(const Words& w) {
  return switchAction(w, setHeaderCompression, usage::kHeaderCompression);
}
int encryptionAction(const Words& w) { return switchAction(w, setEncryption, usage::kEncryption); }
int jumboAction(const Words& w) { return switchAction(w, setJumboMtu, usage::kJumbo); }
int packetAggregationAction(const Words& w) {
  return switchAction(w, setPacketAggregation, usage::kPacketAggregation);
}
int startupConnectAction(const Words& w) {
  return switchAction(w, setStartupConnect, usage::kStartupConnect);
}
int esniAction(const Words& w) { return switchAction(w, setEsniEnabled, usage::kEsni); }

int localProxyAction(const Words& w) {
  if (w.n == 0) return missingParameters(usage::kLocalProxy);
  bool on = false;
  if (onOff(w.w(1), &on)) return setLocalProxyEnabled(on);
  return invalidParameters(usage::kLocalProxy);
}

int routeAction(const Words& w) {
  if (w.n == 0) return missingParameters(usage::kRoute);
  if (!w.is(1, "default")) return invalidParameters(usage::kRoute);
  if (w.n == 1) return missingParameters(usage::kRoute);
  bool on = false;
  if (onOff(w.w(2), &on)) return enableDefaultRoute(on);
  return invalidParameters(usage::kRoute);
}

// "<action> <word>" for a word of `names`.
template <typename Value, size_t N>
int valueAction(const Words& w, const Named (&names)[N], int (*request)(Value), const char* line) {
  int value = 0;
  if (w.n == 1 && namedValue(names, w.w(1), &value)) return request(static_cast<Value>(value));
  return w.n == 0 ? missingParameters(line) : invalidParameters(line);
}

int modeAction(const Words& w) {
  static constexpr Named kModes[] = {{"redundant", BrevantoSDK_BondingMode_Redundant},
                                     {"speed", BrevantoSDK_BondingMode_Speed},
                                     {"streaming", BrevantoSDK_BondingMode_Streaming}};
  return valueAction(w, kModes, setMode, usage::kMode);
}

int transportAction(const Words& w) {
  static constexpr Named kModes[] = {{"auto", BrevantoSDK_TransportMode_Auto},
                                     {"tcp", BrevantoSDK_TransportMode_Tcp},
                                     {"udp", BrevantoSDK_TransportMode_Udp},
                                     {"https", BrevantoSDK_TransportMode_Https},
                                     {"tcp-multi", BrevantoSDK_TransportMode_TcpMulti}};
  return valueAction(w, kModes, setTransportMode, usage::kTransport);
}

int tcpCcaAction(const Words& w) {
  static constexpr Named kAlgorithms[] = {
      {"auto", BrevantoSDK_TcpCca_Auto},        {"bbr", BrevantoSDK_TcpCca_Bbr},
      {"system", BrevantoSDK_TcpCca_System},    {"bbr1", BrevantoSDK_TcpCca_Bbr1},
      {"bbr2", BrevantoSDK_TcpCca_Bbr2},        {"bbr3", BrevantoSDK_TcpCca_Bbr3},
      {"cubic", BrevantoSDK_TcpCca_Cubic},      {"htcp", BrevantoSDK_TcpCca_Htcp},
      {"hybla", BrevantoSDK_TcpCca_Hybla},      {"illinois", BrevantoSDK_TcpCca_Illinois},
      {"reno", BrevantoSDK_TcpCca_Reno},        {"vegas", BrevantoSDK_TcpCca_Vegas},
      {"westwood", BrevantoSDK_TcpCca_Westwood}};
  return valueAction(w, kAlgorithms, setTcpCca, usage::kTcpCca);
}

int maxRedundantAction(const Words& w) {
  if (w.n >= 2) return unknownAction();
  if (w.n == 0) return missingParameters(usage::kMaxRedundant);
  uint32_t connections = 0;
  if (str_to_uint32(w.w(1), &connections)) return setMaxRedundantSends(connections);
  return invalidParameters(usage::kMaxRedundant);
}

int speedValueAction(const Words& w, int (*request)(double), const char* line) {
  if (w.n == 0) return missingParameters(line);
  double mbps = 0;
  if (w.n == 1 && str_to_double(w.w(1), &mbps)) return request(mbps);
  return invalidParameters(line);
}

int overflowAction(const Words& w) {
  return speedValueAction(w, setOverflowThreshold, usage::kOverflow);
}
int priorityOverflowAction(const Words& w) {
  return speedValueAction(w, setPriorityOverflowThreshold, usage::kPriorityOverflow);
}

// One whole number; no words at all is as invalid as a wrong one.
int countValueAction(const Words& w, int (*request)(uint32_t), const char* line) {
  uint32_t value = 0;
  if (w.n == 1 && str_to_uint32(w.w(1), &value)) return request(value);
  return invalidParameters(line);
}

int connectRetryAction(const Words& w) {
  return countValueAction(w, setMaximumConnectRetry, usage::kConnectRetry);
}
int transportRetryAction(const Words& w) {
  return countValueAction(w, setMaximumTransportRetry, usage::kTransportRetry);
}
int transportRotationAction(const Words& w) {
  return countValueAction(w, setTransportRotationMinutes, usage::kTransportRotation);
}

int targetConnectionsAction(const Words& w) {
  if (w.n <= 1) return missingParameters(usage::kTargetConnections);
  int32_t upload = 0;
  int32_t download = 0;
  if (w.n == 2 && str_to_int32(w.w(1), &upload) && str_to_int32(w.w(2), &download)) {
    return setTargetNumberOfConnections(upload, download);
  }
  return invalidParameters(usage::kTargetConnections);
}

int privacyAction(const Words& w) {
  if (w.n == 0) return missingParameters(usage::kPrivacy);
  bool on = false;
  if (w.is(1, "requestToDisableDoH")) {
    if (w.n == 2 && onOff(w.w(2), &on)) return setRequestToDisableDoH(on);
    return missingParameters(usage::kPrivacyDoH);
  }
  struct Switch {
    const char* word;
    int (*request)(bool);
    const char* line;
  };
  static constexpr Switch kSwitches[] = {
      {"advancedIspStats", setAdvancedIspStats, usage::kPrivacyIspStats},
      {"appAnalytics", setAppAnalytics, usage::kPrivacyAnalytics}};
  for (const Switch& s : kSwitches) {
    if (!w.is(1, s.word)) continue;
    if (w.n == 1) return missingParameters(s.line);
    if (w.n == 2 && onOff(w.w(2), &on)) return s.request(on);
    return invalidParameters(s.line);
  }
  return invalidParameters(usage::kPrivacy);
}

// ---------------------------------------------------------------------------------------------
// Show and statistics

int showAction(const Words& w) {
  struct Shown {
    const char* word;
    int (*request)();
  };
  static constexpr Shown kShown[] = {
      {"countries", requestServers},
      {"cities", requestServers},
      {"servers", requestServers},
      {"settings", requestConnectionSettings},
      {"privacy", requestPrivacySettings},
      {"adapters", requestAdapters},
      {"currentserver", requestCurrentServer},
      {"user", requestUserData},
      {"directory", requestDirectory},
      {"connectmethod", requestServerSettings},
      {"localproxy", requestLocalProxySettings},
      {"firewall", requestFirewallSettings},
      {"streamingbypass", requestStreamingBypass},
      {"disconnect", requestLastDisconnectEvent},
      {"streaming", requestStreamingSettings},
      {"speedtest", requestSpeedTestResults},
      {"logsettings", requestLogSettings},
      {"dscp", requestDscpSettings},
      {"fixeddelay", requestTrafficRules},
      {"trafficrules", requestTrafficRules},
      {"pep", requestTrafficRules},
      {"systemdata", requestSystemData},
  };
  if (w.n == 0) return missingParameters(usage::kShow);
  if (w.n == 1) {
    for (const Shown& shown : kShown) {
      if (w.is(1, shown.word)) return shown.request();
    }
  }
  return invalidParameters(usage::kShow);
}

// A word that names a statistics period: one of the period names or a whole number.
bool isPeriodWord(const char* word) {
  static constexpr const char* kNames[] = {"current", "day", "week", "month", "total"};
  for (const char* name : kNames) {
    if (std::strcmp(word, name) == 0) return true;
  }
  uint32_t hours = 0;
  return str_to_uint32(word, &hours);
}

int statsAction(const Words& w) {
  uint32_t periods[5] = {};
  uint8_t periodCount = 0;
  if (w.n == 0) return requestStats(-1, 0, nullptr, false, 0, nullptr);
  if (w.is(1, "streaming")) {
    return w.n == 1 ? requestStreamingStats() : invalidParameters(usage::kStats);
  }
  if (w.is(1, "session")) {
    process_session_periods(w.words, w.n + 1, 2, periods, &periodCount);
    return requestSessionStats(periodCount, periods);
  }
  if (w.is(1, "historic")) {
    int32_t maxAge = 0;
    int first = 2;
    if (w.n >= 2 && str_to_int32(w.w(2), &maxAge)) first = 3;
    return requestHistoricTunnelStats(maxAge, w.n + 1 - first, w.from(first));
  }
  // The live statistics: [duration] then periods, "networksharing" and adapter identifiers in
  // any order.
  int32_t duration = -1;
  int scan = 1;
  if (str_to_int32(w.w(1), &duration)) {
    scan = 2;
  } else {
    duration = -1;
  }
  process_session_periods(w.words, w.n + 1, scan, periods, &periodCount);
  bool networkSharing = false;
  std::vector<const char*> adapters;
  for (int i = scan; i <= w.n; ++i) {
    if (std::strcmp(w.w(i), "networksharing") == 0) {
      networkSharing = true;
    } else if (!isPeriodWord(w.w(i))) {
      adapters.push_back(w.w(i));
    }
  }
  return requestStats(duration, periodCount, periods, networkSharing,
                      static_cast<int>(adapters.size()), adapters.data());
}

// ---------------------------------------------------------------------------------------------
// Engine and diagnostics

int daemonAction(const Words& w) {
  if (w.n == 1 && w.is(1, "exit")) return requestExit();
  return w.n == 0 ? missingParameters(usage::kDaemon) : invalidParameters(usage::kDaemon);
}

int speedTestAction(const Words& w) { return startSpeedtest(w.n == 1 ? w.w(1) : nullptr); }
int streamTestAction(const Words& w) { return startStreamtest(w.n == 1 ? w.w(1) : nullptr); }

int captivePortalAction(const Words& w) {
  if (w.n == 0) return missingParameters(usage::kCaptivePortal);
  if (w.is(1, "check")) {
    return w.n == 1 ? requestCaptivePortalCheck() : invalidParameters(usage::kCaptivePortalCheck);
  }
  if (!w.is(1, "login")) return invalidParameters(usage::kCaptivePortal);
  if (w.n == 1) return missingParameters(usage::kCaptivePortalLogin);
  if (w.is(2, "off")) {
    return w.n == 2 ? setCaptivePortalLoginOff() : invalidParameters(usage::kCaptivePortalLogin);
  }
  if (w.is(2, "on")) {
    if (w.n == 3) return setCaptivePortalLoginOn(w.w(3));
    return w.n == 2 ? missingParameters(usage::kCaptivePortalLogin)
                    : invalidParameters(usage::kCaptivePortalLogin);
  }
  return invalidParameters(usage::kCaptivePortalLogin);
}

int logAction(const Words& w) {
  if (w.n == 0) return missingParameters(usage::kLog);
  if (w.is(1, "report")) {
    return w.n == 4 ? logReport(w.w(2), w.w(3), w.w(4)) : invalidParameters(usage::kLogReport);
  }
  if (w.is(1, "erase")) return logErase();
  if (!w.is(1, "daemon")) return invalidParameters(usage::kLog);
  static constexpr Named kLevels[] = {{"verbose", BrevantoSDK_LogLevel_Verbose},
                                      {"info", BrevantoSDK_LogLevel_Info},
                                      {"warn", BrevantoSDK_LogLevel_Warn},
                                      {"error", BrevantoSDK_LogLevel_Error}};
  BrevantoSDK_DaemonLogSettings settings{};
  int level = 0;
  if (w.n == 5 && namedValue(kLevels, w.w(5), &level) && str_to_int32(w.w(2), &settings.fileSize) &&
      str_to_int32(w.w(3), &settings.filesPerDaemon) &&
      str_to_int32(w.w(4), &settings.totalFiles)) {
    settings.logLevel = static_cast<BrevantoSDK_LogLevel>(level);
    return logDaemon(settings);
  }
  return invalidParameters(usage::kLogDaemon);
}

int helpAction(const Words&) {
  showUsage(0);
  return 0;
}

struct Route {
  const char* word;
  int (*action)(const Words&);
};

// Compared in this order; the first equal word wins.
constexpr Route kRoutes[] = {
    {"help", helpAction},
    {"state", stateAction},
    {"headercompression", headerCompressionAction},
    {"connect", connectAction},
    {"connectmethod", connectMethodAction},
    {"disconnect", disconnectAction},
    {"encryption", encryptionAction},
    {"jumbo", jumboAction},
    {"activationcode", activationCodeAction},
    {"login", loginAction},
    {"refresh", refreshAction},
    {"directory", directoryAction},
    {"gateway", gatewayAction},
    {"esni", esniAction},
    {"logout", logoutAction},
    {"maxredundant", maxRedundantAction},
    {"mode", modeAction},
    {"overflow", overflowAction},
    {"priorityoverflow", priorityOverflowAction},
    {"packetaggr", packetAggregationAction},
    {"ports", forwardPortsAction},
    {"subnets", subnetsAction},
    {"show", showAction},
    {"safebrowsing", safeBrowsingAction},
    {"startupconnect", startupConnectAction},
    {"stats", statsAction},
    {"adapter", adapterAction},
    {"transport", transportAction},
    {"tcp-cca", tcpCcaAction},
    {"privacy", privacyAction},
    {"version", versionAction},
    {"daemon", daemonAction},
    {"dns", dnsAction},
    {"captiveportal", captivePortalAction},
    {"localproxy", localProxyAction},
    {"firewall", firewallAction},
    {"route", routeAction},
    {"streamingbypass", streamingBypassAction},
    {"streaming", streamingAction},
    {"speedtest", speedTestAction},
    {"streamtest", streamTestAction},
    {"connectretry", connectRetryAction},
    {"transportretry", transportRetryAction},
    {"transportrotation", transportRotationAction},
    {"networksharing", networkSharingAction},
    {"log", logAction},
    {"targetconnections", targetConnectionsAction},
    {"dscp", dscpAction},
    {"fixeddelay", fixedDelayAction},
    {"residentialproxy", residentialProxyAction},
};

}  // namespace
}  // namespace arguments

int processArgs(int argc, char** argv) {
  if (argc < 2) {
    showUsage(0);
    return 0;
  }
  // Leading output flags; any other word that begins with "-" is dropped.
  while (argv[1][0] == '-') {
    if (std::strcmp(argv[1], "-s") == 0) {
      singleLineMode = true;
    } else if (std::strcmp(argv[1], "-t") == 0) {
      withTitle = true;
    }
    ++argv;
    --argc;
    if (argc < 2) {
      showUsage(0);
      return 0;
    }
  }
  const arguments::Words words{argc - 2, argv + 1};
  for (const arguments::Route& route : arguments::kRoutes) {
    if (std::strcmp(argv[1], route.word) == 0) return route.action(words);
  }
  return arguments::unknownAction();
}
