#include "PacketTunnel/provider_channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "PacketTunnel/provider_channel_protocol.h"
#include "rtc_base/logging.h"

namespace brevanto {

namespace pc = provider_channel;

namespace {

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes: 1; 0 at the end of the stream before the first byte; -1 when
// the stream ended in the middle; -2 when reading failed.
int ReadAll(int fd, char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = recv(fd, data + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -2;
    if (n == 0) return done == 0 ? 0 : -1;
    done += static_cast<size_t>(n);
  }
  return 1;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

bool IsChannelRequest(uint8_t kind) { return kind >= pc::kMessageWithReply && kind <= pc::kStatus; }

bool WriteChannelFrame(int fd, uint8_t kind, const std::string& payload) {
  if (payload.size() > pc::kMaxFrameLength) return false;
  const uint32_t length = static_cast<uint32_t>(payload.size());
  const char header[5] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                          static_cast<char>(length >> 8), static_cast<char>(length), static_cast<char>(kind)};
  return WriteAll(fd, header, sizeof(header)) && WriteAll(fd, payload.data(), payload.size());
}

FrameRead ReadChannelFrame(int fd, ChannelFrame* frame) {
  unsigned char header[5];
  const int got = ReadAll(fd, reinterpret_cast<char*>(header), sizeof(header));
  if (got == 0) return FrameRead::kClosed;
  if (got == -1) return FrameRead::kTruncated;
  if (got < 0) return FrameRead::kError;
  const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
                          uint32_t{header[3]};
  frame->kind = header[4];
  if (length > pc::kMaxFrameLength) return FrameRead::kTooLarge;
  frame->payload.assign(length, '\0');
  if (length > 0) {
    const int body = ReadAll(fd, frame->payload.data(), length);
    if (body == -2) return FrameRead::kError;
    if (body != 1) return FrameRead::kTruncated;
  }
  return FrameRead::kFrame;
}

struct ProviderChannel::Connection {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> done{false};
};

ProviderChannel::ProviderChannel(Options options) : options_(std::move(options)) {}

ProviderChannel::~ProviderChannel() { close(); }

ProviderChannel::Options ProviderChannel::DefaultOptions(bool root, const std::string& runtimeDir) {
  Options options;
  if (root) {
    options.path = pc::kRootSocketPath;
    options.folderMode = 0750;
    options.socketMode = 0660;
  } else {
    options.path = runtimeDir + "/" + pc::kUserSocketFolder + "/" + pc::kSocketName;
    options.folderMode = 0700;
    options.socketMode = 0600;
  }
  options.ownUid = getuid();
  options.ownsFolder = true;
  return options;
}

bool ProviderChannel::PeerAllowed(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, uid_t ownUid,
                                  std::optional<gid_t> group) {
  if (uid == 0 || uid == ownUid) return true;
  if (!group) return false;
  return gid == *group || std::find(groups.begin(), groups.end(), *group) != groups.end();
}

ProviderChannel::OpenResult ProviderChannel::open(std::string* error) {
  sockaddr_un address;
  if (!FillAddress(options_.path, &address)) {
    *error = "the socket path is empty or too long: " + options_.path;
    return OpenResult::kFailed;
  }
  const std::string folder = FolderOf(options_.path);
  const bool made = mkdir(folder.c_str(), options_.folderMode) == 0;
  made_folder_ = made ? folder : std::string();
  if (!made && errno != EEXIST) {
    *error = "cannot make " + folder + ": " + std::strerror(errno);
    return OpenResult::kFailed;
  }
  // The folder made here, or the channel's own default one of this user (which the service
  // manager may have made), gets the channel's mode and group, so that the group's members
  // can reach the socket. A folder named on the command line that existed is left alone.
  struct stat folder_status;
  if ((made || options_.ownsFolder) && lstat(folder.c_str(), &folder_status) == 0 &&
      S_ISDIR(folder_status.st_mode) && folder_status.st_uid == geteuid()) {
    chmod(folder.c_str(), options_.folderMode);
    if (options_.group && chown(folder.c_str(), static_cast<uid_t>(-1), *options_.group) != 0) {
      RTC_LOG(LS_WARNING) << "Cannot give " << folder << " to its group: " << std::strerror(errno);
    }
  }

  struct stat st;
  if (lstat(options_.path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = options_.path + " exists and is not a socket";
      return OpenResult::kFailed;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    const int probe_error = errno;
    if (probe >= 0) ::close(probe);
    if (live) {
      *error = "another tunnel host serves " + options_.path;
      return OpenResult::kAnotherHostRunning;
    }
    if (probe_error != ECONNREFUSED) {
      *error = "cannot check " + options_.path + ": " + std::strerror(probe_error);
      return OpenResult::kFailed;
    }
    RTC_LOG(LS_INFO) << "Removing the stale provider socket " << options_.path;
    unlink(options_.path.c_str());
  }

  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || fchmod(listen_fd_, options_.socketMode) != 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    *error = "cannot bind " + options_.path + ": " + std::strerror(errno);
    close();
    return errno == EADDRINUSE ? OpenResult::kAnotherHostRunning : OpenResult::kFailed;
  }
  chmod(options_.path.c_str(), options_.socketMode);
  if (options_.group && chown(options_.path.c_str(), static_cast<uid_t>(-1), *options_.group) != 0) {
    RTC_LOG(LS_WARNING) << "Cannot give " << options_.path << " to its group: " << std::strerror(errno);
  }
  if (listen(listen_fd_, 16) != 0) {
    *error = "cannot listen on " + options_.path + ": " + std::strerror(errno);
    close();
    return OpenResult::kFailed;
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return OpenResult::kOpened;
}

void ProviderChannel::start(Handler handler) {
  handler_ = std::move(handler);
  acceptor_ = std::thread([this] { Accept(); });
}

void ProviderChannel::close() {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_ && listen_fd_ < 0) return;
    closing_ = true;
    connections.swap(connections_);
  }
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof(one)) < 0) {
      // The acceptor also ends when the listening socket is shut down below.
    }
  }
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  for (const auto& connection : connections) shutdown(connection->fd, SHUT_RDWR);
  for (const auto& connection : connections) {
    if (connection->thread.joinable()) connection->thread.join();
    ::close(connection->fd);
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    unlink(options_.path.c_str());
    // A folder this channel made goes with it (outside a service manager nobody else would
    // remove it); one that held anything else stays.
    if (!made_folder_.empty()) rmdir(made_folder_.c_str());
  }
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
}

void ProviderChannel::Accept() {
  pthread_setname_np(pthread_self(), "provider-accept");
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = poll(fds, wake_fd_ >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN) || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return;
    }
    ucred credentials = {};
    socklen_t size = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
      RTC_LOG(LS_WARNING) << "Provider channel: cannot read the peer's credentials: " << std::strerror(errno);
      ::close(fd);
      continue;
    }
    std::vector<gid_t> groups(64);
    socklen_t groups_size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &groups_size) != 0 && errno == ERANGE) {
      groups.resize(groups_size / sizeof(gid_t) + 1);
      groups_size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
      if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &groups_size) != 0) groups_size = 0;
    }
    groups.resize(groups_size / sizeof(gid_t));
    if (!PeerAllowed(credentials.uid, credentials.gid, groups, options_.ownUid, options_.group)) {
      RTC_LOG(LS_WARNING) << "Provider channel: refused a connection from uid " << credentials.uid << " pid "
                          << credentials.pid;
      ::close(fd);
      continue;
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) {
      ::close(fd);
      return;
    }
    // Connections that ended are joined here, so that the list stays short.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        ::close((*it)->fd);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    connection->thread = std::thread([this, connection] { Serve(connection); });
    connections_.push_back(connection);
  }
}

void ProviderChannel::Serve(const std::shared_ptr<Connection>& connection) {
  pthread_setname_np(pthread_self(), "provider-conn");
  for (;;) {
    ChannelFrame request;
    const FrameRead read = ReadChannelFrame(connection->fd, &request);
    if (read == FrameRead::kClosed || read == FrameRead::kError) break;
    if (read == FrameRead::kTruncated) {
      RTC_LOG(LS_WARNING) << "Provider channel: truncated frame; closing the connection";
      break;
    }
    if (read == FrameRead::kTooLarge) {
      RTC_LOG(LS_WARNING) << "Provider channel: frame above " << pc::kMaxFrameLength
                          << " bytes; closing the connection";
      break;
    }
    if (!IsChannelRequest(request.kind)) {
      RTC_LOG(LS_WARNING) << "Provider channel: unknown frame kind " << static_cast<int>(request.kind)
                          << "; closing the connection";
      break;
    }
    const std::optional<ChannelFrame> reply = handler_ ? handler_(request) : std::nullopt;
    if (reply && !WriteChannelFrame(connection->fd, reply->kind, reply->payload)) break;
  }
  shutdown(connection->fd, SHUT_RDWR);
  connection->done = true;
}

}  // namespace brevanto
