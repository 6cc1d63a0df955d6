/*
 * Tries two sources in turn and returns the first name that isn't empty.
 */
#include "base/device_name.h"

#include <unistd.h>

#include "base/env_file.h"

namespace brevanto {

std::string getAppleDeviceName(int* error) {
  std::optional<std::string> pretty = ReadEnvFileValue("/etc/machine-info", "PRETTY_HOSTNAME");
  if (pretty && !pretty->empty()) return *pretty;
  // The spare zero byte ends the string even if gethostname cuts a long name.
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) == 0 && name[0] != '\0') return name;
  if (error) *error = 1;
  return std::string();
}

}  // namespace brevanto
