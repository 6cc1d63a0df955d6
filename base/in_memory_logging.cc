#include "base/in_memory_logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brevanto::in_memory_logging {

Lines lines = {};
int32_t lines_idx_last = 0;

namespace {

int32_t NextIndex(int32_t i) { return i + 1 >= kLineCount ? 0 : i + 1; }

// The index as a slot number, even if the process memory around it was damaged (the
// dump may run from a crash handler).
int32_t CurrentIndex() {
  const int32_t i = lines_idx_last;
  return i >= 0 && i < kLineCount ? i : 0;
}

}  // namespace

void reset() {
  std::memset(lines, 0, sizeof(lines));
  lines_idx_last = 0;
}

void write_to_memory(std::string_view line) {
  const int32_t i = CurrentIndex();
  const size_t length = std::min(line.size(), static_cast<size_t>(kLineSize - 1));
  std::memcpy(lines[i], line.data(), length);
  lines[i][length] = '\0';
  lines_idx_last = NextIndex(i);
}

void read_n_lines_from_memory(Lines& out, int n) {
  if (n <= 0) return;
  int32_t i = CurrentIndex();
  for (int copied = 0; copied < std::min(n, kLineCount); ++copied) {
    std::memcpy(out[i], lines[i], kLineSize);
    i = NextIndex(i);
  }
}

void read_from_memory(Lines& out) { std::memcpy(out, lines, sizeof(lines)); }

bool write_memory_to_file(const char* path) {
  if (!path) return false;
  int fd;
  do {
    fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool complete = true;
  int32_t i = CurrentIndex();
  for (int visited = 0; visited < kLineCount; ++visited, i = NextIndex(i)) {
    const size_t length = strnlen(lines[i], kLineSize);
    if (length == 0) continue;
    ssize_t written;
    do {
      written = write(fd, lines[i], length);
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(length)) complete = false;
  }
  fsync(fd);
  close(fd);
  return complete;
}

}  // namespace brevanto::in_memory_logging
