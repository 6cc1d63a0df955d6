#ifndef TESTS_SDKCLI_OUTPUT_CAPTURE_H_
#define TESTS_SDKCLI_OUTPUT_CAPTURE_H_

#include <unistd.h>

#include <cstdio>
#include <string>

// Sends standard output and standard error to temporary files for the life of the object.
// The texts are read straight from the files, without flushing the C streams first, so a
// document that the code under test left in a stream buffer does not show up.
class OutputCapture {
 public:
  OutputCapture() : out_(Redirect(stdout)), err_(Redirect(stderr)) {}
  ~OutputCapture() {
    Restore(stdout, out_);
    Restore(stderr, err_);
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  std::string Stdout() const { return Read(out_); }
  std::string Stderr() const { return Read(err_); }

 private:
  struct Slot {
    int saved = -1;
    FILE* file = nullptr;
  };

  static Slot Redirect(FILE* stream) {
    std::fflush(stream);
    Slot slot;
    slot.saved = dup(fileno(stream));
    slot.file = std::tmpfile();
    if (slot.file != nullptr) dup2(fileno(slot.file), fileno(stream));
    return slot;
  }

  static void Restore(FILE* stream, Slot& slot) {
    std::fflush(stream);
    if (slot.saved >= 0) {
      dup2(slot.saved, fileno(stream));
      close(slot.saved);
    }
    if (slot.file != nullptr) std::fclose(slot.file);
  }

  static std::string Read(const Slot& slot) {
    std::string text;
    if (slot.file == nullptr) return text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {  // ends at the end of the file
      const ssize_t n = pread(fileno(slot.file), buffer, sizeof(buffer), offset);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    return text;
  }

  Slot out_;
  Slot err_;
};

#endif  // TESTS_SDKCLI_OUTPUT_CAPTURE_H_
