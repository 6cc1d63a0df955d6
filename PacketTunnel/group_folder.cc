/*
 * Hands a folder and its direct entries to a group, working on open descriptors so that a name
 * swapped midway does not redirect a change. Trouble with the folder itself ends the work at once,
 * while a file that cannot be changed only turns the result false.
 */
#include "PacketTunnel/group_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brevanto {

namespace {

// The leading 2 is the set-group-ID bit: on Linux, files made in the folder later take its group.
constexpr mode_t kFolderMode = 02770;
constexpr mode_t kFileMode = 0660;

bool Fail(std::string* error, const std::string& what) {
  *error = what + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool ShareGroupFolder(const std::string& folder, gid_t group, std::string* error) {
  if (mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) return Fail(error, "cannot make " + folder);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(error, "cannot open " + folder);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return Fail(error, "cannot inspect " + folder);
  }
  if (st.st_uid != geteuid()) {
    close(fd);
    *error = folder + " belongs to another user";
    return false;
  }
  // The umask may have trimmed mkdir's mode, and an existing folder kept its own, hence the
  // fchmod; uid -1 leaves the owner unchanged.
  if (fchown(fd, static_cast<uid_t>(-1), group) != 0 || fchmod(fd, kFolderMode) != 0) {
    const bool ok = Fail(error, "cannot give " + folder + " to its group");
    close(fd);
    return ok;
  }
  // On success the stream owns fd, and closedir closes it.
  DIR* entries = fdopendir(fd);
  if (!entries) {
    close(fd);
    return Fail(error, "cannot list " + folder);
  }
  bool ok = true;
  while (dirent* entry = readdir(entries)) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would block here.
    const int file = openat(dirfd(entries), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) continue;  // links and what vanished meanwhile
    struct stat file_st;
    if (fstat(file, &file_st) == 0 && S_ISREG(file_st.st_mode) && file_st.st_uid == geteuid() &&
        (fchown(file, static_cast<uid_t>(-1), group) != 0 || fchmod(file, kFileMode) != 0)) {
      // Only the first failure's text is kept.
      if (ok) Fail(error, std::string("cannot give ") + entry->d_name + " to the group");
      ok = false;
    }
    close(file);
  }
  closedir(entries);
  return ok;
}

}  // namespace brevanto
