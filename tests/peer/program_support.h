#ifndef TESTS_PEER_PROGRAM_SUPPORT_H_
#define TESTS_PEER_PROGRAM_SUPPORT_H_

// Pieces the tunnel test programs share: the secret file, addresses, the engine's log lines
// in a file and the stop flag.

#include <memory>
#include <string>

#include "rtc_base/socket_address.h"

namespace rtc {
class FileRotatingLogSink;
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

}  // namespace brevanto_test

#endif  // TESTS_PEER_PROGRAM_SUPPORT_H_
