#ifndef DESKTOP_APP_LOG_H_
#define DESKTOP_APP_LOG_H_

#include <string>

// The application's system-log handles: entries of one subsystem, by category. Any thread.
namespace brevanto::desktop {

enum class LogCategory { utilities, controlCenter, lifeCycle, prompts };
enum class LogLevel { debug, info, error, fault };

// "com.quindlevar.Brevanto" unless the program named its own identifier.
std::string logSubsystem();
void setLogSubsystem(const std::string& identifier);
const char* logCategoryName(LogCategory category);

// One entry of the system log under the subsystem and `category`.
void appLog(LogCategory category, LogLevel level, const std::string& message);

}  // namespace brevanto::desktop

#endif  // DESKTOP_APP_LOG_H_
