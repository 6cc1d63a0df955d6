#include "rtc_base/log_sinks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace rtc {

FileRotatingLogSink::FileRotatingLogSink(const std::string& log_dir_path, const std::string& log_prefix,
                                         size_t max_log_size, size_t num_log_files)
    : dir_(log_dir_path),
      prefix_(log_prefix),
      max_log_size_(max_log_size == 0 ? 1 : max_log_size),
      num_log_files_(num_log_files < 2 ? 2 : num_log_files) {}

FileRotatingLogSink::~FileRotatingLogSink() {
  if (fd_ >= 0) close(fd_);
}

std::string FileRotatingLogSink::GetFilePath(size_t index) const {
  std::string path = dir_;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + prefix_ + "_" + std::to_string(index);
}

bool FileRotatingLogSink::Init() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A previous run with the same prefix leaves nothing behind that could be mistaken
  // for this run's files.
  for (size_t i = 0; i < num_log_files_; ++i) unlink(GetFilePath(i).c_str());
  return OpenCurrent();
}

bool FileRotatingLogSink::OpenCurrent() {
  fd_ = open(GetFilePath(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  current_size_ = 0;
  return fd_ >= 0;
}

void FileRotatingLogSink::Rotate() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  unlink(GetFilePath(num_log_files_ - 1).c_str());
  for (size_t i = num_log_files_ - 1; i > 0; --i)
    rename(GetFilePath(i - 1).c_str(), GetFilePath(i).c_str());
  OpenCurrent();
}

void FileRotatingLogSink::OnLogMessage(const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return;
  if (current_size_ > 0 && current_size_ + message.size() > max_log_size_) {
    Rotate();
    if (fd_ < 0) return;
  }
  // One message larger than a whole file keeps its head, so that no file passes the size
  // it was given.
  static constexpr char kCut[] = "...\n";
  const size_t cut_length = sizeof(kCut) - 1;
  ssize_t written;
  if (message.size() > max_log_size_ && max_log_size_ > cut_length) {
    std::string head = message.substr(0, max_log_size_ - cut_length);
    head += kCut;
    written = write(fd_, head.data(), head.size());
  } else {
    written = write(fd_, message.data(), std::min(message.size(), max_log_size_));
  }
  if (written > 0) current_size_ += static_cast<size_t>(written);
}

}  // namespace rtc
