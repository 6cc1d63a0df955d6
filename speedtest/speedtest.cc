/*
 * Measures the tunnel's throughput with libiperf client runs and turns the figures into one JSON
 * result or one error. StartTest posts a single delayed message to a fresh thread, where OnMessage
 * runs either a download and an upload, or a TCP probe followed by UDP runs that step down the
 * list of video qualities. Each of these runs goes through RunClient, which publishes the running
 * library object under lock_, blocks in the library and parses its JSON output. CancelTest works
 * from the controlling thread: it sets a flag that the test thread checks between steps and shuts
 * down the control connection of a run under way. The thread outlives its test, so CancelTest or
 * StopTest must come before the next StartTest.
 */
#include "speedtest/speedtest.h"

#include <arpa/inet.h>
#include <iperf_api.h>
#include <json/reader.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <thread>
#include <utility>

#include "base/log_helpers.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

constexpr char kErrorGeneral[] = "{{SPEEDTEST.ERROR.GENERAL}}";
constexpr char kTerminated[] = "Test terminated, returning";
// The error the runner logs for a run it interrupted itself.
constexpr char kInterruptedText[] = "test interrupted by user";
constexpr int kInterruptedNumber = 146;
// Where the library's own printing goes; the runner reads its JSON output as a string.
constexpr char kLibraryOutput[] = "/dev/null";

// Rate limit of the TCP probe in bit/s. A probe that reaches it gives 60000000 × 0.95 = 57000000,
// above the 50000000 of the top quality level, so a lower limit could put that level out of reach.
constexpr uint64_t kProbeBitrate = 60000000;
constexpr int kUdpBlockSize = 1200;
// Used in two ways: the share of a measured rate that a level may need, and the share of a level's
// bit rate that its UDP run must reach.
constexpr double kQualityFactor = 0.95;
// In percent, like the library's "lost_percent": 0.1 means one packet in a thousand, not one in
// ten.
constexpr double kLossThreshold = 0.1;

// Rounded half away from zero into 0..UINT64_MAX; NaN and values at or below 0 give 0.
uint64_t RoundToUnsigned(double value) {
  // Written as a negation so that NaN, which fails every comparison, also ends here.
  if (!(value > 0)) return 0;
  // The literal becomes 2^64 as a double, and converting a double that large to uint64_t is
  // undefined, so it is clamped first.
  if (value >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(std::floor(value + 0.5));
}

std::string Styled(const Json::Value& value) { return value.toStyledString(); }

// A rate in bits per second for the log: its digits and up to two decimals, never in the
// stream's exponent form ("1995000.5", not "2e+06").
std::string RateText(double rate) {
  std::string text = toFixedString(rate, 2);
  // Without a point, the zeros at the end belong to the number itself: stripping them would turn
  // "2000000" into "2". With one, "2000000.00" loses its zeros and then the bare point.
  if (text.find('.') == std::string::npos) return text;
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

// The library writes to its control connection after the runner has shut it down; the
// write must fail on this thread rather than raise SIGPIPE in the process.
void BlockSigpipeOnThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

Speedtest::Speedtest() { InitializeQualityLevels(); }

Speedtest::~Speedtest() {
  // A test still under way is cancelled rather than waited for; no slot sees its outcome.
  {
    // Signals are raised under this lock, so taking it waits for a slot that is still running; an
    // outcome raised later finds no slot connected.
    rtc::CritScope cs(&lock_);
    SignalTestResult.disconnect_all();
    SignalTestError.disconnect_all();
  }
  if (test_thread_) CancelTest();
}

// The bit rates must stay in descending order, because GetStreamQuality takes the first level that
// fits and relies on it being the highest. New names or frame rates also belong in
// kQualityLevelNames and kQualityLevelFrameRates.
void Speedtest::InitializeQualityLevels() {
  quality_levels_.clear();
  quality_levels_ = {
      {"4K", 60, 50000000},   {"4K", 30, 25000000},    {"1440p", 60, 18000000},
      {"1440p", 30, 12000000}, {"1080p", 60, 9000000}, {"1080p", 30, 6000000},
      {"720p", 60, 5000000},   {"720p", 30, 4000000},  {"480p", 30, 2000000},
  };
}

// Expects a numeric IPv4 or IPv6 address and is meant to be called between tests:
// IsControlConnection compares the current value with the peer of the running connection, and
// CancelTest shuts down only a connection that matches.
void Speedtest::SetServerIp(const std::string& address) {
  rtc::CritScope cs(&lock_);
  server_ip_ = address;
}

std::string Speedtest::GetServerIp() const {
  rtc::CritScope cs(&lock_);
  return server_ip_;
}

void Speedtest::SetStreamCount(uint32_t count) {
  rtc::CritScope cs(&lock_);
  stream_count_ = count;
}

void Speedtest::SetTimings(const Timings& timings) {
  rtc::CritScope cs(&lock_);
  timings_ = timings;
}

Speedtest::Timings Speedtest::GetTimings() const {
  rtc::CritScope cs(&lock_);
  return timings_;
}

void Speedtest::SetOutputSeam(OutputSeam seam) {
  rtc::CritScope cs(&lock_);
  output_seam_ = std::move(seam);
}

bool Speedtest::running() const { return test_thread_ != nullptr; }

Speedtest::TestType Speedtest::GetCurrentTestType() const {
  rtc::CritScope cs(&lock_);
  return test_thread_ ? test_type_ : NO_TEST;
}

void Speedtest::StartTest(bool streaming) {
  RTC_LOG(LS_INFO) << "Speedtest -> StartTest";
  // A finished test still counts as in progress here, since its thread object stays until StopTest
  // resets it.
  if (test_thread_) {
    RTC_LOG(LS_INFO) << "Speedtest already in progress, not starting a new test";
    return;
  }
  int delay_ms;
  {
    rtc::CritScope cs(&lock_);
    cancelled_ = false;
    test_type_ = streaming ? STREAMING_TEST : SPEED_TEST;
    // Taken before the start delay, so that delay also uses up part of the streaming test's
    // budget.
    start_ms_ = rtc::TimeMillis();
    delay_ms = timings_.start_delay_ms;
  }
  test_thread_ = rtc::Thread::Create();
  test_thread_->Start();
  test_thread_->PostDelayed(RTC_FROM_HERE, delay_ms, this, streaming ? MSG_STREAMING_TEST : MSG_SPEED_TEST);
}

void Speedtest::CancelTest() {
  RTC_LOG(LS_INFO) << "Canceling speedtest";
  int poll_ms;
  {
    rtc::CritScope cs(&lock_);
    // RunClient checks cancelled_ and sets running_test_ under this same lock. So either it sees
    // the cancel and never starts the run, or the run is already visible here and gets shut down
    // below.
    cancelled_ = true;
    if (running_test_) terminate_flag_.exchange(1);
    poll_ms = timings_.cancel_poll_ms;
  }
  {
    // Pause tests its condition while holding this mutex. Passing through it after cancelled_ is
    // set means the test thread either has yet to test the condition or is already waiting, so the
    // notification cannot be lost. lock_ must be released first: Pause takes pause_mutex_ and then
    // lock_, and the opposite order here could deadlock.
    std::lock_guard<std::mutex> wake(pause_mutex_);
  }
  pause_wake_.notify_all();
  // Until the running client returns, close its control connection: the client then
  // fails its run at once. During its connect there is none yet, so the cancel takes
  // effect when the connect ends.
  for (;;) {
    {
      // Taken anew in each round and released before the sleep, because RunClient needs it to
      // clear running_test_, which is what ends this loop.
      rtc::CritScope cs(&lock_);
      if (!running_test_) break;
      terminate_flag_.exchange(1);
      const int fd = iperf_get_control_socket(running_test_);
      // The library owns the descriptor, so it is shut down but not closed here. The check
      // beforehand keeps a number that now belongs to some other socket from being shut down.
      if (IsControlConnection(fd)) ::shutdown(fd, SHUT_RDWR);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  StopTest();
}

void Speedtest::StopTest() {
  if (test_thread_) {
    RTC_LOG(LS_INFO) << "Speedtest StopTest";
    // Stop joins the thread, so lock_ must not be held here and the call must not come from the
    // test thread or a slot. A message still waiting out the start delay is not run; without a
    // cancel, a test already running is waited for to its end.
    test_thread_->Stop();
    test_thread_.reset();
  }
  rtc::CritScope cs(&lock_);
  test_type_ = NO_TEST;
  running_test_ = nullptr;
}

// Reads server_ip_ without locking, so the caller must hold lock_. Any failed query counts as no
// match.
bool Speedtest::IsControlConnection(int fd) const {
  if (fd < 0) return false;
  int type = 0;
  socklen_t length = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  int protocol = 0;
  // getsockopt and getpeername write the actual size back into length, so it is set again before
  // each call.
  length = sizeof(protocol);
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 || protocol != IPPROTO_TCP) return false;
  sockaddr_storage peer{};
  length = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    in_addr server{};
    return ntohs(in->sin_port) == kServerPort && inet_pton(AF_INET, server_ip_.c_str(), &server) == 1 &&
           server.s_addr == in->sin_addr.s_addr;
  }
  if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    in6_addr server{};
    return ntohs(in6->sin6_port) == kServerPort && inet_pton(AF_INET6, server_ip_.c_str(), &server) == 1 &&
           std::memcmp(&server, &in6->sin6_addr, sizeof(server)) == 0;
  }
  return false;
}

// Runs on the test thread. The signal mask belongs to a thread, so SIGPIPE has to be blocked here
// and not in StartTest.
void Speedtest::OnMessage(rtc::Message* msg) {
  BlockSigpipeOnThisThread();
  switch (msg->message_id) {
    case MSG_SPEED_TEST:
      ExecuteSpeedTest();
      break;
    case MSG_STREAMING_TEST:
      ExecuteStreamingTest();
      break;
    default:
      break;
  }
}

bool Speedtest::Cancelled() const {
  rtc::CritScope cs(&lock_);
  return cancelled_;
}

void Speedtest::Pause(int ms) {
  std::unique_lock<std::mutex> lock(pause_mutex_);
  // The condition is tested before the first wait, so a test that is already cancelled does not
  // pause at all.
  pause_wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Cancelled(); });
}

// The lock is recursive, so a slot may call the getters on this thread, but it must not wait for
// another thread that needs the lock. Quit only ends the message loop; the thread object remains
// for StopTest.
void Speedtest::ReportResult(const Json::Value& result) {
  rtc::CritScope cs(&lock_);
  SignalTestResult(Json::Value(result));
  if (rtc::Thread* current = rtc::Thread::Current()) current->Quit();
}

void Speedtest::ReportError() {
  rtc::CritScope cs(&lock_);
  SignalTestError(kErrorGeneral, test_type_);
  if (rtc::Thread* current = rtc::Thread::Current()) current->Quit();
}

Speedtest::ParsedResult Speedtest::ParseResult(const char* text, bool udp) {
  ParsedResult parsed;
  if (!text) return parsed;
  Json::Value root;
  Json::Reader reader;
  if (!reader.parse(text, text + std::strlen(text), root, false) || !root.isObject() || !root.isMember("end")) {
    return parsed;
  }
  const Json::Value& end = root["end"];
  if (!end.isObject()) return parsed;
  // For TCP the receiving side's total is used, since the sender's also counts data that was still
  // in buffers and had not arrived.
  const Json::Value& sum = end[udp ? "sum" : "sum_received"];
  if (!sum.isObject() || !sum["bits_per_second"].isNumeric()) return parsed;
  parsed.throughput = sum["bits_per_second"].asDouble();
  parsed.valid = true;
  if (udp) {
    if (sum["lost_percent"].isNumeric()) parsed.loss = sum["lost_percent"].asDouble();
    if (sum["jitter_ms"].isNumeric()) {
      const double jitter = std::round(sum["jitter_ms"].asDouble());
      // Clamped before the cast because a double outside the range of uint16_t has no defined
      // conversion: 2.6 ms was rounded to 3, 70000 becomes 65535, and NaN or a negative value
      // becomes 0.
      parsed.jitter = jitter > 0 ? static_cast<uint16_t>(std::min(jitter, 65535.0)) : 0;
    }
  }
  RTC_LOG(LS_INFO) << "Parsed result " << RateText(parsed.throughput) << ", loss = " << parsed.loss;
  return parsed;
}

// Works in a fixed order: set up under the lock, run without it, withdraw the object from
// CancelTest, read the output, then free. Errors are reported in here, so callers simply return on
// false; a run cancelled before its start reports nothing.
bool Speedtest::RunClient(const char* what, const std::string& run, bool udp,
                          const std::function<void(iperf_test*)>& configure, ParsedResult* parsed) {
  iperf_test* test = iperf_new_test();
  if (!test) {
    RTC_LOG(LS_ERROR) << "Failed to create iperf test";
    ReportError();
    return false;
  }
  iperf_defaults(test);
  OutputSeam seam;
  {
    rtc::CritScope cs(&lock_);
    if (cancelled_) {
      RTC_LOG(LS_INFO) << kTerminated;
      iperf_free_test(test);
      return false;
    }
    terminate_flag_.store(0);
    running_test_ = test;
    iperf_set_test_role(test, 'c');
    iperf_set_test_connect_timeout(test, timings_.connect_timeout_ms);
    iperf_set_test_server_hostname(test, server_ip_.c_str());
    iperf_set_test_json_output(test, 1);
    // Copied so that the seam can later be called without holding the lock.
    seam = output_seam_;
  }
  configure(test);
  iperf_set_test_logfile(test, kLibraryOutput);
  iperf_open_logfile(test);

  // Blocks for the whole run and must do so without lock_, or CancelTest could not reach the
  // control connection.
  const int rc = iperf_run_client(test);
  // Read at once, before a further library call can change it.
  const int error = i_errno;
  {
    rtc::CritScope cs(&lock_);
    // Must come before iperf_free_test, since CancelTest uses the object for as long as this
    // pointer is set.
    running_test_ = nullptr;
  }
  // The string belongs to the test object and is gone after iperf_free_test; what is needed later
  // is copied.
  const char* output = iperf_get_test_json_output_string(test);
  // With JSON output the library ends most failed runs with 0 and names the error in the
  // output's "error" member instead.
  std::string error_text = rc < 0 ? iperf_strerror(error) : std::string();
  if (rc >= 0 && output) {
    Json::Value root;
    Json::Reader reader;
    if (reader.parse(output, output + std::strlen(output), root, false) && root.isObject() &&
        root["error"].isString()) {
      error_text = root["error"].asString();
    }
  }
  if (!error_text.empty()) {
    // Changes only the log text. A run interrupted by CancelTest still raises SignalTestError like
    // any other failed run.
    const bool interrupted = terminate_flag_.load() != 0;
    RTC_LOG(LS_ERROR) << "Error running " << what << ": " << (interrupted ? kInterruptedText : error_text) << " ("
                      << (interrupted ? kInterruptedNumber : error) << ")";
    iperf_close_logfile(test);
    iperf_free_test(test);
    ReportError();
    return false;
  }
  RTC_LOG(LS_INFO) << "Test ran successfully";
  std::string text = output ? output : "";
  if (seam) text = seam(run, text);
  if (udp || run == "probe") RTC_LOG(LS_INFO) << text;
  *parsed = ParseResult(output || seam ? text.c_str() : nullptr, udp);
  iperf_close_logfile(test);
  iperf_free_test(test);
  if (!parsed->valid) {
    // A run whose output names no throughput measured nothing; 0 bit/s would be a false figure.
    RTC_LOG(LS_ERROR) << "No throughput in the output of the " << run << " run";
    ReportError();
    return false;
  }
  return true;
}

// The result holds "type", "download" and "upload", both rates in bit/s. If either direction
// fails, no partial result is raised.
void Speedtest::ExecuteSpeedTest() {
  Json::Value result(Json::objectValue);
  result["type"] = SPEED_TEST;
  if (!ExecuteSpeedTestSegment(true, result)) return;
  if (Cancelled()) {
    RTC_LOG(LS_INFO) << kTerminated;
    return;
  }
  Pause(GetTimings().pause_ms);
  if (!ExecuteSpeedTestSegment(false, result)) return;
  RTC_LOG(LS_INFO) << "Finished running download and upload, result = " << Styled(result);
  ReportResult(result);
}

bool Speedtest::ExecuteSpeedTestSegment(bool download, Json::Value& result) {
  const char* direction = download ? "download" : "upload";
  if (Cancelled()) {
    RTC_LOG(LS_INFO) << kTerminated;
    return false;
  }
  RTC_LOG(LS_INFO) << "Starting speedtest " << direction;
  Timings timings;
  uint32_t streams;
  {
    rtc::CritScope cs(&lock_);
    timings = timings_;
    streams = stream_count_;
  }
  ParsedResult parsed;
  const bool ran = RunClient(
      "speedtest", direction, false,
      [&](iperf_test* test) {
        iperf_set_test_duration(test, timings.speed_run_s);
        iperf_set_test_num_streams(test, static_cast<int>(streams));
        // The omitted seconds come on top of the duration and are left out of the figures: by
        // default each direction runs for 12 s and the last 6 s count.
        iperf_set_test_omit(test, timings.speed_omit_s);
        // In reverse mode the server sends and this client receives, which makes the run a
        // download.
        iperf_set_test_reverse(test, download ? 1 : 0);
      },
      &parsed);
  if (!ran) return false;
  result[direction] = parsed.throughput;
  RTC_LOG(LS_INFO) << "Finished speedtest " << direction;
  return true;
}

QualityLevel Speedtest::GetStreamQuality(double throughput, double factor) const {
  // A probe of 10000000 bit/s with factor 0.95 gives 9500000, which skips the levels down to
  // 12000000 and picks 1080p at 60 fps with 9000000.
  const uint64_t target = RoundToUnsigned(throughput * factor);
  for (const QualityLevel& level : quality_levels_) {
    if (level.bitrate <= target) return level;
  }
  RTC_LOG(LS_INFO) << "Did not find a supported quality for result " << RateText(throughput * factor);
  return QualityLevel();
}

// Subtracting 1 puts the value below the failed level even without loss, so the search always
// moves down and ends. Higher loss skips levels: 60 percent at 50000000 gives about 20000000,
// times 0.95 about 19000000, hence 1440p at 60 fps instead of 4K at 30. The bit rate must not be
// 0, as the subtraction is unsigned.
double Speedtest::StepDownThroughput(uint64_t bitrate, double loss) {
  const double factor = loss > 0 && loss <= 100 ? (100 - loss) / 100 : 1;
  return factor * static_cast<double>(bitrate - 1);
}

bool Speedtest::UdpRunPasses(double loss, double upload, uint64_t bitrate) {
  return loss <= kLossThreshold && upload >= kQualityFactor * static_cast<double>(bitrate);
}

// Writes its figures over those of the previous attempt, so `result` describes the latest run that
// succeeded in the library, whether or not it confirmed its level.
bool Speedtest::ExecuteStreamingTestSegment(bool udp, uint64_t bitrate, Json::Value& result) {
  if (Cancelled()) {
    RTC_LOG(LS_INFO) << kTerminated;
    return false;
  }
  RTC_LOG(LS_INFO) << "Starting streaming upload";
  const Timings timings = GetTimings();
  ParsedResult parsed;
  const bool ran = RunClient(
      "streaming test", udp ? "udp" : "probe", udp,
      [&](iperf_test* test) {
        iperf_set_test_num_streams(test, 1);
        iperf_set_test_rate(test, bitrate);
        iperf_set_test_reverse(test, 0);
        if (udp) {
          set_protocol(test, Pudp);
          iperf_set_test_blksize(test, kUdpBlockSize);
          iperf_set_test_duration(test, timings.udp_run_s);
          iperf_set_test_omit(test, 0);
        } else {
          iperf_set_test_duration(test, timings.probe_run_s);
          iperf_set_test_omit(test, timings.probe_omit_s);
        }
      },
      &parsed);
  if (!ran) return false;
  result["upload"] = parsed.throughput;
  if (udp) {
    result["loss"] = parsed.loss;
    result["jitter"] = static_cast<int>(parsed.jitter);
    RTC_LOG(LS_INFO) << "Finished streaming UDP test " << bitrate;
  } else {
    RTC_LOG(LS_INFO) << "Finished streaming TCP test probe";
  }
  return true;
}

// The probe gives the starting level, and UDP runs then try it and lower ones until one passes,
// the list ends or the time runs out. The last two cases still raise a result, with an empty
// resolution and 0 fps, and not an error.
void Speedtest::ExecuteStreamingTest() {
  Json::Value probe_result(Json::objectValue);
  if (!ExecuteStreamingTestSegment(false, kProbeBitrate, probe_result)) return;
  if (Cancelled()) {
    RTC_LOG(LS_INFO) << kTerminated;
    return;
  }
  const double probe = probe_result["upload"].asDouble();
  if (probe <= 0) {
    RTC_LOG(LS_ERROR) << "Did not get valid TCP result, stopping test";
    ReportError();
    return;
  }
  Json::Value result(Json::objectValue);
  result["type"] = STREAMING_TEST;
  result["download"] = 0.0;

  const Timings timings = GetTimings();
  int64_t start_ms;
  {
    rtc::CritScope cs(&lock_);
    start_ms = start_ms_;
  }
  // Whether one more UDP attempt (its pause, its run and a margin) ends within the budget.
  const auto attempt_fits = [&] {
    // By default 3000 + 15000 + 5000 = 23000 ms, so no attempt begins later than 152000 ms after
    // StartTest.
    const int64_t attempt_ms = timings.pause_ms + int64_t{timings.udp_run_s} * 1000 + timings.udp_margin_ms;
    return rtc::TimeMillis() + attempt_ms - start_ms <= timings.streaming_budget_ms;
  };
  // Fills in the probe's rate so that the result has the same members when no UDP run took place.
  const auto no_udp_run = [&] {
    result["upload"] = probe;
    result["jitter"] = 0;
    result["loss"] = 0;
  };

  // Stays 0 until a run passes. No level has a bit rate of 0 or less, so the final lookup then
  // yields the empty level.
  uint64_t final_bitrate = 0;
  QualityLevel level = GetStreamQuality(probe, kQualityFactor);
  if (level.empty()) {
    RTC_LOG(LS_INFO) << "Not running UDP test for TCP result " << RateText(probe);
    no_udp_run();
  } else {
    bool udp_ran = false;
    for (;;) {
      if (Cancelled()) {
        RTC_LOG(LS_INFO) << kTerminated;
        return;
      }
      if (!attempt_fits()) {
        RTC_LOG(LS_WARNING) << "No time left for a UDP test at " << level.bitrate
                            << ", reporting the streaming test without a confirmed quality";
        // After at least one UDP run, its measured figures are kept in preference to the probe's.
        if (!udp_ran) no_udp_run();
        break;
      }
      Pause(timings.pause_ms);
      RTC_LOG(LS_INFO) << "Running UDP test for " << level.name << " @" << static_cast<int>(level.fps) << "fps at "
                       << level.bitrate;
      if (!ExecuteStreamingTestSegment(true, level.bitrate, result)) return;
      udp_ran = true;
      const double loss = result["loss"].asDouble();
      const double upload = result["upload"].asDouble();
      const double speed_threshold = kQualityFactor * static_cast<double>(level.bitrate);
      RTC_LOG(LS_INFO) << "Result loss = " << loss << ", loss threshold = " << kLossThreshold
                       << ", pass = " << (loss <= kLossThreshold);
      RTC_LOG(LS_INFO) << "Result speed = " << RateText(upload) << ", attempted = " << level.bitrate
                       << ", speed threshold = " << RateText(speed_threshold) << ", pass = " << (upload >= speed_threshold);
      if (UdpRunPasses(loss, upload, level.bitrate)) {
        RTC_LOG(LS_INFO) << "Test was successful at " << level.name << " @" << static_cast<int>(level.fps) << "fps"
                         << ", " << level.bitrate;
        final_bitrate = level.bitrate;
        break;
      }
      RTC_LOG(LS_INFO) << "Test was not sufficient, trying the next quality level on the list";
      level = GetStreamQuality(StepDownThroughput(level.bitrate, loss), kQualityFactor);
      if (level.empty()) break;
    }
  }
  // Factor 1.0 because the value is already a level's exact bit rate; 0.95 would select a lower
  // level than the one confirmed.
  const QualityLevel final_level = GetStreamQuality(static_cast<double>(final_bitrate), 1.0);
  result["resolution"] = final_level.name;
  result["fps"] = static_cast<int>(final_level.fps);
  RTC_LOG(LS_INFO) << "Finished running streaming test, result = " << Styled(result);
  ReportResult(result);
}

}  // namespace brevanto
