#ifndef PLATFORM_RTC_BASE_DIRECTORY_ITERATOR_H_
#define PLATFORM_RTC_BASE_DIRECTORY_ITERATOR_H_

#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "rtc_base/pathname.h"

namespace rtc {

// Walks the entries of one folder ("." and ".." included), with each entry's status.
// The path given to Iterate must end in a delimiter: the status of an entry is read at the
// path's text followed directly by the entry's name. Entries whose status cannot be read
// (a dangling link, an entry removed during the walk) are skipped. Belongs to one thread.
class DirectoryIterator {
 public:
  DirectoryIterator();
  virtual ~DirectoryIterator();
  DirectoryIterator(const DirectoryIterator&) = delete;
  DirectoryIterator& operator=(const DirectoryIterator&) = delete;

  // Opens the folder and moves to its first entry; false when it cannot be opened or has
  // no entry whose status can be read.
  virtual bool Iterate(const Pathname& path);
  // Moves to the next entry; false at the end.
  virtual bool Next();
  virtual bool IsDirectory() const;
  virtual std::string Name() const;

 private:
  void Close();

  std::string directory_;
  DIR* dir_ = nullptr;
  std::string name_;
  struct stat stat_ = {};
};

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_DIRECTORY_ITERATOR_H_
