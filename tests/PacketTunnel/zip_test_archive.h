#ifndef TESTS_PACKETTUNNEL_ZIP_TEST_ARCHIVE_H_
#define TESTS_PACKETTUNNEL_ZIP_TEST_ARCHIVE_H_

#include <sys/stat.h>

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <map>
#include <string>
#include <vector>

namespace brevanto_test {

// One entry of a hand-made archive: its name, bytes and Unix file mode (type included).
struct HandMadeEntry {
  std::string name;
  std::string bytes;
  unsigned mode = S_IFREG | 0644;
};

// Writes an archive with exactly these entries, as a Unix zip tool would.
inline bool MakeZip(const std::string& path, const std::vector<HandMadeEntry>& entries) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zip) return false;
  bool ok = true;
  for (const HandMadeEntry& entry : entries) {
    zip_fileinfo info = {};
    info.external_fa = static_cast<uLong>(entry.mode) << 16;
    ok = ok &&
         zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0,
                                 -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 3u << 8, 0, 0) == ZIP_OK &&
         zipWriteInFileInZip(zip, entry.bytes.data(), static_cast<unsigned>(entry.bytes.size())) == ZIP_OK &&
         zipCloseFileInZip(zip) == ZIP_OK;
  }
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

// The entries of an archive by name; empty when it cannot be read.
inline std::map<std::string, std::string> ReadZip(const std::string& path) {
  std::map<std::string, std::string> entries;
  unzFile zip = unzOpen64(path.c_str());
  if (!zip) return entries;
  for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
    char name[1024];
    unz_file_info64 info = {};
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK) break;
    std::string bytes;
    if (unzOpenCurrentFile(zip) == UNZ_OK) {
      char buffer[4096];
      int n = 0;
      while ((n = unzReadCurrentFile(zip, buffer, sizeof(buffer))) > 0) bytes.append(buffer, static_cast<size_t>(n));
      unzCloseCurrentFile(zip);
    }
    entries[name] = bytes;
  }
  unzClose(zip);
  return entries;
}

}  // namespace brevanto_test

#endif  // TESTS_PACKETTUNNEL_ZIP_TEST_ARCHIVE_H_
