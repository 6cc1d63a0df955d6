#include "PacketTunnel/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "rtc_base/logging.h"

namespace brevanto {
namespace {

constexpr size_t kChunk = 64 * 1024;
// The "version made by" host of archives written on Unix; their external attributes carry
// the file mode in the upper 16 bits.
constexpr unsigned kUnixHost = 3;

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool AddFile(zipFile zip, const ZipSource& source, std::string* error) {
  const int fd = open(source.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    RTC_LOG(LS_WARNING) << "Zip: skipping " << source.path << ": " << std::strerror(errno);
    return true;
  }
  FdCloser closer(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    RTC_LOG(LS_WARNING) << "Zip: skipping " << source.path << ": not a regular file";
    return true;
  }
  zip_fileinfo info = {};
  struct tm local = {};
  const time_t mtime = st.st_mtime;
  if (localtime_r(&mtime, &local)) {
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
  }
  info.external_fa = static_cast<uLong>(S_IFREG | (st.st_mode & 0644)) << 16;
  if (zipOpenNewFileInZip4_64(zip, source.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9, 0,
                              -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kUnixHost << 8, 0,
                              /*zip64=*/1) != ZIP_OK) {
    *error = "cannot add " + source.name;
    return false;
  }
  std::vector<char> buffer(kChunk);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = ErrnoText("cannot read " + source.path);
      zipCloseFileInZip(zip);
      return false;
    }
    if (n == 0) break;
    if (zipWriteInFileInZip(zip, buffer.data(), static_cast<unsigned>(n)) != ZIP_OK) {
      *error = "cannot write " + source.name;
      zipCloseFileInZip(zip);
      return false;
    }
  }
  if (zipCloseFileInZip(zip) != ZIP_OK) {
    *error = "cannot finish " + source.name;
    return false;
  }
  return true;
}

// A checked entry of an archive about to be unpacked.
struct Entry {
  std::vector<std::string> parts;
  bool directory = false;
  uint64_t size = 0;
};

// Splits an entry name into its folder components; false for a name that must not be
// unpacked.
bool SplitName(const std::string& name, Entry* entry) {
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return false;
  }
  std::string text = name;
  if (text.back() == '/') {
    entry->directory = true;
    text.pop_back();
  }
  size_t start = 0;
  while (start <= text.size()) {
    const size_t slash = text.find('/', start);
    const std::string part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    entry->parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return !entry->parts.empty();
}

// Opens (making it when missing) the folder of `parts` below `root`, without following links.
int OpenFolder(int root, const std::vector<std::string>& parts, size_t count) {
  int fd = dup(root);
  for (size_t i = 0; i < count && fd >= 0; ++i) {
    if (mkdirat(fd, parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
      close(fd);
      return -1;
    }
    const int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return fd;
}

bool CheckEntries(unzFile zip, const UnzipLimits& limits, std::vector<Entry>* entries, std::string* error) {
  unz_global_info64 global = {};
  if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) {
    *error = "not a zip archive";
    return false;
  }
  if (global.number_entry > limits.maxEntries) {
    *error = "too many entries (" + std::to_string(global.number_entry) + ")";
    return false;
  }
  uint64_t total = 0;
  int status = unzGoToFirstFile(zip);
  while (status == UNZ_OK) {
    if (entries->size() >= limits.maxEntries) {
      *error = "too many entries";
      return false;
    }
    unz_file_info64 info = {};
    char name[4096];
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK ||
        info.size_filename >= sizeof(name)) {
      *error = "unreadable entry";
      return false;
    }
    const std::string entry_name(name, info.size_filename);
    Entry entry;
    if (!SplitName(entry_name, &entry)) {
      *error = "refused entry name \"" + entry_name + "\"";
      return false;
    }
    if ((info.version >> 8) == kUnixHost) {
      const mode_t mode = static_cast<mode_t>(info.external_fa >> 16);
      const mode_t type = mode & S_IFMT;
      if (type != 0 && type != S_IFREG && type != S_IFDIR) {
        *error = "refused entry \"" + entry_name + "\": not a regular file or folder";
        return false;
      }
      if (type == S_IFDIR) entry.directory = true;
    }
    if (info.flag & 1) {
      *error = "refused entry \"" + entry_name + "\": encrypted";
      return false;
    }
    entry.size = info.uncompressed_size;
    if (entry.size > limits.maxEntryBytes) {
      *error = "entry \"" + entry_name + "\" is too large";
      return false;
    }
    total += entry.size;
    if (total > limits.maxTotalBytes) {
      *error = "the archive is too large";
      return false;
    }
    entries->push_back(std::move(entry));
    status = unzGoToNextFile(zip);
  }
  if (status != UNZ_END_OF_LIST_OF_FILE) {
    *error = "damaged archive";
    return false;
  }
  return true;
}

bool ExtractEntries(unzFile zip, int root, const std::vector<Entry>& entries, const UnzipLimits& limits,
                    std::string* error) {
  uint64_t total = 0;
  std::vector<char> buffer(kChunk);
  int status = unzGoToFirstFile(zip);
  for (const Entry& entry : entries) {
    if (status != UNZ_OK) {
      *error = "damaged archive";
      return false;
    }
    const std::string shown = entry.parts.back();
    if (entry.directory) {
      const int folder = OpenFolder(root, entry.parts, entry.parts.size());
      if (folder < 0) {
        *error = ErrnoText("cannot make folder " + shown);
        return false;
      }
      close(folder);
    } else {
      FdCloser folder(OpenFolder(root, entry.parts, entry.parts.size() - 1));
      if (folder.get() < 0) {
        *error = ErrnoText("cannot make the folder of " + shown);
        return false;
      }
      FdCloser out(openat(folder.get(), shown.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (out.get() < 0) {
        *error = ErrnoText("cannot create " + shown);
        return false;
      }
      if (unzOpenCurrentFile(zip) != UNZ_OK) {
        *error = "cannot read entry " + shown;
        return false;
      }
      uint64_t written = 0;
      bool ok = true;
      for (;;) {
        const int n = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n < 0) {
          *error = "damaged entry " + shown;
          ok = false;
          break;
        }
        if (n == 0) break;
        written += static_cast<uint64_t>(n);
        total += static_cast<uint64_t>(n);
        // Sizes in the headers are the sender's word; the bytes are counted again.
        if (written > entry.size || written > limits.maxEntryBytes || total > limits.maxTotalBytes) {
          *error = "entry " + shown + " is larger than announced";
          ok = false;
          break;
        }
        const char* data = buffer.data();
        size_t left = static_cast<size_t>(n);
        while (ok && left > 0) {
          const ssize_t w = write(out.get(), data, left);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            *error = ErrnoText("cannot write " + shown);
            ok = false;
            break;
          }
          data += w;
          left -= static_cast<size_t>(w);
        }
        if (!ok) break;
      }
      const int closed = unzCloseCurrentFile(zip);
      if (!ok) return false;
      if (closed != UNZ_OK) {
        *error = "checksum error in " + shown;
        return false;
      }
    }
    status = unzGoToNextFile(zip);
  }
  return true;
}

}  // namespace

bool WriteZipArchive(const std::string& archive, const std::vector<ZipSource>& sources, std::string* error) {
  std::string temporary = archive + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    *error = ErrnoText("cannot create " + temporary);
    return false;
  }
  close(fd);
  zipFile zip = zipOpen64(temporary.c_str(), APPEND_STATUS_CREATE);
  if (!zip) {
    *error = "cannot open " + temporary;
    unlink(temporary.c_str());
    return false;
  }
  bool ok = true;
  for (const ZipSource& source : sources) {
    if (!AddFile(zip, source, error)) {
      ok = false;
      break;
    }
  }
  if (zipClose(zip, nullptr) != ZIP_OK && ok) {
    *error = "cannot finish the archive";
    ok = false;
  }
  if (ok && rename(temporary.c_str(), archive.c_str()) != 0) {
    *error = ErrnoText("cannot move the archive into place");
    ok = false;
  }
  if (!ok) unlink(temporary.c_str());
  return ok;
}

bool UnpackZipArchive(const std::string& archive, const std::string& folder, const UnzipLimits& limits,
                      std::string* error) {
  unzFile zip = unzOpen64(archive.c_str());
  if (!zip) {
    *error = "not a zip archive";
    return false;
  }
  std::vector<Entry> entries;
  bool ok = CheckEntries(zip, limits, &entries, error);
  if (ok && mkdir(folder.c_str(), 0700) != 0) {
    *error = ErrnoText("cannot make " + folder);
    unzClose(zip);
    return false;
  }
  if (ok) {
    FdCloser root(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) *error = ErrnoText("cannot open " + folder);
    ok = root.get() >= 0 && ExtractEntries(zip, root.get(), entries, limits, error);
    if (!ok) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  }
  unzClose(zip);
  return ok;
}

}  // namespace brevanto
