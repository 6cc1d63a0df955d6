#ifndef PLATFORM_RTC_BASE_LOGGING_H_
#define PLATFORM_RTC_BASE_LOGGING_H_

#include <atomic>
#include <sstream>
#include <string>
#include <string_view>

namespace rtc {

enum LoggingSeverity {
  LS_VERBOSE,
  LS_INFO,
  LS_WARNING,
  LS_ERROR,
  LS_NONE,
};

// Receives every finished log line at or above the level it was added with.
class LogSink {
 public:
  LogSink() = default;
  virtual ~LogSink() = default;
  // `message` is the whole formatted line, ending in a line feed.
  virtual void OnLogMessage(const std::string& message) = 0;
  virtual void OnLogMessage(const std::string& message, LoggingSeverity severity) {
    (void)severity;
    OnLogMessage(message);
  }
};

// One log line, built through stream() and delivered to the sinks when it is destroyed.
// Lines read:
//   [SSS:mmm][MM-DD-YY hh:mm:ss] thread file.cc:123: message
// with the seconds and milliseconds since logging started and the local time.
class LogMessage {
 public:
  LogMessage(const char* file, int line, LoggingSeverity sev);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

  // True when a line of this severity would reach no output.
  static bool IsNoop(LoggingSeverity sev) {
    return sev < min_severity_.load(std::memory_order_relaxed);
  }

  static void AddLogToStream(LogSink* sink, LoggingSeverity min_sev);
  static void RemoveLogToStream(LogSink* sink);
  // Lowest severity written to standard error; LS_NONE turns it off (the default).
  static void LogToDebug(LoggingSeverity min_sev);
  static LoggingSeverity GetLogToDebug();
  static void LogTimestamps(bool on);
  static void LogThreads(bool on);
  // Space-separated words: "tstamp", "thread", and a level for standard error
  // ("verbose", "info", "warning", "error", "none").
  static void ConfigureLogging(const char* params);
  // Milliseconds since logging started.
  static int64_t LogStartTime();
  // Writes `line` to standard error the way log lines go there: one at a time, each after
  // the standard-error guard. For other writers of whole lines (the system log's).
  static void WriteToStandardError(std::string_view line);
  // Called with the size of every line before it goes to standard error, one line at a time;
  // it may put another file in place of standard error. Null: none (the default).
  using StandardErrorGuard = void (*)(size_t line_bytes);
  static void SetStandardErrorGuard(StandardErrorGuard guard);

 private:
  static void UpdateMinSeverity();
  static std::atomic<int> min_severity_;

  LoggingSeverity severity_;
  std::ostringstream stream_;
};

// Makes `LOG_STREAM << ...` a void expression so that it fits the ternary in RTC_LOG.
class LogMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

const char* SeverityName(LoggingSeverity sev);

}  // namespace rtc

#define RTC_LOG_FILE_LINE(sev, file, line)                                     \
  ::rtc::LogMessage::IsNoop(sev) ? (void)0                                     \
                                 : ::rtc::LogMessageVoidify() &                \
                                       ::rtc::LogMessage(file, line, sev).stream()

#define RTC_LOG(sev) RTC_LOG_FILE_LINE(::rtc::sev, __FILE__, __LINE__)
#define RTC_LOG_V(sev) RTC_LOG_FILE_LINE(sev, __FILE__, __LINE__)
#define RTC_LOG_ERRNO(sev) RTC_LOG(sev) << "[errno " << errno << "] "

#endif  // PLATFORM_RTC_BASE_LOGGING_H_
