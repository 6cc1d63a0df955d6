/*
 * Decides whether a password or token may leave for the engine, and keeps the local copy of it
 * short-lived. The engine's host is first turned into a list of loopback targets; the kernel's
 * socket tables are then read into a list of listeners, and each listener on the engine's port is
 * matched against each target. One matching listener of a foreign user refuses the secret, and so
 * does finding no match at all. The outcome travels as a text in which empty means allowed, and
 * refuseSecretDestination turns a non-empty one into an error document. Nothing is cached: each
 * call resolves the host and reads the tables again.
 */
#include "sdkcli/secrets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sdkcli/jsonprinter.h"
#include "sdklibrary/types.h"

// Defaults for a run that sets no other address. refuseSecretDestination reads both at the moment
// it is called, so they must hold their final values before the first secret is checked.
char engineHost[46] = "127.0.0.1";
uint16_t enginePort = 9330;

namespace {

// TCP_LISTEN as the kernel lists it.
constexpr unsigned kListenState = 0x0A;

// Bytes are in network order. An IPv4 address fills only the first four, so comparisons must pick
// their length by family.
struct Address {
  int family;  // AF_INET or AF_INET6
  unsigned char bytes[16];
};

bool IsLoopbackV4(const unsigned char* bytes) { return bytes[0] == 127; }

// The addresses a connection to `host` goes to, when they are all loopback addresses.
bool LoopbackTargets(const char* host, std::vector<Address>* targets, std::string* problem) {
  Address address{};
  if (inet_pton(AF_INET, host, address.bytes) == 1) {
    address.family = AF_INET;
    if (!IsLoopbackV4(address.bytes)) {
      *problem = std::string("the engine address ") + host + " is not a loopback address";
      return false;
    }
    targets->push_back(address);
    return true;
  }
  if (inet_pton(AF_INET6, host, address.bytes) == 1) {
    address.family = AF_INET6;
    if (std::memcmp(address.bytes, &in6addr_loopback, sizeof(in6addr_loopback)) != 0) {
      *problem = std::string("the engine address ") + host + " is not a loopback address";
      return false;
    }
    targets->push_back(address);
    return true;
  }
  if (std::strcmp(host, "localhost") != 0) {
    *problem = std::string("the engine address ") + host + " is not a loopback address";
    return false;
  }
  // Resolved as the client library resolves it.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type the resolver may list the same address once for each type, which would
  // only add duplicate targets.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
    *problem = "localhost does not resolve to an address";
    return false;
  }
  bool loopback = true;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    Address resolved{};
    resolved.family = AF_INET;
    std::memcpy(resolved.bytes, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, 4);
    loopback = loopback && IsLoopbackV4(resolved.bytes);
    targets->push_back(resolved);
  }
  freeaddrinfo(found);
  if (!loopback || targets->empty()) {
    *problem = "localhost does not resolve to a loopback address";
    return false;
  }
  return true;
}

struct Listener {
  Address address;
  unsigned port;
  unsigned uid;
};

// Reads a hexadecimal address as the kernel lists it: each 32-bit word in the machine's own
// byte order.
bool ReadListedAddress(const char* hex, Address* address) {
  // Worked example on a little-endian machine: "0100007F" is read as the number 0x0100007F, whose
  // bytes in memory are 7F 00 00 01, that is 127.0.0.1. Copying the number's memory undoes the
  // kernel's formatting on either byte order, so no swap is needed. An IPv6 address is 32 digits,
  // handled as four such words.
  const size_t length = std::strlen(hex);
  if (length != 8 && length != 32) return false;
  address->family = length == 8 ? AF_INET : AF_INET6;
  for (size_t word = 0; word * 8 < length; ++word) {
    char digits[9] = {};
    std::memcpy(digits, hex + word * 8, 8);
    char* end = nullptr;
    const uint32_t value = static_cast<uint32_t>(std::strtoul(digits, &end, 16));
    // A word with a character that is not a hexadecimal digit stops the conversion early and
    // rejects the whole address.
    if (end != digits + 8) return false;
    std::memcpy(address->bytes + word * 4, &value, 4);
  }
  return true;
}

// Appends to the list, so the two tables can be read one after the other into the same vector. A
// table that cannot be opened adds nothing.
void ReadListeners(const char* path, std::vector<Listener>* listeners) {
  FILE* table = std::fopen(path, "re");
  if (table == nullptr) return;
  char line[512];
  // The first line names the columns.
  if (std::fgets(line, sizeof(line), table) != nullptr) {
    while (std::fgets(line, sizeof(line), table) != nullptr) {
      char local[40] = {};
      unsigned port = 0;
      unsigned state = 0;
      unsigned uid = 0;
      // Only four fields are stored: local address, local port, state and uid; the starred ones
      // are skipped and do not count towards the 4. The port is hexadecimal, so 2472 in the table
      // is port 9330, while the uid is decimal. The 39-character limit leaves room for the
      // terminator in `local`.
      if (std::sscanf(line, " %*u: %39[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x %*x %u",
                      local, &port, &state, &uid) != 4) {
        continue;
      }
      Listener listener{};
      if (state != kListenState || !ReadListedAddress(local, &listener.address)) continue;
      listener.port = port;
      listener.uid = uid;
      listeners->push_back(listener);
    }
  }
  std::fclose(table);
}

bool IsAny(const Address& address) {
  const size_t size = address.family == AF_INET ? 4 : 16;
  for (size_t i = 0; i < size; ++i) {
    if (address.bytes[i] != 0) return false;
  }
  return true;
}

// Whether a connection to `target` may reach a socket listening on `bound`: the same address,
// the wildcard of its family, or (for IPv4) an IPv6 socket on the wildcard or on the mapped
// address.
bool Takes(const Address& bound, const Address& target) {
  if (IsAny(bound)) return bound.family == target.family || target.family == AF_INET;
  if (bound.family == target.family) {
    return std::memcmp(bound.bytes, target.bytes, bound.family == AF_INET ? 4 : 16) == 0;
  }
  if (bound.family != AF_INET6) return false;
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bound.bytes, kMappedPrefix, 12) == 0 &&
         std::memcmp(bound.bytes + 12, target.bytes, 4) == 0;
}

}  // namespace

// The member is initialised before the body runs, so the copy exists before the argument is
// zeroed. Afterwards the argument reads as an empty string, so a second SecretWord made from the
// same pointer would be empty. A null word gives an empty text and nothing to wipe.
SecretWord::SecretWord(char* word) : text_(word != nullptr ? word : "") {
  if (word != nullptr) explicit_bzero(word, std::strlen(word));
}

// explicit_bzero is used because a plain memset on memory about to be released may be optimised
// away.
SecretWord::~SecretWord() {
  if (!text_.empty()) explicit_bzero(text_.data(), text_.size());
}

// The address is settled first; the socket tables are not opened for a host that fails that step.
std::string secretDestinationProblem(const char* host, uint16_t port) {
  std::vector<Address> targets;
  std::string problem;
  if (!LoopbackTargets(host, &targets, &problem)) return problem;

  std::vector<Listener> listeners;
  ReadListeners("/proc/net/tcp", &listeners);
  ReadListeners("/proc/net/tcp6", &listeners);
  const unsigned user = getuid();
  const std::string where = std::string(host) + ":" + std::to_string(port);
  bool found = false;
  for (const Listener& listener : listeners) {
    if (listener.port != port) continue;
    for (const Address& target : targets) {
      if (!Takes(listener.address, target)) continue;
      if (listener.uid != 0 && listener.uid != user) {
        return "the socket listening on " + where + " belongs to user " +
               std::to_string(listener.uid) + ", neither root nor this user";
      }
      found = true;
    }
  }
  if (!found) return "no engine listens on " + where;
  return std::string();
}

// True means refused, with the error already printed, so a caller has to stop there and must not
// send the secret or report the failure again.
bool refuseSecretDestination() {
  const std::string problem = secretDestinationProblem(engineHost, enginePort);
  if (problem.empty()) return false;
  BrevantoSDK_BaseResult refusal{};
  refusal.error = true;
  refusal.errorType = BrevantoSDK_ErrorType_InvalidArgument;
  // A reason longer than the record's message field is cut to fit and still terminated.
  std::snprintf(refusal.errorMessage, sizeof(refusal.errorMessage), "Secret not sent: %s",
                problem.c_str());
  printError(&refusal);
  return true;
}
