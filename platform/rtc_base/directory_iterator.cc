/*
 * Walks a folder with opendir and readdir, caching the name and stat result of the current entry
 * for the accessors. Iterate can be called again to start another walk.
 */
#include "rtc_base/directory_iterator.h"

namespace rtc {

DirectoryIterator::DirectoryIterator() = default;

DirectoryIterator::~DirectoryIterator() { Close(); }

void DirectoryIterator::Close() {
  if (dir_) closedir(dir_);
  dir_ = nullptr;
}

bool DirectoryIterator::Iterate(const Pathname& path) {
  directory_ = path.pathname();
  Close();
  name_.clear();
  stat_ = {};
  dir_ = opendir(directory_.c_str());
  if (!dir_) return false;
  return Next();
}

bool DirectoryIterator::Next() {
  if (!dir_) return false;
  while (const dirent* entry = readdir(dir_)) {
    // stat follows links, so a link to a folder counts as a folder.
    if (stat((directory_ + entry->d_name).c_str(), &stat_) == 0) {
      name_ = entry->d_name;
      return true;
    }
  }
  // Cleared at the end, so Name is empty and IsDirectory false.
  name_.clear();
  stat_ = {};
  return false;
}

bool DirectoryIterator::IsDirectory() const { return S_ISDIR(stat_.st_mode); }

std::string DirectoryIterator::Name() const { return name_; }

}  // namespace rtc
