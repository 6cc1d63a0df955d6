#include "app/engine/system_resource.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace brevanto {
namespace {

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream file(path);
  if (!file) return false;
  std::ostringstream text;
  text << file.rdbuf();
  out = text.str();
  return true;
}

// The number after "<name>:" at the start of a line; empty when there is none.
std::optional<double> MeminfoValue(const std::string& meminfo, const std::string& name) {
  const std::string key = name + ":";
  for (size_t start = 0; start < meminfo.size();) {
    size_t end = meminfo.find('\n', start);
    if (end == std::string::npos) end = meminfo.size();
    if (meminfo.compare(start, key.size(), key) == 0) {
      const std::string rest = meminfo.substr(start + key.size(), end - start - key.size());
      errno = 0;
      char* parsed_end = nullptr;
      const double value = std::strtod(rest.c_str(), &parsed_end);
      if (parsed_end == rest.c_str() || errno != 0 || !std::isfinite(value) || value < 0) return std::nullopt;
      return value;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> MemoryFreeShareFromMeminfo(const std::string& meminfo) {
  const std::optional<double> total = MeminfoValue(meminfo, "MemTotal");
  const std::optional<double> available = MeminfoValue(meminfo, "MemAvailable");
  if (!total || !available || *total <= 0) return std::nullopt;
  return *available / *total;
}

std::optional<double> IdleCpuFromLoadavg(const std::string& loadavg, long processors) {
  errno = 0;
  char* end = nullptr;
  const double load = std::strtod(loadavg.c_str(), &end);
  if (end == loadavg.c_str() || errno != 0 || !std::isfinite(load) || load < 0) return std::nullopt;
  return static_cast<double>(processors) - load;
}

SystemResourceSampler::SystemResourceSampler(std::string meminfo_path, std::string loadavg_path)
    : meminfo_path_(std::move(meminfo_path)), loadavg_path_(std::move(loadavg_path)) {}

bool SystemResourceSampler::debounceBadCpu(bool bad) {
  const bool result = bad && lastBadCpu_;
  lastBadCpu_ = bad;
  return result;
}

void SystemResourceSampler::Sample(Json::Value& out) {
  std::string text;
  if (ReadFile(meminfo_path_, text)) {
    if (const std::optional<double> share = MemoryFreeShareFromMeminfo(text)) {
      out["badMemory"] = *share >= 0 && *share <= 1 && 1 - *share >= kBadMemoryUsedShare;
    }
  }
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  if (processors > 0 && ReadFile(loadavg_path_, text)) {
    if (const std::optional<double> idle = IdleCpuFromLoadavg(text, processors)) {
      out["badCpu"] = debounceBadCpu(*idle < kBadIdleCpu);
    }
  }
}

}  // namespace brevanto
