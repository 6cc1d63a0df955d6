#include "foundation/tunnel_dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "rtc_base/logging.h"

namespace foundation {
namespace {

constexpr const char* kResolvedPath = "/org/freedesktop/resolve1";
constexpr const char* kResolvedInterface = "org.freedesktop.resolve1.Manager";
constexpr uint64_t kBusTimeoutUsec = 5 * 1000 * 1000;

std::string ErrnoText(int error) { return std::string(std::strerror(error)) + "(" + std::to_string(error) + ")"; }

struct ParsedServer {
  int family = 0;
  uint8_t bytes[16] = {};
  std::string text;
};

// The usable entries of `servers`: empty ones skipped, ones that are no address skipped with
// a warning (a resolv.conf line or a bus message is only ever built from an address).
std::vector<ParsedServer> ParseServers(const std::vector<std::string>& servers) {
  std::vector<ParsedServer> parsed;
  for (const std::string& server : servers) {
    if (server.empty()) continue;
    ParsedServer entry;
    if (inet_pton(AF_INET, server.c_str(), entry.bytes) == 1) {
      entry.family = AF_INET;
    } else if (inet_pton(AF_INET6, server.c_str(), entry.bytes) == 1) {
      entry.family = AF_INET6;
    } else {
      RTC_LOG(LS_WARNING) << "Tunnel DNS: skipping an entry that is no IP address";
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(entry.family, entry.bytes, text, sizeof(text));
    entry.text = text;
    parsed.push_back(entry);
  }
  return parsed;
}

// ---- systemd-resolved

class ResolvedDns : public TunnelDns {
 public:
  ResolvedDns(sd_bus* bus, bool owned, std::string destination)
      : bus_(bus), owned_(owned), destination_(std::move(destination)) {}
  ~ResolvedDns() override {
    if (owned_) sd_bus_flush_close_unref(bus_);
  }

  bool Apply(int ifindex, const std::vector<std::string>& servers, std::string* error) override {
    const std::vector<ParsedServer> parsed = ParseServers(servers);
    if (parsed.empty()) return Clear(error);
    if (ifindex_ != 0 && ifindex_ != ifindex && !Clear(error)) return false;

    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &call, Destination(), kResolvedPath, kResolvedInterface,
                                           "SetLinkDNS");
    if (r >= 0) r = sd_bus_message_append(call, "i", ifindex);
    if (r >= 0) r = sd_bus_message_open_container(call, 'a', "(iay)");
    for (const ParsedServer& server : parsed) {
      if (r >= 0) r = sd_bus_message_open_container(call, 'r', "iay");
      if (r >= 0) r = sd_bus_message_append(call, "i", server.family);
      if (r >= 0) r = sd_bus_message_append_array(call, 'y', server.bytes, server.family == AF_INET ? 4 : 16);
      if (r >= 0) r = sd_bus_message_close_container(call);
    }
    if (r >= 0) r = sd_bus_message_close_container(call);
    if (!Call(call, r, "SetLinkDNS", error)) return false;
    ifindex_ = ifindex;

    // The routing-only root domain sends every name to these servers.
    call = nullptr;
    r = sd_bus_message_new_method_call(bus_, &call, Destination(), kResolvedPath, kResolvedInterface,
                                       "SetLinkDomains");
    if (r >= 0) r = sd_bus_message_append(call, "i", ifindex);
    if (r >= 0) r = sd_bus_message_append(call, "a(sb)", 1, ".", 1);
    return Call(call, r, "SetLinkDomains", error);
  }

  bool Clear(std::string* error) override {
    if (ifindex_ == 0) return true;
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &call, Destination(), kResolvedPath, kResolvedInterface,
                                           "RevertLink");
    if (r >= 0) r = sd_bus_message_append(call, "i", ifindex_);
    ifindex_ = 0;
    return Call(call, r, "RevertLink", error);
  }

  // The device of a run that died went with it, and resolved forgets a link that goes.
  void RemoveLeftovers() override {}

  std::string Description() const override { return "systemd-resolved"; }

 private:
  const char* Destination() const { return destination_.empty() ? nullptr : destination_.c_str(); }

  // Sends `call` (built with result `r`) and waits for the answer; takes the message.
  bool Call(sd_bus_message* call, int r, const char* method, std::string* error) {
    sd_bus_error bus_error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (r >= 0) r = sd_bus_call(bus_, call, kBusTimeoutUsec, &bus_error, &reply);
    std::string reason;
    if (r < 0) {
      reason = std::string("systemd-resolved ") + method + " failed: " +
               (bus_error.message ? bus_error.message : ErrnoText(-r));
      RTC_LOG(LS_ERROR) << "Tunnel DNS: " << reason;
    }
    sd_bus_error_free(&bus_error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    if (r < 0 && error) *error = reason;
    return r >= 0;
  }

  sd_bus* const bus_;
  const bool owned_;
  const std::string destination_;
  int ifindex_ = 0;
};

// True when resolved owns its name on `bus` (asked without starting it).
bool ResolvedAnswers(sd_bus* bus) {
  sd_bus_error bus_error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int has_owner = 0;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &bus_error, &reply, "s", "org.freedesktop.resolve1");
  if (r >= 0) r = sd_bus_message_read(reply, "b", &has_owner);
  sd_bus_error_free(&bus_error);
  sd_bus_message_unref(reply);
  return r >= 0 && has_owner;
}

// ---- Managed resolv.conf

bool ReadWhole(const std::string& path, std::string* content, int* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  content->clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = errno;
      close(fd);
      return false;
    }
    if (got == 0) break;
    content->append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}

// Writes `content` into the open `fd` and syncs it.
bool WriteAllAndSync(int fd, const std::string& content, int* error) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t put = write(fd, content.data() + done, content.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      *error = errno;
      return false;
    }
    done += static_cast<size_t>(put);
  }
  if (fsync(fd) != 0) {
    *error = errno;
    return false;
  }
  return true;
}

// Opens `path` with `flags`, writes `content`, syncs and closes it.
bool WriteFile(const std::string& path, int flags, const std::string& content, int* error) {
  const int fd = open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  bool ok = true;
  if (flags & O_CREAT) ok = fchmod(fd, 0644) == 0;
  if (!ok) *error = errno;
  ok = ok && WriteAllAndSync(fd, content, error);
  close(fd);
  return ok;
}

void SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Where an earlier version kept the original of `path`: beside it. A resolv.conf that
// "ip netns exec" bound over the machine's file is a mount point showing the namespace's own
// file (/etc/netns/<name>/resolv.conf); its original went beside that file.
std::string BesidePathFor(const std::string& path) {
  const std::string beside = path + TunnelDns::kSavedSuffix;
  struct stat shown {};
  char* resolved = realpath(path.c_str(), nullptr);
  const std::string real = resolved ? resolved : path;
  free(resolved);
  if (stat(real.c_str(), &shown) != 0) return beside;
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  std::string source;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    // The last mount on the path is the one in view.
    if (fields >> id >> parent >> device >> root >> mount_point && mount_point == real) source = root;
  }
  struct stat own {};
  if (source.empty() || source == real || source.front() != '/' || stat(source.c_str(), &own) != 0 ||
      own.st_dev != shown.st_dev || own.st_ino != shown.st_ino)
    return beside;
  return source + TunnelDns::kSavedSuffix;
}

// Whether `path` is there, a symbolic link counting as itself.
bool Present(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool IsSymbolicLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string LinkTarget(const std::string& path) {
  char target[4096];
  const ssize_t length = readlink(path.c_str(), target, sizeof(target));
  return length > 0 && static_cast<size_t>(length) < sizeof(target) ? std::string(target, length) : std::string();
}

class ResolvConfDns : public TunnelDns {
 public:
  ResolvConfDns(std::string path, const std::string& state_folder)
      : path_(std::move(path)),
        saved_(state_folder.empty() ? BesidePathFor(path_) : SavedOriginalPath(state_folder)),
        earlier_(state_folder.empty() ? std::string() : BesidePathFor(path_)),
        temporary_(path_ + ".brevanto-tmp") {}

  bool Apply(int, const std::vector<std::string>& servers, std::string* error) override {
    const std::vector<ParsedServer> parsed = ParseServers(servers);
    if (parsed.empty()) return Clear(error);
    std::string content = std::string(kResolvConfMarker) + "; the original is kept in " + saved_ + "\n";
    for (const ParsedServer& server : parsed) content += "nameserver " + server.text + "\n";
    return SaveOriginal(error) && WriteManaged(content, error);
  }

  bool Clear(std::string* error) override { return Restore(saved_, error); }

  void RemoveLeftovers() override {
    for (const std::string* saved : {&saved_, &earlier_}) {
      if (saved->empty() || !Present(*saved)) continue;
      RTC_LOG(LS_INFO) << "Tunnel DNS: restoring " << path_ << ", left managed by an earlier run";
      std::string error;
      Restore(*saved, &error);
      return;
    }
  }

  std::string Description() const override { return path_; }

 private:
  static bool IsManaged(const std::string& content) { return content.rfind(kResolvConfMarker, 0) == 0; }

  bool Fail(const std::string& what, int failure, std::string* error) {
    const std::string reason = what + ": " + ErrnoText(failure);
    RTC_LOG(LS_ERROR) << "Tunnel DNS: " << reason;
    if (error) *error = reason;
    return false;
  }

  // Puts the original kept in `saved` back in place of the managed file and drops the copy.
  bool Restore(const std::string& saved, std::string* error) {
    if (!Present(saved)) return true;
    // A file someone else wrote over ours since is newer than our saved copy: it stays.
    std::string current;
    int read_error = 0;
    const bool readable = ReadWhole(path_, &current, &read_error);
    if (readable && !IsManaged(current)) {
      RTC_LOG(LS_INFO) << "Tunnel DNS: " << path_ << " was replaced by another writer; it stays";
      unlink(saved.c_str());
      return true;
    }
    if (rename(saved.c_str(), path_.c_str()) == 0) {
      SyncFolderOf(path_);
      return true;
    }
    // Another file system (the state folder) or a mount point: the original is made anew
    // beside the file, or written into it.
    if (errno != EXDEV && errno != EBUSY) return Fail("cannot restore " + path_, errno, error);
    std::string original;
    int failure = 0;
    bool restored = false;
    // What a kept link shows is read where the file is, its target being relative to there.
    std::string source = saved;
    if (IsSymbolicLink(saved)) {
      const std::string target = LinkTarget(saved);
      unlink(temporary_.c_str());
      restored = !target.empty() && symlink(target.c_str(), temporary_.c_str()) == 0 &&
                 rename(temporary_.c_str(), path_.c_str()) == 0;
      if (!restored) unlink(temporary_.c_str());
      if (!target.empty() && target.front() != '/') {
        const size_t slash = path_.rfind('/');
        source = (slash == std::string::npos ? std::string() : path_.substr(0, slash + 1)) + target;
      } else {
        source = target;
      }
    }
    if (!restored && !ReadWhole(source, &original, &failure))
      return Fail("cannot read " + source, failure, error);
    if (!restored && !WriteManaged(original, error)) return false;
    unlink(saved.c_str());
    SyncFolderOf(path_);
    return true;
  }

  // Keeps the file that is there now as the original, unless it is our own.
  bool SaveOriginal(std::string* error) {
    std::string current;
    int failure = 0;
    const bool exists = ReadWhole(path_, &current, &failure);
    const bool is_link = IsSymbolicLink(path_);
    if (!exists && !is_link && failure != ENOENT) return Fail("cannot read " + path_, failure, error);
    if (exists && IsManaged(current) && Present(saved_)) return true;
    // A saved copy beside a file that is not ours is older than that file.
    unlink(saved_.c_str());
    const size_t slash = saved_.rfind('/');
    if (slash != std::string::npos && slash > 0) mkdir(saved_.substr(0, slash).c_str(), 0700);
    // A hard link keeps the original as it is, a symbolic link included; on another file
    // system a symbolic link is copied as one.
    if (link(path_.c_str(), saved_.c_str()) == 0) return true;
    if (is_link) {
      const std::string target = LinkTarget(path_);
      if (!target.empty() && symlink(target.c_str(), saved_.c_str()) == 0) return true;
      return Fail("cannot keep the link " + path_ + " in " + saved_, errno, error);
    }
    // No original: an empty file stands for it. A mount point cannot be linked to from its
    // folder: keep a copy of its content.
    if (!WriteFile(saved_, O_CREAT | O_EXCL, exists ? current : std::string(), &failure))
      return Fail("cannot write " + saved_, failure, error);
    return true;
  }

  // Replaces the file with `content` atomically where the folder allows it, else in place.
  bool WriteManaged(const std::string& content, std::string* error) {
    int failure = 0;
    if (WriteFile(temporary_, O_CREAT | O_TRUNC, content, &failure)) {
      if (rename(temporary_.c_str(), path_.c_str()) == 0) {
        SyncFolderOf(path_);
        return true;
      }
      failure = errno;
      unlink(temporary_.c_str());
      if (failure != EBUSY) return Fail("cannot replace " + path_, failure, error);
    } else if (failure != EROFS && failure != EACCES && failure != EPERM) {
      return Fail("cannot write " + temporary_, failure, error);
    }
    // A mount point cannot be renamed over, and a folder the service may not write to (only
    // the file itself is writable) takes no new file: write it in place.
    if (!WriteFile(path_, O_TRUNC, content, &failure)) return Fail("cannot write " + path_ + " in place", failure, error);
    return true;
  }

  const std::string path_;
  const std::string saved_;
  // Where an earlier version kept the original, looked at for leftovers; empty: saved_ is that place.
  const std::string earlier_;
  const std::string temporary_;
};

}  // namespace

bool InInitialNetworkNamespace() {
  struct stat own {};
  struct stat init {};
  if (stat("/proc/thread-self/ns/net", &own) != 0 || stat("/proc/1/ns/net", &init) != 0) return false;
  return own.st_dev == init.st_dev && own.st_ino == init.st_ino;
}

std::unique_ptr<TunnelDns> TunnelDns::Create(const Options& options) {
  if (options.mode == Mode::kResolvConf) {
    return std::make_unique<ResolvConfDns>(options.resolvConfPath, options.stateFolder);
  }
  if (options.bus) return std::make_unique<ResolvedDns>(options.bus, false, options.resolvedDestination);

  sd_bus* bus = nullptr;
  const bool same_namespace = options.mode == Mode::kResolved || InInitialNetworkNamespace();
  if (same_namespace && sd_bus_open_system(&bus) >= 0) {
    if (options.mode == Mode::kResolved || ResolvedAnswers(bus))
      return std::make_unique<ResolvedDns>(bus, true, options.resolvedDestination);
    sd_bus_flush_close_unref(bus);
  }
  if (options.mode == Mode::kResolved) {
    RTC_LOG(LS_ERROR) << "Tunnel DNS: the system bus cannot be opened";
    return nullptr;
  }
  return std::make_unique<ResolvConfDns>(options.resolvConfPath, options.stateFolder);
}

}  // namespace foundation
