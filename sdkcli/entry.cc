// One run of the command-line client: the program's main, kept in the front end's library so
// that it can also be run in the same process more than once.

#include "sdkcli/entry.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "sdkcli/arguments.h"
#include "sdkcli/jsonprinter.h"
#include "sdkcli/secrets.h"
#include "sdkcli/usage_lines.h"
#include "sdklibrary/csdkinterface.h"

namespace {

constexpr uint16_t kDefaultPort = 9330;
constexpr char kApplicationName[] = "Brevanto";

const char* programName(const char* path) {
  if (path == nullptr) return "";
  if (const char* slash = std::strrchr(path, '/'); slash != nullptr) return slash + 1;
  if (const char* backslash = std::strrchr(path, '\\'); backslash != nullptr) return backslash + 1;
  return path;
}

bool isOption(const char* word, const char* shortForm, const char* longForm) {
  return std::strcmp(word, shortForm) == 0 || std::strcmp(word, longForm) == 0;
}

// The engine is reached over IPv4 only; a name or a malformed address would only be looked up
// or tried until the request's time-out.
bool isIpv4Address(const char* text) {
  in_addr address;
  return inet_pton(AF_INET, text, &address) == 1;
}

// A port is a whole number from 1 to 65535.
bool readPort(const char* text, uint16_t* port) {
  int32_t value = 0;
  if (!str_to_int32(text, &value) || value < 1 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

int runClient(int argc, char** argv) {
  // A run starts from the values the process starts with.
  sdk = nullptr;
  singleLineMode = false;
  withTitle = false;
  std::snprintf(engineHost, sizeof(engineHost), "%s", "127.0.0.1");
  enginePort = kDefaultPort;
  std::snprintf(binName, sizeof(binName), "%s", programName(argc > 0 ? argv[0] : nullptr));
  if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    showUsage(0);
    return 0;
  }

  BrevantoSDK_CreateSettings settings;
  BrevantoSDK_InitializeCreateSettings(&settings);
  std::snprintf(settings.appName, sizeof(settings.appName), "%s", kApplicationName);
  settings.port = kDefaultPort;

  // Address options come first; a later one overrides an earlier one. The word after an
  // option is its value, whatever it looks like.
  int first = 1;
  int left = argc - 1;
  const char* host = nullptr;
  const char* port = nullptr;
  while (left >= 1 && argv[first][0] == '-') {
    const bool is_host = isOption(argv[first], "-i", "--ip");
    if (!is_host && !isOption(argv[first], "-p", "--port")) break;
    // An address option as the last word has no value.
    if (left < 2) return invalidParameters(usage::kAddressOptions);
    (is_host ? host : port) = argv[first + 1];
    first += 2;
    left -= 2;
  }
  if (host != nullptr) {
    if (!isIpv4Address(host)) return invalidParameters(usage::kAddressOptions);
    std::snprintf(settings.host, sizeof(settings.host), "%s", host);
  }
  if (port != nullptr && !readPort(port, &settings.port)) {
    return invalidParameters(usage::kAddressOptions);
  }
  std::snprintf(engineHost, sizeof(engineHost), "%s", settings.host);
  enginePort = settings.port;

  sdk = BrevantoSDK_CreateWithSettings(settings);
  // Element 0 of what processArgs gets is the word before the remaining ones; it is not read.
  const int status = processArgs(left + 1, argv + first - 1);
  BrevantoSDK_Destroy(sdk);
  sdk = nullptr;
  return status;
}
