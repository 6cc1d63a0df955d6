#include "base/log_helpers.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <tuple>

#include "rtc_base/directory_iterator.h"
#include "rtc_base/logging.h"
#include "rtc_base/pathname.h"

extern "C" int rtc_logf(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (length >= 0) RTC_LOG(LS_INFO) << "[LWIP] " << buffer;
  return length;
}

namespace brevanto {

bool doNotLogToFiles = false;

namespace {

constexpr std::string_view kRotationMark = ".log_";

// Where the log run ends and its file number begins: the first ".log_".
struct RotatingName {
  bool rotating = false;
  std::string_view run;  // the text before ".log_"
  int64_t number = -1;   // -1 when no decimal number follows
};

RotatingName SplitRotatingName(std::string_view name) {
  RotatingName result;
  const size_t mark = name.find(kRotationMark);
  if (mark == std::string_view::npos) return result;
  result.rotating = true;
  result.run = name.substr(0, mark);
  size_t i = mark + kRotationMark.size();
  if (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) {
    result.number = 0;
    // Saturates long digit runs instead of overflowing.
    for (; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); ++i) {
      if (result.number < (INT64_MAX - 9) / 10) result.number = result.number * 10 + (name[i] - '0');
    }
  }
  return result;
}

}  // namespace

std::string toHexString(uint64_t value) {
  char text[17];
  snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string toHexString(const void* pointer) {
  return toHexString(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)));
}

std::string toFixedString(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  const int length = snprintf(nullptr, 0, "%.*f", decimals, value);
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length) + 1, '\0');
  snprintf(text.data(), text.size(), "%.*f", decimals, value);
  text.resize(static_cast<size_t>(length));
  return text;
}

bool isBvnLogfile(std::string_view name) {
  return name.size() >= 30 && name.substr(0, 8) == LOG_FILE_PREFIX && name[8] == '_' && name[17] == '_' &&
         name.substr(24, 4) == ".log" && name[28] == '_';
}

std::vector<std::string> getLogfiles(const char* folder) {
  std::vector<std::string> names;
  if (!folder) return names;
  rtc::DirectoryIterator it;
  if (!it.Iterate(rtc::Pathname(std::string(folder)))) return names;
  do {
    std::string name = it.Name();
    if (isBvnLogfile(name)) names.push_back(std::move(name));
  } while (it.Next());
  return names;
}

std::string rotatingLogDateKey(const std::string& name) {
  const size_t p = name.rfind('.');
  if (p == std::string::npos || p < 8) return name;
  if (name[p - 7] != '_' || !std::isalpha(static_cast<unsigned char>(name[p - 8]))) return name;
  for (size_t i = p - 6; i < p; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return name;
  }
  std::string key = name.substr(0, p - 6);
  key += name.substr(p - 2, 2);  // YY
  key += name.substr(p - 6, 2);  // MM
  key += name.substr(p - 4, 2);  // DD
  key += name.substr(p);
  return key;
}

bool rotatingLogSort(const std::string& a, const std::string& b) {
  // Each name maps to a tuple and tuples compare lexicographically, which keeps the order
  // strict and weak for any mix of names. Files of one run share the key of their run's
  // text and order among themselves by falling number; other names use their date key.
  auto sort_key = [](const std::string& name) {
    const RotatingName split = SplitRotatingName(name);
    if (!split.rotating) return std::make_tuple(rotatingLogDateKey(name), false, int64_t{0}, name);
    std::string run(split.run);
    run += kRotationMark;
    return std::make_tuple(rotatingLogDateKey(run), true, -split.number, name);
  };
  return sort_key(a) < sort_key(b);
}

Json::Value toCrashReportBreadcrumbs(const std::vector<std::string>& lines) {
  if (lines.empty()) return Json::Value();
  Json::Value values(Json::arrayValue);
  for (const std::string& line : lines) {
    Json::Value crumb(Json::objectValue);
    crumb["message"] = line;
    crumb["category"] = "log";
    values.append(std::move(crumb));
  }
  Json::Value document(Json::objectValue);
  document["breadcrumbs"]["values"] = std::move(values);
  return document;
}

}  // namespace brevanto
