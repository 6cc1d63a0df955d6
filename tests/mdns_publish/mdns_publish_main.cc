// brevanto_test_mdns_publish: publishes one sharing host with the client layer's publisher
// until SIGINT or SIGTERM, its parent's end, or the given number of seconds. The mDNS daemon
// is the one on DBUS_SYSTEM_BUS_ADDRESS.

#include <signal.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "clientsdk/records/network_sharing.h"
#include "clientsdk/sharing/net_service_publisher.h"

namespace {

// The only state shared with the signal handler, which merely sets it; the real shutdown happens
// in main(), since little else may be called from a handler.
std::atomic<bool> g_stop{false};

void OnStopSignal(int) { g_stop.store(true); }

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: brevanto_test_mdns_publish --name NAME --port N [--type TYPE] [--directory D]\n"
               "                                  [--team T]... [--uuid U] [--max-seconds N]\n"
               "  Publishes the sharing service NAME (type default _brevantosharing._tcp) on port N\n"
               "  with the TXT entry userData={\"d\":D,\"t\":[T...],\"u\":U} until SIGINT or SIGTERM,\n"
               "  or N seconds (default 120, at most 600).\n");
}

}  // namespace

int main(int argc, char** argv) {
  // The kernel sends SIGTERM when the parent ends, so a crashed test run leaves no publisher
  // behind. Until the handler is installed further down, the signal simply ends the process.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  brevanto::client::NetworkSharing::PeerDiscoveryInformation information;
  information.discovering = true;
  int maxSeconds = 120;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      Usage(stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      Usage(stderr);
      return 2;
    }
    // Takes the next argument whatever it looks like, even one starting with "--". A repeated
    // option overwrites the earlier value, except --team, which adds to the list.
    const std::string value = argv[++i];
    if (option == "--name") {
      information.serviceName = value;
    } else if (option == "--port") {
      information.hostPort = std::atoi(value.c_str());
    } else if (option == "--type") {
      information.serviceType = value;
    } else if (option == "--directory") {
      information.hostData.d = value;
    } else if (option == "--team") {
      information.hostData.t.push_back(value);
    } else if (option == "--uuid") {
      information.hostData.u = value;
    } else if (option == "--max-seconds") {
      maxSeconds = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      Usage(stderr);
      return 2;
    }
  }
  // std::atoi() gives 0 for text without a leading number, so "--port abc" is caught here as well
  // as a missing port.
  if (information.serviceName.empty() || information.hostPort <= 0 || maxSeconds <= 0 || maxSeconds > 600) {
    Usage(stderr);
    return 2;
  }
  // Installed before publishing starts, so that a stop request from then on goes through
  // stopPublishing().
  signal(SIGTERM, OnStopSignal);
  signal(SIGINT, OnStopSignal);
  auto publisher = brevanto::client::NetServicePublisher::create([](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  });
  // Runs on its own thread so that main() stays free to watch the flag and the deadline. It
  // borrows publisher and information by reference, so both must outlive the join.
  std::thread loop([&] { publisher->setupPublisher(information); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
  while (!g_stop.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stopping comes before the join, which waits for setupPublisher() to return. Exit status 1
  // reports a failed stop, as opposed to 2 for wrong arguments.
  const bool stopped = publisher->stopPublishing();
  loop.join();
  return stopped ? 0 : 1;
}
