#include "foundation/system_log.h"

#include <errno.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace foundation {
namespace {

std::string OneLine(std::string_view message) {
  std::string line;
  line.reserve(message.size());
  for (char c : message) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  return line;
}

}  // namespace

std::string SystemLog::format(std::string_view message) {
  const int64_t micros = rtc::TimeUTCMicros();
  const time_t seconds = static_cast<time_t>(micros / rtc::kNumMicrosecsPerSec);
  struct tm local;
  localtime_r(&seconds, &local);
  char stamp[64];
  snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d.%03d ", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
           static_cast<int>(micros % rtc::kNumMicrosecsPerSec / 1000));
  std::string line = stamp;
  line += program_invocation_short_name;
  line += '[' + std::to_string(getpid()) + ':' + std::to_string(gettid()) + "] ";
  line += OneLine(message);
  return line;
}

bool SystemLog::standardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char rest = 0;
  if (sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat st;
  if (fstat(fileno(stderr), &st) != 0) return false;
  return st.st_dev == device && st.st_ino == inode;
}

void SystemLog::write(std::string_view message) {
  const std::string line = format(message) + '\n';
  if (!standardErrorIsJournal()) syslog(LOG_INFO, "%s", OneLine(message).c_str());
  rtc::LogMessage::WriteToStandardError(line);
}

void SystemLog::writeEntry(std::string_view subsystem, std::string_view category, Level level,
                           std::string_view message) {
  int priority = LOG_INFO;
  switch (level) {
    case Level::debug:
      priority = LOG_DEBUG;
      break;
    case Level::info:
      priority = LOG_INFO;
      break;
    case Level::error:
      priority = LOG_ERR;
      break;
    case Level::fault:
      priority = LOG_CRIT;
      break;
  }
  const std::string text = OneLine(message);
  const std::string subsystem_text(subsystem);
  const std::string category_text(category);
  sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", priority, "BREVANTO_SUBSYSTEM=%s",
                  subsystem_text.c_str(), "BREVANTO_CATEGORY=%s", category_text.c_str(), "SYSLOG_IDENTIFIER=%s",
                  program_invocation_short_name, nullptr);
}

}  // namespace foundation
