/*
 * Finds a program in the running executable's own folder by reading where /proc/self/exe points.
 */
#include "support/build_program.h"

#include <unistd.h>

#include <climits>

namespace brevanto_test {

std::string BuildProgramPath(const std::string& name) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return "";
  // readlink adds no terminating null, so the length bounds the string.
  const std::string path(self, static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1) + name;
}

}  // namespace brevanto_test
