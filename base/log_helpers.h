#ifndef BASE_LOG_HELPERS_H_
#define BASE_LOG_HELPERS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

// printf-style entry for C code (the proxy's IP stack): one INFO line "[LWIP] " + text,
// cut to 1023 characters. Returns the length of the whole formatted text.
extern "C" int rtc_logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace brevanto {

// Prefix of the rotating engine log files: brevanto_YYYYMMDD_HHMMSS.log_N.
inline constexpr char LOG_FILE_PREFIX[] = "brevanto";
// Prefix of the histogram files ("tsv") in the temporary-data folder.
inline constexpr char HIST_FILE_PREFIX[] = "histogram";

// Set by the daemon before logging starts; while true no log file sink is installed and
// the JSON event logger opens and writes no file.
extern bool doNotLogToFiles;

// Lower-case hexadecimal digits, no prefix, no leading zeros ("0" for zero).
std::string toHexString(uint64_t value);
std::string toHexString(const void* pointer);
// Fixed-point text with exactly `decimals` digits after the point.
std::string toFixedString(double value, int decimals);

// True for a rotating engine log file name (brevanto_20240315_101112.log_0).
bool isBvnLogfile(std::string_view name);
// Names (not paths) of the engine log files in `folder`, which must end in "/"; in the
// order the folder lists them. Empty when the folder cannot be read.
std::vector<std::string> getLogfiles(const char* folder);
// Oldest first: files of one log run by falling file number (the highest number is the
// oldest), everything else by rotatingLogDateKey. A strict weak order for std::sort.
bool rotatingLogSort(const std::string& a, const std::string& b);
// prefix_MMDDYY.ext becomes prefix_YYMMDD.ext so that date-stamped names sort by date;
// every other name is its own key.
std::string rotatingLogDateKey(const std::string& name);

// {"breadcrumbs": {"values": [{"message": line, "category": "log"}, ...]}}, in line order;
// a null value for no lines.
Json::Value toCrashReportBreadcrumbs(const std::vector<std::string>& lines);

}  // namespace brevanto

#endif  // BASE_LOG_HELPERS_H_
