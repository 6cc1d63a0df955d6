#ifndef PLATFORM_RTC_BASE_PATHNAME_H_
#define PLATFORM_RTC_BASE_PATHNAME_H_

#include <string>

namespace rtc {

// A file path split into folder, base name and extension. Writes "/" between folders and
// reads both "/" and the backslash as delimiters. A plain value; not thread-safe.
class Pathname {
 public:
  static bool IsFolderDelimiter(char ch);
  static char DefaultFolderDelimiter();

  Pathname();
  explicit Pathname(const std::string& pathname);
  Pathname(const std::string& folder, const std::string& filename);
  // A path inside `folder`, whose whole text is taken as the folder.
  Pathname(const Pathname& folder, const std::string& filename);
  Pathname(const Pathname&) = default;
  Pathname(Pathname&&) = default;
  Pathname& operator=(const Pathname&) = default;
  Pathname& operator=(Pathname&&) = default;

  // Splits at the last delimiter: folder up to and including it, file name after it.
  void SetPathname(const std::string& pathname);
  bool SetPathname(const std::string& folder, const std::string& filename);

  // Folder + base name + extension; "./" when all three are empty.
  std::string pathname() const;
  // Empty, or ending in a delimiter.
  std::string folder() const;
  // The folder without its last part: /a/b/ gives /a/, a/ gives "".
  std::string parent_folder() const;
  // Base name + extension.
  std::string filename() const;
  const std::string& basename() const { return basename_; }
  // Empty, or "." followed by text without a further ".".
  const std::string& extension() const { return extension_; }

  // A non-empty folder that does not end in a delimiter gets one appended.
  void SetFolder(const std::string& folder);
  void AppendFolder(const std::string& folder);
  // c.tar.gz gives base name c.tar and extension .gz; .profile is a base name only.
  // False when the name contains a delimiter.
  bool SetFilename(const std::string& filename);
  // False when the text contains a delimiter.
  bool SetBasename(const std::string& basename);
  // False when the text contains a delimiter or a "." after its first character; a "."
  // is put in front of a non-empty text that lacks one.
  bool SetExtension(const std::string& extension);

 private:
  std::string folder_;
  std::string basename_;
  std::string extension_;
};

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_PATHNAME_H_
