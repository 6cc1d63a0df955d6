#ifndef PLATFORM_FOUNDATION_SYSTEM_LOG_H_
#define PLATFORM_FOUNDATION_SYSTEM_LOG_H_

#include <string>
#include <string_view>

namespace foundation {

// The system log of the client side and the platform glue (the engine has its own logger).
// Any thread may write.
class SystemLog {
 public:
  // Writes `message` as one line to syslog (LOG_INFO) and the same line to standard error,
  // which a later redirection of standard error therefore captures. On standard error the
  // line reads
  //   2026-01-31 14:25:01.123 program[pid:tid] message
  // with the local time. Line breaks inside the message are written as "\n" and "\r", so a
  // message is always one line. When standard error is itself the journal, the line is
  // written there only, not twice.
  static void write(std::string_view message);

  enum class Level { debug, info, error, fault };
  // One structured entry of the system journal (not standard error): the message with its
  // level, and the fields BREVANTO_SUBSYSTEM and BREVANTO_CATEGORY, which journalctl can
  // select on.
  static void writeEntry(std::string_view subsystem, std::string_view category, Level level,
                         std::string_view message);

  // The line that write() puts on standard error, without its line feed.
  static std::string format(std::string_view message);
  // True when JOURNAL_STREAM names the file that standard error is now.
  static bool standardErrorIsJournal();
};

}  // namespace foundation

#endif  // PLATFORM_FOUNDATION_SYSTEM_LOG_H_
