/*
 * Gathers log lines from any number of threads and answers simple searches over them. The function
 * from Sink() appends under a mutex, and the readers work on the copy that Lines() takes under the
 * same mutex, so a search never holds up a writer.
 */
#ifndef TESTS_SUPPORT_LOG_LINES_H_
#define TESTS_SUPPORT_LOG_LINES_H_

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace brevanto_test {

// Log lines collected from any thread, through Sink().
class LogLines {
 public:
  // The returned function holds a bare `this`, so this object must outlive everything that may
  // still call it.
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t Size() const { return Lines().size(); }
  // The lines holding `text`.
  size_t Count(const std::string& text) const {
    size_t count = 0;
    for (const std::string& line : Lines()) count += line.find(text) != std::string::npos;
    return count;
  }
  std::string Text() const {
    std::string text;
    for (const std::string& line : Lines()) text += line + "\n";
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_LOG_LINES_H_
