#include "sdkcli/arguments.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

BrevantoSDK* sdk = nullptr;
char binName[512] = "";
const char* BUILD_VERSION = "17.2.1";
const char* BUILD_NUMBER = "4121";

namespace {

// The lines of the usage text after its header, in the order printed.
constexpr const char* kActionLines[] = {
    "   activationcode\n",
    "   adapter datalimit daily <adapter id> <data usage in bytes|unlimited>\n",
    "   adapter datalimit dailyboost <adapter id> <additional bytes>\n",
    "   adapter datalimit monthly <adapter id> <data usage in bytes|unlimited> <day of the "
        "month to reset on|0 for last 30 days>\n",
    "   adapter directionalmode <adapter id> <upload mode (on | backup_off | strict_off)> "
        "<download mode (on | backup_off | strict_off)>\n",
    "   adapter encryption <adapter id> <on|off>\n",
    "   adapter overlimitratelimit <adapter id> <speed in bits per second|0 to stop using>\n",
    "   adapter priority <adapter id> <automatic|always|secondary|backup|never>\n",
    "   adapter ratelimit <adapter id> <download speed in bits per second|unlimited> <upload "
        "speed in bits per second|unlimited>\n",
    "   adapter remove <adapter id>\n",
    "   adapter resetusage <adapter id>\n",
    "   captiveportal check\n",
    "   captiveportal login <on|off> <adapter id>\n",
    "   headercompression <on|off>\n",
    "   connect [ closest | public | private | p2p | <country> [<city> [<number>]] | last | "
        "<tag> ]\n",
    "   connectmethod < closest | public | private | p2p | <country> [<city> [<number>]] | "
        "<tag> >\n",
    "   connectretry <time in seconds>\n",
    "   daemon exit\n",
    "   directory [directory server domain]\n",
    "   dns <ip address> ...\n",
    "   disconnect [extended reason]\n",
    "   dscp monitor <dscp value 0-63> ...\n",
    "   dscp queues <add|rem|set> ...\n",
    "   dscp queues add [<dscp value 0-63> [priority] <on|off|auto> [replication] "
        "<on|off|auto> [retransmissions] <0-255>] ...\n",
    "   dscp queues set [<dscp value 0-63> [priority] <on|off|auto> [replication] "
        "<on|off|auto> [retransmissions] <0-255>] ...\n",
    "   dscp queues rem [dscp value 0-63] ...\n",
    "   encryption <on|off>\n",
    "   fixeddelay <domains|ips|ports|delay in ms>\n",
    "   fixeddelay domains <add|rem|set> <domain> ...\n",
    "   fixeddelay ips <add|rem|set> <ip address> ...\n",
    "   fixeddelay ports <add|rem|set> [port[-portRangeEnd]/proto] ...\n",
    "   gateway [directory gateway uri]\n",
    "   jumbo <on|off>\n",
    "   login [<username> [password]]\n",
    "   login oauth [access token]\n",
    "   logout\n",
    "   maxredundant <number of conns>\n",
    "   mode <redundant|speed|streaming>\n",
    "   networksharing set alwaysOnDiscovery <on|off>\n",
    "   networksharing availableshares\n",
    "   networksharing connect <peer connect code>\n",
    "   networksharing discovery\n",
    "   networksharing peer <allow|reject|request|unpair> <peer uuid>\n",
    "   networksharing reconnect <peer uuid>\n",
    "   networksharing set <host|client> <on|off>\n",
    "   networksharing set autoPairBehavior <manual|auto_user|auto_user_team>\n",
    "   networksharing set displayname <new name>\n",
    "   networksharing set hostTunnelRateLimit <rate limit in bits per second>\n",
    "   networksharing set pairRequestBehavior <ask|accept|reject>\n",
    "   networksharing set peer <autoreconnect|allowhost|allowclient> <peer uuid> <on|off>\n",
    "   networksharing settings\n",
    "   networksharing startdiscovery\n",
    "   overflow <speed in mbps>\n",
    "   packetaggr <on|off>\n",
    "   ports [[HOST_IP:]HOST_PORT[/PROTOCOL]] ...\n",
    "   priorityoverflow <speed in mbps>\n",
    "   privacy advancedIspStats <on|off>\n",
    "   privacy requestToDisableDoH <on|off>\n",
    "   refresh oauth [access token]\n",
    "   refresh servers\n",
    "   residentialproxy <on|off>\n",
    "   residentialproxy ports <add|rem|set> [port[-portRangeEnd]/proto] ...\n",
    "   route default <on|off>\n",
    "   log <erase|daemon>\n",
    "   log erase\n",
    "   log daemon <file size> <files per daemon> <total files> <verbose|info|warn|error>\n",
    "   show < servers | settings | privacy | adapters | currentserver | user | directory | "
        "connectmethod | streamingbypass | disconnect | streaming | speedtest | logsettings | "
        "dscp | fixeddelay | trafficrules | pep | systemdata >\n",
    "   speedtest [adapter id]\n",
    "   streamtest [adapter id]\n",
    "   startupconnect <on|off>\n",
    "   state\n",
    "   stats [historic [max-seconds] [<wantedGuid> ...]] | [[durationSeconds] "
        "[networksharing] [current|day|week|month|total|<periodHours>] ... [<tunnel-guid> ...]] "
        "| [streaming] | [session [current|day|week|month|total|<periodHours>]]\n",
    "   streaming domains <add|rem|set> <domain> ...\n",
    "   streaming ipv4 <add|rem|set> <ip address> ...\n",
    "   streaming ipv6 <add|rem|set> <ip address> ...\n",
    "   streaming ports <add|rem|set> [port[-portRangeEnd]/proto] ...\n",
    "   streamingbypass domains <add|rem|set> [<domain> ...]\n",
    "   streamingbypass ipv4 <add|rem|set> <ip address> ...\n",
    "   streamingbypass ipv6 <add|rem|set> <ip address> ...\n",
    "   streamingbypass ports <add|rem|set> <port[-portRangeEnd]/proto> ...\n",
    "   streamingbypass service <enable|disable|service name> [<on|off>]\n",
    "   subnets [subnet/length] ...\n",
    "   targetconnections <number upload connections> <number download connections>\n",
    "   tcp-cca <auto|system|bbr|bbr1|bbr2|bbr3|cubic|htcp|hybla|illinois|reno|vegas|westwood>\n",
    "   transport <auto|tcp|tcp-multi|udp|https>\n",
    "   transportretry <time in seconds>\n",
    "   transportrotation <age in minutes, 0 disables>\n",
    "   version\n",
};

bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// A whole word converted with strtoll in base 10, within [low, high].
bool WholeWordInRange(const char* text, long long low, long long high, long long* value) {
  if (text == nullptr) return false;
  char* end = nullptr;
  const long long converted = std::strtoll(text, &end, 10);
  if (end == nullptr || end == text || *end != '\0') return false;
  if (converted < low || converted > high) return false;
  *value = converted;
  return true;
}

bool OnOffAuto(const char* word, int32_t* value) {
  if (std::strcmp(word, "on") == 0) {
    *value = 1;
  } else if (std::strcmp(word, "off") == 0) {
    *value = 2;
  } else if (std::strcmp(word, "auto") == 0) {
    *value = 0;
  } else {
    return false;
  }
  return true;
}

// The index of the word after an optional leading `name` at `index`, or -1 when the words
// run out.
int SkipOptionalName(const char* const* words, int count, int index, const char* name) {
  if (index < count && std::strcmp(words[index], name) == 0) ++index;
  return index < count ? index : -1;
}

// What the password prompt needs to undo its terminal change from a signal handler.
struct termios promptSavedTerminal;
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kPromptSignalCount = static_cast<int>(std::size(kPromptSignals));
struct sigaction promptPreviousActions[kPromptSignalCount];
bool promptTookOver[kPromptSignalCount];

int PromptSignalIndex(int signal_number) {
  for (int i = 0; i < kPromptSignalCount; ++i) {
    if (kPromptSignals[i] == signal_number) return i;
  }
  return -1;
}

// Puts echo back, gives the signal its previous disposition and raises it again; the signal
// is blocked while this runs, so it arrives as soon as the handler returns.
void RestoreTerminalAndRaise(int signal_number) {
  const int saved_errno = errno;
  tcsetattr(STDIN_FILENO, TCSANOW, &promptSavedTerminal);
  const int index = PromptSignalIndex(signal_number);
  if (index >= 0) sigaction(signal_number, &promptPreviousActions[index], nullptr);
  raise(signal_number);
  errno = saved_errno;
}

// Catches the three signals for the prompt's duration. Signals that were ignored stay
// ignored. No SA_RESTART: should a previous handler return, the read ends instead of going
// on with echo back on.
void TakeOverPromptSignals() {
  struct sigaction action {};
  action.sa_handler = RestoreTerminalAndRaise;
  sigemptyset(&action.sa_mask);
  for (int sig : kPromptSignals) sigaddset(&action.sa_mask, sig);
  for (int i = 0; i < kPromptSignalCount; ++i) {
    promptTookOver[i] = false;
    if (sigaction(kPromptSignals[i], nullptr, &promptPreviousActions[i]) != 0) continue;
    if (promptPreviousActions[i].sa_handler == SIG_IGN) continue;
    promptTookOver[i] = sigaction(kPromptSignals[i], &action, nullptr) == 0;
  }
}

void GiveBackPromptSignals() {
  for (int i = 0; i < kPromptSignalCount; ++i) {
    if (promptTookOver[i]) sigaction(kPromptSignals[i], &promptPreviousActions[i], nullptr);
    promptTookOver[i] = false;
  }
}

}  // namespace

void showUsage(int toStandardError) {
  FILE* out = toStandardError != 0 ? stderr : stdout;
  std::fprintf(out, "%s v%s.%s\n", binName, BUILD_VERSION, BUILD_NUMBER);
  std::fprintf(out, "Usage : %s [-i ip] [-p port] [-s] [-t] action\n", binName);
  std::fputs("   -i ip, -p port : address of the daemon, default 127.0.0.1:9330\n"
             "   -s : single line output\n"
             "   -t : give all outputs a title\n"
             "Actions:\n",
             out);
  for (const char* line : kActionLines) std::fputs(line, out);
  std::fflush(out);
}

bool str_to_int32(const char* text, int32_t* value) {
  long long converted = 0;
  if (!WholeWordInRange(text, INT32_MIN, INT32_MAX, &converted)) return false;
  *value = static_cast<int32_t>(converted);
  return true;
}

bool str_to_uint32(const char* text, uint32_t* value) {
  long long converted = 0;
  if (!WholeWordInRange(text, 0, UINT32_MAX, &converted)) return false;
  *value = static_cast<uint32_t>(converted);
  return true;
}

bool str_to_uint64(const char* text, uint64_t* value) {
  if (text == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long converted = std::strtoull(text, &end, 10);
  if (end == nullptr || end == text || *end != '\0' || errno == ERANGE) return false;
  *value = converted;
  return true;
}

bool str_to_double(const char* text, double* value) {
  if (text == nullptr) return false;
  // strtod also reads hexadecimal; numbers here are decimal only.
  const char* digits = text;
  while (std::isspace(static_cast<unsigned char>(*digits))) ++digits;
  if (*digits == '+' || *digits == '-') ++digits;
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) return false;
  char* end = nullptr;
  const double converted = std::strtod(text, &end);
  if (end == nullptr || end == text || *end != '\0') return false;
  if (std::isnan(converted) || converted < 0.0 || converted > 4294967295.0) return false;
  *value = converted;
  return true;
}

bool isAlphasOrUnderscore(const char* text) {
  for (const char* c = text; *c != '\0'; ++c) {
    if (!IsLetter(*c) && *c != '_') return false;
  }
  return true;
}

bool isTag(const char* text) {
  size_t dashes = 0;
  size_t length = 0;
  for (; text[length] != '\0'; ++length) {
    if (text[length] == '-') ++dashes;
  }
  return length >= 6 && dashes == 2;
}

bool isPublic(const char* text) {
  return std::strlen(text) == 2 && IsLetter(text[0]) && IsLetter(text[1]);
}

bool isPrivate(const char* text) {
  if (std::strlen(text) != 9 || std::strncmp(text, "private", 7) != 0) return false;
  return IsLetter(text[7]) && IsLetter(text[8]);
}

bool tagIsValid(const char* tag, char (&country)[10], char (&city)[20], int* number) {
  if (std::sscanf(tag, "%9[^-]-%19[^-]-%d", country, city, number) < 3) return false;
  if (!isPublic(country) && !isPrivate(country)) return false;
  return isAlphasOrUnderscore(city);
}

bool readPrivate(const char* prompt, char* buffer, size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  // The prompt stays off standard output, so that output remains parseable JSON.
  FILE* terminal = std::fopen("/dev/tty", "we");
  FILE* out = terminal != nullptr ? terminal : stderr;

  // Only the echo flag changes, and only while the line is read.
  bool echo_off = false;
  if (tcgetattr(STDIN_FILENO, &promptSavedTerminal) == 0) {
    TakeOverPromptSignals();
    struct termios quiet = promptSavedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    echo_off = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    if (!echo_off) GiveBackPromptSignals();
  }

  std::fprintf(out, "%s : ", prompt);
  std::fflush(out);

  char* line = nullptr;
  size_t capacity = 0;
  const ssize_t length = getline(&line, &capacity, stdin);

  if (echo_off) {
    tcsetattr(STDIN_FILENO, TCSANOW, &promptSavedTerminal);
    GiveBackPromptSignals();
  }
  // The user's Enter was not echoed.
  std::fputc('\n', out);
  std::fflush(out);
  if (terminal != nullptr) std::fclose(terminal);

  const bool read = length > 0;
  if (read) {
    size_t used = static_cast<size_t>(length);
    if (line[used - 1] == '\n') line[--used] = '\0';
    if (buffer != nullptr && size > 0) std::snprintf(buffer, size, "%s", line);
  }
  if (line != nullptr) {
    explicit_bzero(line, capacity);
    std::free(line);
  }
  return read;
}

bool str_to_directional_mode(const char* text, BrevantoSDK_ConnectionDirectionalMode* mode) {
  if (std::strcmp(text, "on") == 0) {
    *mode = BrevantoSDK_ConnectionDirectionalMode_On;
  } else if (std::strcmp(text, "strict_off") == 0) {
    *mode = BrevantoSDK_ConnectionDirectionalMode_StrictOff;
  } else if (std::strcmp(text, "backup_off") == 0) {
    *mode = BrevantoSDK_ConnectionDirectionalMode_BackupOff;
  } else {
    return false;
  }
  return true;
}

void process_session_periods(const char* const* words, int count, int first,
                             uint32_t (&periods)[5], uint8_t* periodCount) {
  struct Named {
    const char* word;
    uint32_t hours;
  };
  static constexpr Named kNamed[] = {
      {"current", 0}, {"day", 24}, {"week", 168}, {"month", 720}, {"total", UINT32_MAX}};
  *periodCount = 0;
  for (int i = first; i < count && *periodCount < 5; ++i) {
    bool named = false;
    for (const Named& n : kNamed) {
      if (std::strcmp(words[i], n.word) == 0) {
        periods[(*periodCount)++] = n.hours;
        named = true;
        break;
      }
    }
    long long hours = 0;
    if (!named && WholeWordInRange(words[i], 1, UINT32_MAX, &hours)) {
      periods[(*periodCount)++] = static_cast<uint32_t>(hours);
    }
  }
}

bool processPortArguments(int count, char** words, BrevantoSDK_ProtocolPortPair* pairs,
                          bool allowPortZero, bool allowRanges) {
  const long long lowest = allowPortZero ? 0 : 1;
  for (int i = 0; i < count; ++i) {
    BrevantoSDK_ProtocolPortPair& pair = pairs[i];
    pair = BrevantoSDK_ProtocolPortPair{};
    char* port = words[i];
    bool range = false;
    char* slash = std::strchr(port, '/');
    if (slash != nullptr) {
      *slash = '\0';
      const char* protocol = slash + 1;
      if (std::strncmp(protocol, "tcp", 3) == 0) {
        pair.protocol = BrevantoSDK_PortProtocol_Tcp;
      } else if (std::strncmp(protocol, "udp", 3) == 0) {
        pair.protocol = BrevantoSDK_PortProtocol_Udp;
      } else if (std::strncmp(protocol, "icmp", 4) == 0) {
        pair.protocol = BrevantoSDK_PortProtocol_Icmp;
      } else {
        return false;
      }
      if (char* dash = std::strchr(port, '-'); dash != nullptr) {
        if (!allowRanges) return false;
        *dash = '\0';
        long long end = 0;
        if (!WholeWordInRange(dash + 1, lowest, 65535, &end)) return false;
        pair.portRangeEnd = static_cast<uint16_t>(end);
        range = true;
      }
    } else {
      pair.protocol = BrevantoSDK_PortProtocol_Tcp;
    }
    long long number = 0;
    if (!WholeWordInRange(port, lowest, 65535, &number)) return false;
    pair.port = static_cast<uint16_t>(number);
    // A range that ends below its port names no port at all.
    if (range && pair.portRangeEnd < pair.port) return false;
  }
  return true;
}

bool processSubnetArguments(int count, char** words, BrevantoSDK_Subnet* subnets) {
  for (int i = 0; i < count; ++i) {
    char* slash = std::strchr(words[i], '/');
    if (slash == nullptr) return false;
    *slash = '\0';
    std::snprintf(subnets[i].address, sizeof(subnets[i].address), "%s", words[i]);
    long long length = 0;
    if (!WholeWordInRange(slash + 1, 0, 255, &length)) return false;
    subnets[i].prefixLength = static_cast<uint8_t>(length);
  }
  return true;
}

bool processDscpQueueArguments(int count, const char* const* words, uint8_t* queueCount,
                               BrevantoSDK_DSCPQueue* queues, bool valuesOnly) {
  int i = 0;
  while (i < count) {
    long long dscp = 0;
    if (!WholeWordInRange(words[i], 0, 255, &dscp)) return false;
    BrevantoSDK_DSCPQueue& queue = queues[*queueCount];
    queue = BrevantoSDK_DSCPQueue{};
    queue.dscp = static_cast<uint8_t>(dscp);
    if (dscp > 63) return false;
    ++*queueCount;
    ++i;
    if (valuesOnly) continue;

    int32_t priority = 0;
    i = SkipOptionalName(words, count, i, "priority");
    if (i < 0 || !OnOffAuto(words[i], &priority)) return false;
    queue.priority = static_cast<BrevantoSDK_DSCPPriority>(priority);

    int32_t replication = 0;
    i = SkipOptionalName(words, count, i + 1, "replication");
    if (i < 0 || !OnOffAuto(words[i], &replication)) return false;
    queue.replication = static_cast<BrevantoSDK_DSCPReplication>(replication);

    long long attempts = 0;
    i = SkipOptionalName(words, count, i + 1, "retransmissions");
    if (i < 0 || !WholeWordInRange(words[i], 0, 255, &attempts)) return false;
    queue.retransmissionAttempts = static_cast<uint8_t>(attempts);
    ++i;
  }
  return true;
}

bool processDscpArguments(int count, const char* const* words, uint8_t* values) {
  for (int i = 0; i < count; ++i) {
    long long value = 0;
    if (!WholeWordInRange(words[i], 0, 255, &value)) return false;
    values[i] = static_cast<uint8_t>(value);
    if (value >= 64) return false;
  }
  return true;
}
