#include "rtc_base/pathname.h"

namespace rtc {
namespace {

// Every character that reads as a folder delimiter.
constexpr char kFolderDelimiters[] = "/\\";

bool ContainsDelimiter(const std::string& text) {
  return text.find_first_of(kFolderDelimiters) != std::string::npos;
}

}  // namespace

bool Pathname::IsFolderDelimiter(char ch) { return ch == '/' || ch == '\\'; }

char Pathname::DefaultFolderDelimiter() { return '/'; }

Pathname::Pathname() = default;

Pathname::Pathname(const std::string& pathname) : Pathname() { SetPathname(pathname); }

Pathname::Pathname(const std::string& folder, const std::string& filename) : Pathname() {
  SetPathname(folder, filename);
}

Pathname::Pathname(const Pathname& folder, const std::string& filename) : Pathname() {
  SetPathname(folder.pathname(), filename);
}

void Pathname::SetPathname(const std::string& pathname) {
  const size_t pos = pathname.find_last_of(kFolderDelimiters);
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
    path.push_back(DefaultFolderDelimiter());
  }
  return path;
}

std::string Pathname::folder() const { return folder_; }

std::string Pathname::parent_folder() const {
  if (folder_.size() < 2) return std::string();
  const size_t pos = folder_.find_last_of(kFolderDelimiters, folder_.size() - 2);
  return pos == std::string::npos ? std::string() : folder_.substr(0, pos + 1);
}

std::string Pathname::filename() const { return basename_ + extension_; }

void Pathname::SetFolder(const std::string& folder) {
  folder_ = folder;
  if (!folder_.empty() && !IsFolderDelimiter(folder_.back())) folder_.push_back(DefaultFolderDelimiter());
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
