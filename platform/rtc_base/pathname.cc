#include "rtc_base/pathname.h"

namespace rtc {
namespace {

bool ContainsDelimiter(const std::string& text) {
  for (char ch : text) {
    if (Pathname::IsFolderDelimiter(ch)) return true;
  }
  return false;
}

}  // namespace

bool Pathname::IsFolderDelimiter(char ch) { return ch == '/' || ch == '\\'; }

char Pathname::DefaultFolderDelimiter() { return '/'; }

Pathname::Pathname() : folder_delimiter_(DefaultFolderDelimiter()) {}

Pathname::Pathname(const std::string& pathname) : Pathname() { SetPathname(pathname); }

Pathname::Pathname(const std::string& folder, const std::string& filename) : Pathname() {
  SetPathname(folder, filename);
}

Pathname::Pathname(const Pathname& folder, const std::string& filename) : Pathname() {
  SetPathname(folder.pathname(), filename);
}

void Pathname::SetPathname(const std::string& pathname) {
  const size_t pos = pathname.find_last_of("/\\");
  if (pos == std::string::npos) {
    SetFolder(std::string());
    SetFilename(pathname);
  } else {
    SetFolder(pathname.substr(0, pos + 1));
    SetFilename(pathname.substr(pos + 1));
  }
}

bool Pathname::SetPathname(const std::string& folder, const std::string& filename) {
  SetFolder(folder);
  return SetFilename(filename);
}

std::string Pathname::pathname() const {
  std::string path = folder_ + basename_ + extension_;
  if (path.empty()) {
    path.push_back('.');
    path.push_back(folder_delimiter_);
  }
  return path;
}

std::string Pathname::folder() const { return folder_; }

std::string Pathname::parent_folder() const {
  if (folder_.size() < 2) return std::string();
  for (size_t i = folder_.size() - 1; i-- > 0;) {
    if (IsFolderDelimiter(folder_[i])) return folder_.substr(0, i + 1);
  }
  return std::string();
}

std::string Pathname::filename() const { return basename_ + extension_; }

void Pathname::SetFolder(const std::string& folder) {
  folder_ = folder;
  if (!folder_.empty() && !IsFolderDelimiter(folder_.back())) folder_.push_back(folder_delimiter_);
}

void Pathname::AppendFolder(const std::string& folder) { SetFolder(folder_ + folder); }

bool Pathname::SetFilename(const std::string& filename) {
  const size_t pos = filename.rfind('.');
  if (pos == std::string::npos || pos == 0) {
    extension_.clear();
    return SetBasename(filename);
  }
  if (!SetExtension(filename.substr(pos))) return false;
  return SetBasename(filename.substr(0, pos));
}

bool Pathname::SetBasename(const std::string& basename) {
  if (ContainsDelimiter(basename)) return false;
  basename_ = basename;
  return true;
}

bool Pathname::SetExtension(const std::string& extension) {
  if (ContainsDelimiter(extension) || extension.find('.', 1) != std::string::npos) return false;
  extension_ = extension;
  if (!extension_.empty() && extension_[0] != '.') extension_.insert(extension_.begin(), '.');
  return true;
}

}  // namespace rtc
