#include "net/tcp_cca.h"

#include <linux/capability.h>
#include <linux/inet_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "rtc_base/critical_section.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

constexpr const char* kNames[] = {"auto", "system", "bbr",  "bbr1",     "bbr2", "bbr3",    "cubic",
                                  "htcp", "hybla",  "illinois", "reno", "vegas", "westwood"};

// The socket option of newer kernels that sets a socket's least retransmission time-out.
#ifndef TCP_RTO_MIN_US
#define TCP_RTO_MIN_US 45
#endif

constexpr const char* kAvailablePath = "/proc/sys/net/ipv4/tcp_available_congestion_control";
constexpr const char* kAllowedPath = "/proc/sys/net/ipv4/tcp_allowed_congestion_control";
constexpr const char* kRtoMinPath = "/proc/sys/net/ipv4/tcp_rto_min_us";
constexpr uint32_t kTcpDefaultRtoMinUs = 200000;

// Puts algorithm `name` on TCP socket `fd`; errno tells why when it fails.
bool SetAlgorithm(int fd, const char* name) {
  return setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, static_cast<socklen_t>(std::strlen(name))) == 0;
}

std::string ReadFile(const char* path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The system's least retransmission time-out for new sockets (the sysctl of newer kernels).
// The socket option sets no floor above the kernel's default.
uint32_t SystemRtoMinUs() {
  static const uint32_t value = [] {
    const unsigned long parsed = std::strtoul(ReadFile(kRtoMinPath).c_str(), nullptr, 10);
    return parsed > 0 ? static_cast<uint32_t>(std::min<unsigned long>(parsed, kTcpDefaultRtoMinUs))
                      : kTcpDefaultRtoMinUs;
  }();
  return value;
}

// Without CAP_NET_ADMIN the kernel only lets a process pick the algorithms it allows to all.
bool HasNetAdminCapability() {
  std::istringstream status(ReadFile("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    const unsigned long long effective = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (effective >> CAP_NET_ADMIN) & 1;
  }
  return false;
}

// The name stored in the settings; "auto" when it is not a string. Reading does not add
// missing members to the document.
std::string ReadTcpCcaSetting() {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  if (!store->isMember(brevantosettings::CONNECTION_SETTINGS)) return "auto";
  const Json::Value& section = (*store)[brevantosettings::CONNECTION_SETTINGS];
  if (!section.isObject()) return "auto";
  const char* key = brevantosettings::TCP_CCA.c_str();
  const Json::Value* value = section.find(key, key + std::strlen(key));
  return value != nullptr && value->isString() ? value->asString() : "auto";
}

}  // namespace

std::optional<TcpCcaValue> ToTcpCcaValue(const std::string& name) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (name == kNames[i]) return static_cast<TcpCcaValue>(i);
  }
  return std::nullopt;
}

const char* ToString(TcpCcaValue value) {
  const int index = static_cast<int>(value);
  return index >= 1 && index < static_cast<int>(std::size(kNames)) ? kNames[index] : kNames[0];
}

std::set<TcpCcaValue> TcpCcaAvailable() {
  std::istringstream names(ReadFile(HasNetAdminCapability() ? kAvailablePath : kAllowedPath));
  std::set<TcpCcaValue> available;
  std::string name;
  while (names >> name) {
    const std::optional<TcpCcaValue> value = ToTcpCcaValue(name);
    if (value && *value != TcpCcaValue::kAuto && *value != TcpCcaValue::kSystem)
      available.insert(*value);
  }
  return available;
}

bool IsTcpCcaAuto(TcpCcaValue value) { return std::strcmp(ToString(value), kNames[0]) == 0; }

TcpCcaResult TcpCcaApplyAutoChoice(int fd, TcpCcaValue choice) {
  TcpCcaResult result;
  if (fd < 0 || IsTcpCcaAuto(choice) || choice == TcpCcaValue::kSystem) return result;
  const char* name = ToString(choice);
  if (SetAlgorithm(fd, name)) {
    result.status = TcpCcaResult::kApplied;
    result.algorithm = name;
  }
  // A kernel without the option keeps its own floor.
  const int rto_min =
      static_cast<int>(choice == kTcpCcaLossyPathChoice ? kTcpCcaLossyPathRtoMinUs : SystemRtoMinUs());
  setsockopt(fd, IPPROTO_TCP, TCP_RTO_MIN_US, &rto_min, sizeof(rto_min));
  return result;
}

TcpCcaResult TcpCcaApply(int fd, TcpCcaContext context, TcpCcaValue value) {
  // "system" keeps the kernel's default algorithm.
  if (fd < 0 || value == TcpCcaValue::kSystem) return TcpCcaResult();
  // "auto" (and any value outside the enumeration, which reads as "auto"): a new socket is
  // presumed to be on a lossy path until its own bytes show otherwise (TcpCcaAutoSelector).
  // Where the kernel refuses the choice, its default stays, without complaint.
  if (IsTcpCcaAuto(value)) return TcpCcaApplyAutoChoice(fd, kTcpCcaLossyPathChoice);

  const char* name = ToString(value);
  TcpCcaResult result;
  if (SetAlgorithm(fd, name)) {
    result.status = TcpCcaResult::kApplied;
    result.algorithm = name;
    return result;
  }
  result.algorithm = name;
  result.status = TcpCcaResult::kFailed;
  result.error = errno;
  RTC_LOG(LS_ERROR) << name
                    << (context == TcpCcaContext::kSocketRegistered
                            ? " congestion control algorithm is not available, continuing anyway (err "
                            : " congestion control algorithm is not available (err ")
                    << result.error << ", " << std::strerror(result.error) << ")";
  return result;
}

bool TcpCcaRestartAutoChoice(int fd, TcpCcaValue choice) {
  if (fd < 0 || IsTcpCcaAuto(choice) || choice == TcpCcaValue::kSystem) return false;
  const char* name = ToString(choice);
  // A socket that refused the choice runs the kernel's default, which stays.
  char current[16] = {};  // the kernel's longest algorithm name and its end
  socklen_t length = sizeof(current);
  if (getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, current, &length) != 0 ||
      std::strncmp(current, name, sizeof(current)) != 0) {
    return false;
  }
  // Reno is built in and allowed to every process.
  return SetAlgorithm(fd, "reno") && SetAlgorithm(fd, name);
}

uint64_t TcpCcaKernelEstimate(int fd) {
  tcp_bbr_info info = {};
  socklen_t length = sizeof(info);
  if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_CC_INFO, &info, &length) != 0 || length < sizeof(info)) return 0;
  return (uint64_t{info.bbr_bw_hi} << 32) | info.bbr_bw_lo;
}

std::optional<TcpCcaValue> TcpCcaFromSettings() {
  const std::string name = ReadTcpCcaSetting();
  const std::optional<TcpCcaValue> value = ToTcpCcaValue(name);
  if (!value) {
    static std::once_flag warned;
    std::call_once(warned, [&name] {
      RTC_LOG(LS_WARNING) << "Unknown tcp_cca value \"" << name
                          << "\" — treating as no-op (further unknown values this process will be "
                             "silently ignored)";
    });
  }
  return value;
}

TcpCcaResult TcpCcaApplyFromSettings(int fd) {
  if (fd < 0) return TcpCcaResult();
  const std::optional<TcpCcaValue> value = TcpCcaFromSettings();
  if (!value) return TcpCcaResult();
  return TcpCcaApply(fd, TcpCcaContext::kSocketRegistered, *value);
}

const TcpPathReading& TcpCcaAutoSelector::Newest() const {
  return readings_[(next_ + kWindowReadings - 1) % kWindowReadings];
}

const TcpPathReading& TcpCcaAutoSelector::Oldest() const {
  return readings_[(next_ + kWindowReadings - count_) % kWindowReadings];
}

const TcpPathReading& TcpCcaAutoSelector::At(size_t i) const {
  return readings_[(next_ + kWindowReadings - count_ + i) % kWindowReadings];
}

bool TcpCcaAutoSelector::StartOvershoot(size_t i) const {
  const uint64_t retransmitted = At(i).retransmittedBytes - At(i - 1).retransmittedBytes;
  return retransmitted != 0 && At(i).sentBytes <= start_sent_mark_ &&
         retransmitted * 1000 > (At(i).sentBytes - At(i - 1).sentBytes) * kSingleStepPerMille;
}

bool TcpCcaAutoSelector::LossyPath(bool single_step) const {
  const uint64_t sent = Newest().sentBytes - Oldest().sentBytes;
  uint64_t retransmitted = 0;
  size_t steps = 0;
  size_t last = 0;  // the last step that counts
  for (size_t i = 1; i < count_; ++i) {
    const uint64_t step_retransmitted = At(i).retransmittedBytes - At(i - 1).retransmittedBytes;
    if (step_retransmitted == 0 || StartOvershoot(i)) continue;
    retransmitted += step_retransmitted;
    ++steps;
    last = i;
  }
  if (retransmitted * 1000 < sent * kLossyPerMille) return false;
  if (steps >= kLossySteps) return true;
  if (steps == 0 || !single_step) return false;
  // The one step that retransmitted, judged by what it sent itself: a burst diluted over the
  // window would pass otherwise.
  return (At(last).retransmittedBytes - At(last - 1).retransmittedBytes) * 1000 <=
         (At(last).sentBytes - At(last - 1).sentBytes) * kSingleStepPerMille;
}

bool TcpCcaAutoSelector::Queued(uint32_t srtt_us, uint32_t min_rtt_us) {
  return min_rtt_us != 0 && srtt_us > min_rtt_us + std::max(min_rtt_us / 4, kQueueAllowanceUs);
}

bool TcpCcaAutoSelector::NoQueueAtAnyStep() const {
  const uint32_t min_rtt = Newest().minRttUs;
  if (min_rtt == 0) return false;
  for (size_t i = 0; i < count_; ++i) {
    if (Queued(At(i).srttUs, min_rtt)) return false;
  }
  return true;
}

bool TcpCcaAutoSelector::CleanStretchDone() {
  const TcpPathReading& previous = At(count_ - 2);
  const uint64_t retransmitted = Newest().retransmittedBytes - previous.retransmittedBytes;
  if (retransmitted == 0) {
    clean_bytes_ += Newest().sentBytes - previous.sentBytes;
  } else if (!Queued(Newest().srttUs, Newest().minRttUs) && !StartOvershoot(count_ - 1)) {
    // Lost without a queue, or with no round trip to tell: the stretch starts again. Behind a
    // queue, or in a burst of the tunnel's own start, the loss is a buffer's and says nothing of
    // the path.
    clean_bytes_ = 0;
  }
  return clean_bytes_ >= kCleanPathBytes;
}

double TcpCcaAutoSelector::WindowLossRatio() const {
  if (count_ < 2) return 0;
  const uint64_t sent = Newest().sentBytes - Oldest().sentBytes;
  return sent == 0 ? 0 : static_cast<double>(Newest().retransmittedBytes - Oldest().retransmittedBytes) / sent;
}

bool TcpCcaAutoSelector::KernelEstimateCollapsed(uint64_t estimate, uint16_t now) {
  // A move to another choice forgets the peak (Adopt).
  if (choice_ != kTcpCcaLossyPathChoice) return false;
  if (static_cast<uint16_t>(now - peak_time_) > kPeakEstimateMs || estimate >= peak_estimate_) {
    peak_estimate_ = estimate;
    peak_time_ = now;
    return false;
  }
  if (estimate * 4 >= peak_estimate_) return false;
  // The caller starts the algorithm afresh: so does its clock to the next refresh.
  Refreshed(now);
  return true;
}

bool TcpCcaAutoSelector::RefreshDue(uint16_t now) const {
  return choice_ == kTcpCcaLossyPathChoice &&
         (!refreshed_ || static_cast<uint16_t>(now - refresh_time_) >= kLossyChoiceRefreshMs);
}

void TcpCcaAutoSelector::Refreshed(uint16_t now) {
  refreshed_ = true;
  refresh_time_ = now;
  peak_estimate_ = 0;
  peak_time_ = now;
}

bool TcpCcaAutoSelector::Adopt(TcpCcaValue choice) {
  calm_readings_ = 0;
  presumed_ = false;
  if (choice == choice_) return false;
  choice_ = choice;
  peak_estimate_ = 0;
  // A move puts the algorithm on the socket anew, on its own clock.
  refreshed_ = false;
  return true;
}

bool TcpCcaAutoSelector::Update(const TcpPathReading& reading, bool own_start) {
  if (count_ > 0 && (reading.sentBytes < Newest().sentBytes ||
                     reading.retransmittedBytes < Newest().retransmittedBytes)) {
    count_ = 0;
    calm_readings_ = 0;
    start_sent_mark_ = 0;
  }
  readings_[next_] = reading;
  readings_[next_].srttUs = std::max(reading.srttUs, step_peak_srtt_us_);
  step_peak_srtt_us_ = 0;
  next_ = (next_ + 1) % kWindowReadings;
  count_ = std::min(count_ + 1, kWindowReadings);
  if (count_ < 2) return false;

  const uint64_t sent = Newest().sentBytes - Oldest().sentBytes;
  const uint64_t retransmitted = Newest().retransmittedBytes - Oldest().retransmittedBytes;
  if (choice_ == kTcpCcaCleanPathChoice || presumed_) {
    // A segment lost while the socket carried only keepalives can be no queue's; else too little
    // sent says nothing. In a window that reaches back into the tunnel's own start a single
    // retransmitting step is that start's overshoot (a clean path's socket moved for one kept the
    // link's buffer full); random loss takes segments in most steps.
    const bool idle_loss = count_ == kWindowReadings && retransmitted != 0 && sent <= kIdleWindowBytes;
    if (own_start && sent >= kJudgedBytes) start_sent_mark_ = reading.sentBytes;
    const bool past_start = Oldest().sentBytes >= start_sent_mark_;
    if ((idle_loss || (sent >= kJudgedBytes && LossyPath(past_start))) && NoQueueAtAnyStep()) {
      if (!presumed_) return Adopt(kTcpCcaLossyPathChoice);
      // What was presumed is now judged: the choice stays.
      presumed_ = false;
      return false;
    }
    if (!presumed_ || !CleanStretchDone()) return false;
    return Adopt(kTcpCcaCleanPathChoice);
  }
  // Too little sent to tell: the choice stays and a calm stretch neither grows nor ends.
  if (sent < kJudgedBytes) return false;
  if (retransmitted * 10000 >= sent * kCalmPerTenThousand) {
    calm_readings_ = 0;
    return false;
  }
  if (++calm_readings_ < kCalmReadings) return false;
  return Adopt(kTcpCcaCleanPathChoice);
}

}  // namespace brevanto
