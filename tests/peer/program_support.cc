#include "peer/program_support.h"

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rtc_base/log_sinks.h"
#include "rtc_base/logging.h"
#include "webrtc/brevanto_connection.h"

namespace brevanto_test {

namespace {
volatile sig_atomic_t g_stop = 0;
void OnStopSignal(int) { g_stop = 1; }
constexpr size_t kMaxSecretBytes = 4096;
}  // namespace

bool ReadSecretFile(const std::string& path, std::string* secret, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return *error = "cannot open the token file", false;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return *error = "the token file is not a regular file", false;
  }
  if ((info.st_mode & 077) != 0 || info.st_uid != geteuid()) {
    close(fd);
    return *error = "the token file must be the caller's, mode 0600", false;
  }
  std::string text(kMaxSecretBytes, '\0');
  const ssize_t n = read(fd, text.data(), text.size());
  close(fd);
  if (n <= 0) return *error = "the token file is empty", false;
  text.resize(static_cast<size_t>(n));
  text = text.substr(0, text.find_first_of("\r\n"));
  if (text.empty()) return *error = "the token file's first line is empty", false;
  *secret = std::move(text);
  return true;
}

bool ParseSocketAddress(const std::string& text, rtc::SocketAddress* address) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) return false;
  rtc::IPAddress ip;
  if (!rtc::IPFromString(text.substr(0, colon), &ip)) return false;
  *address = rtc::SocketAddress(ip, static_cast<int>(port));
  return true;
}

std::unique_ptr<rtc::FileRotatingLogSink> LogToFile(const std::string& folder, const std::string& prefix) {
  auto sink = std::make_unique<rtc::FileRotatingLogSink>(folder, prefix, 64 * 1024 * 1024, 2);
  if (!sink->Init()) return nullptr;
  rtc::LogMessage::LogTimestamps(true);
  rtc::LogMessage::AddLogToStream(sink.get(), rtc::LS_INFO);
  return sink;
}

void StopLoggingToFile(rtc::FileRotatingLogSink* sink) {
  if (sink) rtc::LogMessage::RemoveLogToStream(sink);
}

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A test that dies takes its programs with it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
}

bool StopRequested() { return g_stop != 0; }

bool SetDeviceMtu(const std::string& name, int mtu, std::string* error) {
  ifreq request{};
  if (name.empty() || name.size() >= sizeof(request.ifr_name)) {
    *error = "bad device name";
    return false;
  }
  std::memcpy(request.ifr_name, name.data(), name.size());
  request.ifr_mtu = mtu;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const bool done = ioctl(fd, SIOCSIFMTU, &request) == 0;
  if (!done) *error = std::string("SIOCSIFMTU: ") + std::strerror(errno);
  close(fd);
  return done;
}

std::string CongestionFields(brevanto::BrevantoConnection& c) {
  char text[320];
  std::snprintf(text, sizeof(text),
                ",\"estimate_mbps\":%.3f,\"pacing_rate\":%u,\"in_flight\":%u,\"window\":%u,\"inflight_cap\":%u,"
                "\"latency_ms\":%u,\"min_rtt_ms\":%u,\"sent_loss\":%.4f",
                c.GetEstimatedMbps(), c.PacingRate(), c.BytesInFlight(), c.ConnectionWeightSaveValue(), c.InflightCap(),
                static_cast<unsigned>(c.total_latency()), static_cast<unsigned>(c.bbr_min_rtt()),
                static_cast<double>(c.sent_loss()));
  return text;
}

}  // namespace brevanto_test
