#ifndef SDKCLI_SECRETS_H_
#define SDKCLI_SECRETS_H_

// Passwords and tokens on their way from the command line to the engine. A secret word of the
// command line is copied and wiped from the argument vector at once, so that process listings
// do not show it; a secret goes only to an engine that runs on this machine's loopback address
// under root or under the user running the program.

#include <cstddef>
#include <cstdint>
#include <string>

// The engine address of the run, set by main before the action.
extern char engineHost[46];
extern uint16_t enginePort;

// A copy of a secret word; the word in the argument vector is overwritten with zeros. The copy
// is wiped when the object goes.
class SecretWord {
 public:
  explicit SecretWord(char* word);
  ~SecretWord();
  SecretWord(const SecretWord&) = delete;
  SecretWord& operator=(const SecretWord&) = delete;

  const char* c_str() const { return text_.c_str(); }

 private:
  std::string text_;
};

// Empty when a secret may be sent to the engine at `host`:`port`; otherwise the reason why not.
// The host must be a loopback address (127.0.0.0/8, ::1) or "localhost", and every listening
// TCP socket that would take a connection to it on `port` must belong to root or to the real
// user of this process; at least one must exist. Sockets are read from /proc/net/tcp and
// /proc/net/tcp6 of the process's own network namespace.
std::string secretDestinationProblem(const char* host, uint16_t port);

// When a secret may not go to the run's engine, prints the error document (type 3842, with the
// reason) and returns true.
bool refuseSecretDestination();

#endif  // SDKCLI_SECRETS_H_
