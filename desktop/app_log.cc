/*
 * Forwards application messages to the system log, turning the category and level enums into what
 * it takes and reading the subsystem name from a string that a mutex guards.
 */
#include "desktop/app_log.h"

#include <mutex>

#include "foundation/system_log.h"

namespace brevanto::desktop {
namespace {

constexpr char kDefaultSubsystem[] = "com.quindlevar.Brevanto";

std::mutex g_mutex;
std::string g_subsystem;  // guarded by g_mutex

foundation::SystemLog::Level LevelOf(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return foundation::SystemLog::Level::debug;
    case LogLevel::info:
      return foundation::SystemLog::Level::info;
    case LogLevel::error:
      return foundation::SystemLog::Level::error;
    case LogLevel::fault:
      return foundation::SystemLog::Level::fault;
  }
  // Reached only by a value outside the enumerators, which is then logged as info.
  return foundation::SystemLog::Level::info;
}

}  // namespace

std::string logSubsystem() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // An empty name stands for the default, so setting an empty identifier brings the default back.
  // The result is a copy made while the lock is held, so a concurrent setLogSubsystem() cannot
  // change it.
  return g_subsystem.empty() ? kDefaultSubsystem : g_subsystem;
}

void setLogSubsystem(const std::string& identifier) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_subsystem = identifier;
}

const char* logCategoryName(LogCategory category) {
  switch (category) {
    case LogCategory::utilities:
      return "Utilities";
    case LogCategory::controlCenter:
      return "Control Center";
    case LogCategory::lifeCycle:
      return "Life Cycle";
    case LogCategory::prompts:
      return "Prompts";
  }
  return "Utilities";
}

void appLog(LogCategory category, LogLevel level, const std::string& message) {
  foundation::SystemLog::writeEntry(logSubsystem(), logCategoryName(category), LevelOf(level), message);
}

}  // namespace brevanto::desktop
