#ifndef PACKETTUNNEL_ZIP_ARCHIVE_H_
#define PACKETTUNNEL_ZIP_ARCHIVE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace brevanto {

// One file to put into an archive: the file on disk and its name inside the archive.
struct ZipSource {
  std::string path;
  std::string name;
};

// Writes `sources` (regular files only; links and others are skipped with a log line) into
// a new archive at `archive`: written to a fresh temporary file beside it and renamed into
// place, so a reader never sees half an archive. False (with `error`) when the archive
// could not be made.
bool WriteZipArchive(const std::string& archive, const std::vector<ZipSource>& sources, std::string* error);

// Limits of the unpacker.
struct UnzipLimits {
  uint64_t maxEntries = 4096;
  uint64_t maxEntryBytes = 256ull * 1024 * 1024;
  uint64_t maxTotalBytes = 1024ull * 1024 * 1024;
};

// Unpacks `archive` into `folder`, which must not exist yet and is made here (0700). The
// whole archive is checked before anything is written: names that are absolute, hold a
// ".." component, a backslash or a NUL, entries that are links, devices or other special
// files, more entries or larger sizes than `limits` allow refuse it. Files are made with
// O_EXCL|O_NOFOLLOW under directory descriptors, and the written bytes are counted against
// the limits again. On any failure the folder is removed whole and `error` says why.
bool UnpackZipArchive(const std::string& archive, const std::string& folder, const UnzipLimits& limits,
                      std::string* error);

}  // namespace brevanto

#endif  // PACKETTUNNEL_ZIP_ARCHIVE_H_
