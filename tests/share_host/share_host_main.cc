// brevanto_test_share_host: the fake sharing host of the tests as a program. It speaks the
// host side of the peer link on one TCP listener as its options script it, and prints one
// line per packet it receives.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/version_util.h"
#include "networksharing/connection_packet.h"
#include "networksharing/sharing_uuid.h"
#include "peer/program_support.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/fake_share_host.h"

namespace {

constexpr const char* kUsage =
    "usage: brevanto_test_share_host --listen IP:PORT --uuid UUID [--directory NAME]\n"
    "                                [--token-file PATH] [--secret-key-file PATH]\n"
    "                                [--grant-token-file PATH] [--grant-pair-requests]\n"
    "                                [--tunnel-port PORT] [--tunnel-id ID] [--release X.Y.Z]\n"
    "                                [--max-seconds N]\n"
    "A sharing host for tests (not a product): accepts peer links on IP:PORT (IPv6 as [addr]:port)\n"
    "one at a time, sends its identity UUID, accepts a client presenting the token of the first\n"
    "line of --token-file, answers a SECRET_KEY equal to --secret-key-file (and, with\n"
    "--grant-pair-requests, a REQUEST_AUTH) with the token of --grant-token-file, answers\n"
    "heartbeats, and answers REQUEST_TUNNEL with a tunnel at --tunnel-port. Secret files must be\n"
    "0600 files of the caller. Prints \"listening ADDRESS\" once and \"recv NAME\" per packet.\n"
    "Runs until SIGINT/SIGTERM or --max-seconds (default 600).\n";

// Returns the exit status so that callers can write "return Fail(...)"; 2 sets bad options and a
// failed start apart from the 0 of a normal end. It writes to stderr, which keeps stdout for the
// lines a test reads.
int Fail(const std::string& message) {
  std::fprintf(stderr, "brevanto_test_share_host: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  brevanto_test::FakeShareHost::Script script;
  rtc::SocketAddress listen;
  std::string token_file, secret_key_file, grant_token_file;
  long max_seconds = 600;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // An option without a value has to be handled above the check for a missing value, or it would
    // swallow the next argument.
    if (option == "--grant-pair-requests") {
      script.grantPairRequests = true;
      continue;
    }
    if (i + 1 >= argc) return Fail("missing value for " + option);
    const std::string value = argv[++i];
    if (option == "--listen") {
      // A host name parses but stays unresolved, so it is refused: the address has to be a literal
      // IP.
      if (!listen.FromString(value) || listen.IsUnresolvedIP()) return Fail("--listen needs IP:PORT");
    } else if (option == "--uuid") {
      if (!networksharing::isCanonicalUuid(value)) return Fail("--uuid needs a UUID");
      script.uuid = value;
    } else if (option == "--directory") {
      script.directory = value;
    } else if (option == "--token-file") {
      token_file = value;
    } else if (option == "--secret-key-file") {
      secret_key_file = value;
    } else if (option == "--grant-token-file") {
      grant_token_file = value;
    } else if (option == "--tunnel-port") {
      const long port = std::strtol(value.c_str(), nullptr, 10);
      // strtol gives 0 for text without digits, so such text is refused like a port of 0. The
      // range is checked before the cast, which would turn 65536 into 0.
      if (port <= 0 || port > 65535) return Fail("--tunnel-port needs a port");
      script.tunnelPort = static_cast<uint16_t>(port);
    } else if (option == "--tunnel-id") {
      script.tunnelId = value;
    } else if (option == "--release") {
      int parts[3] = {0, 0, 0};
      // Checks the form only: `parts` is not used afterwards, and the version is packed from the
      // text itself.
      if (!brevanto::ParseVersionString(value, 3, parts)) return Fail("--release needs X.Y.Z");
      script.releaseVersion = networksharing::packReleaseVersion(value);
    } else if (option == "--max-seconds") {
      max_seconds = std::strtol(value.c_str(), nullptr, 10);
      if (max_seconds <= 0) return Fail("--max-seconds needs a positive number");
    } else {
      return Fail("unknown option " + option);
    }
  }
  if (listen.IsNil() || script.uuid.empty()) return Fail("--listen and --uuid are required");
  // Pairs each path with the script field its secret goes to. The files are read after all options
  // are parsed, so the order of the options does not matter. An empty path means the option was
  // not given, and the field keeps its default.
  const struct {
    const std::string& path;
    std::string* secret;
  } secrets[] = {{token_file, &script.acceptToken},
                 {secret_key_file, &script.secretKey},
                 {grant_token_file, &script.grantToken}};
  for (const auto& secret : secrets) {
    std::string error;
    if (!secret.path.empty() && !brevanto_test::ReadSecretFile(secret.path, secret.secret, &error)) {
      return Fail(secret.path + ": " + error);
    }
  }

  // Installed before the "listening" line is printed, so a caller that sends a signal as soon as
  // it sees that line gets an orderly end.
  brevanto_test::InstallStopHandlers();
  rtc::AutoThread thread;
  brevanto_test::FakeShareHost host(&thread, listen, script);
  if (!host.listening()) return Fail("cannot listen on " + listen.ToString());
  std::printf("listening %s\n", host.address().ToString().c_str());
  // Stdout to a pipe is fully buffered, so without the flush a caller waiting for this line would
  // keep waiting.
  std::fflush(stdout);
  const int64_t deadline = rtc::TimeMillis() + max_seconds * 1000;
  // Index of the first packet not yet printed. It is kept across rounds so that a packet is
  // printed once, which relies on packets() only growing.
  size_t printed = 0;
  while (!brevanto_test::StopRequested() && rtc::TimeMillis() < deadline) {
    // Runs the host's work in slices of 50 ms, so a stop request or the deadline is noticed about
    // that soon.
    thread.ProcessMessages(50);
    for (; printed < host.packets().size(); ++printed) {
      std::printf("recv %s\n", networksharing::string(host.packets()[printed].message));
    }
    std::fflush(stdout);
  }
  return 0;
}
