/*
 * Carries out file and folder operations directly through POSIX calls and turns their results into
 * true or false. The mutating file operations first check with IsFile that the source exists and
 * is no folder. CopyFile passes its two descriptors to CopyContent, which reads blocks and hands
 * each to WriteAll; on failure errno carries the cause back up to the log line.
 */
#include "rtc_base/unix_filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "rtc_base/logging.h"

namespace rtc {

bool CopyContent(int in, int out) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = read(in, buffer, sizeof(buffer));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    if (!WriteAll(out, std::string_view(buffer, static_cast<size_t>(got)))) return false;
  }
}

bool WriteAll(int fd, std::string_view data) {
  // A short write only shortens the view: if 60 of 100 bytes are taken, the next round offers the
  // last 40.
  while (!data.empty()) {
    const ssize_t written = write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

bool UnixFilesystem::CreateFolder(const Pathname& path) { return CreateFolder(path, 0755); }

// Works upwards by recursion until a folder exists, then creates the missing ones on the way back
// down.
bool UnixFilesystem::CreateFolder(const Pathname& path, uint16_t mode) {
  const std::string p = path.pathname();
  if (p.empty() || p.back() != '/') return false;
  struct stat st;
  if (stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;

  std::string parent;
  if (p.size() >= 2) {
    // The search starts before the trailing slash, which would otherwise match itself: "a/b/"
    // finds the slash at index 1 and gives "a/".
    const size_t pos = p.rfind('/', p.size() - 2);
    if (pos != std::string::npos) parent = p.substr(0, pos + 1);
  }
  // An empty parent reads as "./", the current folder.
  if (!CreateFolder(Pathname(parent), mode)) return false;

  RTC_LOG(LS_INFO) << "Creating folder: " << p;
  if (mkdir(p.c_str(), mode) == 0) return true;
  // Another thread or process may have made it in the meantime.
  return errno == EEXIST && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool UnixFilesystem::DeleteFile(const Pathname& path) {
  const std::string p = path.pathname();
  RTC_LOG(LS_INFO) << "Deleting file:" << p;
  // IsFile follows symbolic links while unlink does not: for a link to a file the link itself
  // goes, and a link to a folder is refused.
  if (!IsFile(path)) return false;
  return unlink(p.c_str()) == 0;
}

bool UnixFilesystem::MoveFile(const Pathname& old_path, const Pathname& new_path) {
  if (!IsFile(old_path)) return false;
  const std::string from = old_path.pathname();
  const std::string to = new_path.pathname();
  RTC_LOG(LS_VERBOSE) << "Moving " << from << " to " << to;
  // An existing target file is replaced in one step; a target on another file system makes rename
  // fail.
  return rename(from.c_str(), to.c_str()) == 0;
}

bool UnixFilesystem::CopyFile(const Pathname& old_path, const Pathname& new_path) {
  if (!IsFile(old_path)) return false;
  const std::string from = old_path.pathname();
  const std::string to = new_path.pathname();
  RTC_LOG(LS_VERBOSE) << "COPYING " << from << " to " << to;

  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat in_stat;
  if (in < 0 || fstat(in, &in_stat) != 0) {
    RTC_LOG(LS_ERROR) << "Cannot read " << from << " to copy it";
    if (in >= 0) close(in);
    return false;
  }
  // Opening the target truncates it, so copying a file onto itself would empty it.
  struct stat out_stat;
  // Device and inode together identify a file, so hard links and symbolic links to the source are
  // caught too, not just equal paths.
  if (stat(to.c_str(), &out_stat) == 0 && out_stat.st_dev == in_stat.st_dev &&
      out_stat.st_ino == in_stat.st_ino) {
    RTC_LOG(LS_ERROR) << "Not copying " << from << " onto itself";
    close(in);
    return false;
  }
  // The mask drops the set-ID and sticky bits. The mode counts only when open creates the file,
  // and the umask still narrows it.
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, in_stat.st_mode & 0777);
  struct stat written_stat;
  // Only a regular file that this copy wrote is removed after a failure, never a device.
  const bool remove_on_failure = out >= 0 && fstat(out, &written_stat) == 0 && S_ISREG(written_stat.st_mode);
  bool ok = out >= 0 && CopyContent(in, out);
  // Saved at once, because the close and unlink calls below may overwrite errno.
  int error = ok ? 0 : errno;
  // Closing can report a write error that was held back, so it can still fail the copy; an earlier
  // error is kept.
  if (out >= 0 && close(out) != 0 && ok) {
    ok = false;
    error = errno;
  }
  close(in);
  if (!ok) {
    RTC_LOG(LS_ERROR) << "Copying " << from << " to " << to << " failed: " << std::strerror(error);
    if (remove_on_failure) unlink(to.c_str());
  }
  return ok;
}

bool UnixFilesystem::IsFolder(const Pathname& path) {
  struct stat st;
  return stat(path.pathname().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool UnixFilesystem::IsFile(const Pathname& path) {
  struct stat st;
  return stat(path.pathname().c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool UnixFilesystem::GetFileSize(const Pathname& path, size_t* size) {
  struct stat st;
  if (stat(path.pathname().c_str(), &st) != 0) return false;
  *size = static_cast<size_t>(st.st_size);
  return true;
}

UnixFilesystem* Filesystem::GetFilesystem() {
  // Initialised once even when threads race on the first call.
  static UnixFilesystem* const filesystem = new UnixFilesystem();
  return filesystem;
}

}  // namespace rtc
