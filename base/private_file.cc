/*
 * Creates the file through open() first, because std::ofstream has no way to state the permission
 * bits.
 */
#include "base/private_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace brevanto {

void OpenPrivateFile(std::ofstream& stream, const std::string& path, std::ios::openmode mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  stream.open(path, mode);
}

}  // namespace brevanto
