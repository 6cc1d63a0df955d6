// brevanto_test_fake_dish: a stand-in satellite dish for tests and demos. It serves the dish's
// local management API, answers status, configuration and obstruction-map requests with the
// messages given in protobuf text form, accepts reboot, stow and sleep-schedule requests, and
// prints one line per request it received; it runs for a bounded time.

#include <google/protobuf/text_format.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dish/fake_dish.h"
#include "net/starlink/dish_api.pb.h"

namespace {

// Set by the signal handler and read by main's loop.
std::atomic<bool> g_stop{false};

// Only sets the flag, since little else may be done inside a signal handler; printing and stopping
// are left to main.
void OnSignal(int) { g_stop = true; }

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: brevanto_test_fake_dish [--listen ADDRESS:PORT] [--status FILE] [--config FILE]\n"
               "                               [--map FILE] [--seconds N]\n"
               "Serves a fake satellite dish API (test program, not the product).\n"
               "  --listen   where to listen (default 192.168.100.1:9200)\n"
               "  --status   the answer to status requests, a Response in protobuf text form\n"
               "  --config   the answer to configuration requests, likewise\n"
               "  --map      the answer to obstruction-map requests, likewise\n"
               "  --seconds  how long to run, 1 to 3600 (default 60); SIGTERM ends it sooner\n"
               "Reboot, stow, unstow and sleep-schedule requests are answered with an empty\n"
               "Response. Each request received is printed as \"request <kind> <bytes in hex>\".\n");
}

// Turns a text file into the binary message the dish sends. On failure it prints the reason and
// leaves `bytes` as it was.
bool LoadAnswer(const char* path, std::string* bytes) {
  std::ifstream file(path);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return false;
  }
  std::stringstream text;
  text << file.rdbuf();
  SpaceX::API::Device::Response response;
  // Parsing checks the file against the message type, so a misspelt field is reported at start and
  // not by a client later.
  if (!google::protobuf::TextFormat::ParseFromString(text.str(), &response)) {
    std::fprintf(stderr, "%s is not a Response in protobuf text form\n", path);
    return false;
  }
  *bytes = response.SerializeAsString();
  return true;
}

// The word printed for a request. Choice 0, from a request that did not decode, falls under
// "other".
const char* KindOf(int choice) {
  using Request = SpaceX::API::Device::Request;
  switch (choice) {
    case Request::kReboot:
      return "reboot";
    case Request::kGetStatus:
      return "status";
    case Request::kDishStow:
      return "stow";
    case Request::kDishGetObstructionMap:
      return "obstruction-map";
    case Request::kDishGetConfig:
      return "config";
    case Request::kDishPowerSave:
      return "power-save";
    default:
      return "other";
  }
}

// Prints the requests received since the last call.
void PrintNew(const brevanto_test::FakeDish& dish, size_t* printed) {
  const std::vector<brevanto_test::FakeDish::Received> received = dish.received();
  // `printed` belongs to the caller and carries over between calls. With 3 requests received and 1
  // already printed, entries 1 and 2 are printed and it becomes 3.
  for (; *printed < received.size(); ++*printed) {
    const brevanto_test::FakeDish::Received& request = received[*printed];
    std::string hex;
    // Two hex digits and the terminating null.
    char digits[3];
    // Unsigned, so bytes from 0x80 up are not sign-extended into longer numbers: 0x0a prints as 0a
    // and 0xff as ff.
    for (const unsigned char byte : request.bytes) {
      std::snprintf(digits, sizeof(digits), "%02x", byte);
      hex += digits;
    }
    std::printf("request %s %s\n", KindOf(request.choice), hex.c_str());
  }
  // Output to a pipe is buffered in blocks; without the flush a reader would see the lines late.
  std::fflush(stdout);
}

}  // namespace

// Returns 2 for a wrong command line and 1 when an answer file cannot be used or the address
// cannot be bound.
int main(int argc, char** argv) {
  std::string listen = "192.168.100.1:9200";
  const char* status_path = nullptr;
  const char* config_path = nullptr;
  const char* map_path = nullptr;
  long seconds = 60;
  for (int i = 1; i < argc; ++i) {
    // An option that needs a value but comes last matches no branch below and ends in the usage
    // text with status 2.
    const bool has_value = i + 1 < argc;
    if (!std::strcmp(argv[i], "--help")) {
      Usage(stdout);
      return 0;
    } else if (!std::strcmp(argv[i], "--listen") && has_value) {
      listen = argv[++i];
    } else if (!std::strcmp(argv[i], "--status") && has_value) {
      status_path = argv[++i];
    } else if (!std::strcmp(argv[i], "--config") && has_value) {
      config_path = argv[++i];
    } else if (!std::strcmp(argv[i], "--map") && has_value) {
      map_path = argv[++i];
    } else if (!std::strcmp(argv[i], "--seconds") && has_value) {
      // Text without a leading number gives 0, which the range check below rejects.
      seconds = std::strtol(argv[++i], nullptr, 10);
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (seconds < 1 || seconds > 3600) {
    std::fprintf(stderr, "--seconds must be 1 to 3600\n");
    return 2;
  }
  brevanto_test::FakeDish dish;
  std::string bytes;
  // Answers are loaded before listening starts, so a bad file ends the program before any client
  // can connect. Without this option a status request gets the dish's UNIMPLEMENTED error.
  if (status_path) {
    if (!LoadAnswer(status_path, &bytes)) return 1;
    dish.Script(SpaceX::API::Device::Request::kGetStatus, brevanto_test::FakeDish::Answer(bytes));
  }
  if (config_path) {
    if (!LoadAnswer(config_path, &bytes)) return 1;
    dish.Script(SpaceX::API::Device::Request::kDishGetConfig, brevanto_test::FakeDish::Answer(bytes));
  }
  if (map_path) {
    if (!LoadAnswer(map_path, &bytes)) return 1;
    dish.Script(SpaceX::API::Device::Request::kDishGetObstructionMap, brevanto_test::FakeDish::Answer(bytes));
  }
  SpaceX::API::Device::Response accepted;
  accepted.set_api_version(35);
  // The three actions share one answer, which carries nothing but the API version. The dish only
  // records such a request and acts on nothing.
  for (const int action : {SpaceX::API::Device::Request::kReboot, SpaceX::API::Device::Request::kDishStow,
                           SpaceX::API::Device::Request::kDishPowerSave}) {
    dish.Script(action, brevanto_test::FakeDish::Answer(accepted.SerializeAsString()));
  }
  // Installed before the dish listens, so a signal that comes while it is starting already leads
  // to an orderly end.
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  if (!dish.Start(listen)) {
    std::fprintf(stderr, "cannot listen on %s\n", listen.c_str());
    return 1;
  }
  std::printf("fake dish listening on %s\n", listen.c_str());
  // Flushed at once, so a script that waits for this line knows it can connect.
  std::fflush(stdout);
  // The steady clock keeps the running time right when the system time is changed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  size_t printed = 0;
  while (!g_stop && std::chrono::steady_clock::now() < end) {
    // Sets how late a request is printed, and how late a signal or the end of the time is noticed:
    // about 50 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    PrintNew(dish, &printed);
  }
  // Prints requests that came in after the loop's last pass. It has to run before Stop, which
  // discards the records.
  PrintNew(dish, &printed);
  dish.Stop();
  std::printf("fake dish served %zu requests\n", dish.received().size());
  return 0;
}
