#ifndef TESTS_PEER_PROGRAM_SUPPORT_H_
#define TESTS_PEER_PROGRAM_SUPPORT_H_

// Pieces the tunnel test programs share: the secret file, addresses, the engine's log lines
// in a file, the stop flag and a device's MTU.

#include <memory>
#include <string>

#include "rtc_base/socket_address.h"

namespace rtc {
class FileRotatingLogSink;
}
namespace brevanto {
class BrevantoConnection;
}

namespace brevanto_test {

// Reads the first line of `path` into `secret`. Refused (with the reason in `error`, which
// never holds the secret) unless the file is a regular file of the caller that neither group
// nor others may read or write, and the line is not empty.
bool ReadSecretFile(const std::string& path, std::string* secret, std::string* error);

// "a.b.c.d:port" with a port other than 0.
bool ParseSocketAddress(const std::string& text, rtc::SocketAddress* address);

// Sends the engine's log lines of INFO and above to "<folder>/<prefix>_0" (0600). Null when
// the file cannot be made.
std::unique_ptr<rtc::FileRotatingLogSink> LogToFile(const std::string& folder, const std::string& prefix);
void StopLoggingToFile(rtc::FileRotatingLogSink* sink);

// SIGINT and SIGTERM set the flag StopRequested reads; the program also gets SIGTERM when
// the process that started it ends.
void InstallStopHandlers();
bool StopRequested();

// Sets the MTU of network device `name` in the calling namespace; false with the reason in
// `error` when the system refuses.
bool SetDeviceMtu(const std::string& name, int mtu, std::string* error);

// What a connection's congestion control holds now, as JSON members to append to an object
// (each preceded by a comma): "estimate_mbps", "pacing_rate" (bytes/s), "in_flight",
// "window", "inflight_cap" (bytes), "latency_ms", "min_rtt_ms", "sent_loss".
std::string CongestionFields(brevanto::BrevantoConnection& connection);

}  // namespace brevanto_test

#endif  // TESTS_PEER_PROGRAM_SUPPORT_H_
