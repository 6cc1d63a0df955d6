#ifndef TESTS_SUPPORT_CAPTURED_STDERR_H_
#define TESTS_SUPPORT_CAPTURED_STDERR_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.h"

namespace brevanto_test {

// Points standard error (of every thread) at a file for the scope; Text() reads what was
// written so far.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = dup(fileno(stderr));
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, fileno(stderr));
    close(fd);
  }
  ~CapturedStderr() {
    std::fflush(stderr);
    dup2(saved_, fileno(stderr));
    close(saved_);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  std::string Text() const {
    std::fflush(stderr);
    return ReadFileText(path_);
  }
  // Occurrences of `text` so far.
  size_t Count(const std::string& text) const {
    const std::string all = Text();
    size_t count = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
    return count;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_CAPTURED_STDERR_H_
