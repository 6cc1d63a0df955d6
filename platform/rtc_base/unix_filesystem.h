#ifndef PLATFORM_RTC_BASE_UNIX_FILESYSTEM_H_
#define PLATFORM_RTC_BASE_UNIX_FILESYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc_base/pathname.h"

namespace rtc {

// Writes all of `data` to `fd`, retrying after interruptions and short writes; false when a
// write fails or makes no progress.
bool WriteAll(int fd, std::string_view data);
// Writes everything `in` reads, to its end, to `out`; false when a read or a write fails.
bool CopyContent(int in, int out);

// File and folder operations on the process's file system. Holds no state: any thread may
// use it. Every operation reports failure by its result and never throws.
class UnixFilesystem {
 public:
  UnixFilesystem() = default;
  virtual ~UnixFilesystem() = default;
  UnixFilesystem(const UnixFilesystem&) = delete;
  UnixFilesystem& operator=(const UnixFilesystem&) = delete;

  // CreateFolder with mode 0755.
  virtual bool CreateFolder(const Pathname& path);
  // False for a file that is a folder or missing.
  virtual bool DeleteFile(const Pathname& path);
  virtual bool MoveFile(const Pathname& old_path, const Pathname& new_path);
  // Copies the bytes of a file; the copy gets the source's permission bits. False when the
  // source is no file, is the target itself, or the copy cannot be written completely (a
  // partial copy is removed).
  virtual bool CopyFile(const Pathname& old_path, const Pathname& new_path);
  virtual bool IsFolder(const Pathname& path);
  // True for any existing entry that is not a folder.
  virtual bool IsFile(const Pathname& path);
  // Leaves `size` alone on failure.
  virtual bool GetFileSize(const Pathname& path, size_t* size);
  // Creates the folder and its missing parents. The path must end in "/"; an existing
  // folder counts as success, an existing file as failure.
  virtual bool CreateFolder(const Pathname& path, uint16_t mode);
};

// The process-wide file system.
class Filesystem {
 public:
  // Created on first use, never destroyed.
  static UnixFilesystem* GetFilesystem();
};

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_UNIX_FILESYSTEM_H_
