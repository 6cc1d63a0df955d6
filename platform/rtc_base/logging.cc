#include "rtc_base/logging.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"

namespace rtc {
namespace {

struct LoggingState {
  // Recursive: a sink may log while it handles a line.
  std::recursive_mutex mutex;
  std::vector<std::pair<LogSink*, LoggingSeverity>> sinks;
  LoggingSeverity debug_severity = LS_NONE;
  LogMessage::StandardErrorGuard guard = nullptr;
  bool timestamps = true;
  bool threads = true;
};

LoggingState& State() {
  static LoggingState* state = new LoggingState();
  return *state;
}

const char* BaseName(const char* path) {
  const char* slash = path ? std::strrchr(path, '/') : nullptr;
  return slash ? slash + 1 : (path ? path : "");
}

}  // namespace

std::atomic<int> LogMessage::min_severity_{LS_NONE};

const char* SeverityName(LoggingSeverity sev) {
  switch (sev) {
    case LS_VERBOSE:
      return "verbose";
    case LS_INFO:
      return "info";
    case LS_WARNING:
      return "warn";
    case LS_ERROR:
      return "error";
    default:
      return "none";
  }
}

// The elapsed time of a line is the process's real running time: a fake clock a test sets
// must not move it, or the first line logged under one would fix the start for good.
int64_t LogMessage::LogStartTime() {
  static const int64_t start = SystemTimeNanos() / kNumNanosecsPerMillisec;
  return start;
}

LogMessage::LogMessage(const char* file, int line, LoggingSeverity sev) : severity_(sev) {
  LoggingState& state = State();
  bool timestamps;
  bool threads;
  {
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    timestamps = state.timestamps;
    threads = state.threads;
  }
  if (timestamps) {
    int64_t elapsed = SystemTimeNanos() / kNumNanosecsPerMillisec - LogStartTime();
    time_t wall = static_cast<time_t>(TimeUTCMillis() / 1000);
    tm local;
    localtime_r(&wall, &local);
    char buf[64];
    snprintf(buf, sizeof(buf), "[%03lld:%03lld][%02d-%02d-%02d %02d:%02d:%02d] ",
             static_cast<long long>(elapsed / 1000), static_cast<long long>(elapsed % 1000), local.tm_mon + 1,
             local.tm_mday, local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
    stream_ << buf;
  }
  if (threads) {
    Thread* current = Thread::Current();
    if (current && !current->name().empty()) {
      stream_ << current->name() << ' ';
    } else {
      stream_ << static_cast<long>(syscall(SYS_gettid)) << ' ';
    }
  }
  stream_ << BaseName(file) << ':' << line << ": ";
}

LogMessage::~LogMessage() {
  stream_ << '\n';
  const std::string line = stream_.str();
  LoggingState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (severity_ >= state.debug_severity) WriteToStandardError(line);
  for (auto& [sink, min_sev] : state.sinks) {
    if (severity_ >= min_sev) sink->OnLogMessage(line, severity_);
  }
}

void LogMessage::WriteToStandardError(std::string_view line) {
  LoggingState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (state.guard) state.guard(line.size());
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

void LogMessage::SetStandardErrorGuard(StandardErrorGuard guard) {
  LoggingState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  state.guard = guard;
}

void LogMessage::UpdateMinSeverity() {
  LoggingState& state = State();
  int min_sev = state.debug_severity;
  for (auto& entry : state.sinks) min_sev = std::min<int>(min_sev, entry.second);
  min_severity_.store(min_sev);
}

void LogMessage::AddLogToStream(LogSink* sink, LoggingSeverity min_sev) {
  LoggingState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  LogStartTime();
  state.sinks.emplace_back(sink, min_sev);
  UpdateMinSeverity();
}

void LogMessage::RemoveLogToStream(LogSink* sink) {
  LoggingState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  for (auto it = state.sinks.begin(); it != state.sinks.end(); ++it) {
    if (it->first == sink) {
      state.sinks.erase(it);
      break;
    }
  }
  UpdateMinSeverity();
}

void LogMessage::LogToDebug(LoggingSeverity min_sev) {
  LoggingState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  state.debug_severity = min_sev;
  UpdateMinSeverity();
}

LoggingSeverity LogMessage::GetLogToDebug() {
  LoggingState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  return state.debug_severity;
}

void LogMessage::LogTimestamps(bool on) {
  LoggingState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  state.timestamps = on;
}

void LogMessage::LogThreads(bool on) {
  LoggingState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  state.threads = on;
}

void LogMessage::ConfigureLogging(const char* params) {
  if (!params) return;
  std::istringstream words(params);
  std::string word;
  while (words >> word) {
    if (word == "tstamp") {
      LogTimestamps(true);
    } else if (word == "thread") {
      LogThreads(true);
    } else if (word == "verbose" || word == "sensitive") {
      LogToDebug(LS_VERBOSE);
    } else if (word == "info") {
      LogToDebug(LS_INFO);
    } else if (word == "warning" || word == "warn") {
      LogToDebug(LS_WARNING);
    } else if (word == "error") {
      LogToDebug(LS_ERROR);
    } else if (word == "none") {
      LogToDebug(LS_NONE);
    }
  }
  LogStartTime();
}

}  // namespace rtc
