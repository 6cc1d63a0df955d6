/*
 * Serves framed requests from local processes over a Unix socket. One thread, "provider-io", runs
 * Serve: it polls, accepts, reads and writes, and alone touches the connections. A complete frame
 * goes through Dispatch into jobs_, a "provider-req" thread runs the handler on it, and the result
 * comes back through done_ and an eventfd that wakes the poll. The two queues, the worker list and
 * closing_ are shared under mutex_. open() has to succeed before start(), and close() ends both
 * kinds of threads before it releases the descriptors.
 */
#include "PacketTunnel/provider_channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "PacketTunnel/provider_channel_protocol.h"
#include "rtc_base/logging.h"

namespace brevanto {

namespace pc = provider_channel;

namespace {

// The length bytes plus one byte for the kind. The length counts the payload alone, so a frame
// with an empty payload announces 0.
constexpr size_t kHeaderBytes = pc::kFrameHeaderSize + 1;
// A frame's payload is read in pieces of at most this size, so that its buffer grows with
// the bytes that came rather than with the length announced.
constexpr size_t kReadChunk = 64 * 1024;
// Pieces read from one connection before the others get their turn.
constexpr int kReadsPerTurn = 16;
// Connections accepted in one turn.
constexpr int kAcceptsPerTurn = 64;
// How often a request thread that could not be started is tried again.
constexpr int kWorkerRetryMs = 1000;
// The lines that LogRarely keeps apart.
enum RareSlot : size_t { kAcceptFailedLine, kConnectionsFullLine, kRequestThreadLine };

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Big-endian length, then the kind: a payload of 300 bytes gives 00 00 01 2C followed by the kind
// byte. LengthOf is the inverse for the first four bytes.
std::string FrameHeader(uint8_t kind, size_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length), static_cast<char>(kind)};
}

uint32_t LengthOf(const unsigned char* header) {
  return (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | uint32_t{header[3]};
}

// Meant for a blocking descriptor: a full buffer on a non-blocking one would count as failure.
// MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end the
// process.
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

// "/a/b.sock" gives "/a", "/b.sock" gives "/", and a bare "b.sock" gives ".".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // A path as long as sun_path is refused as well, which leaves at least one of the zeros set
  // above as terminator.
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

}  // namespace

// A range test, so it relies on the request kinds being numbered without gaps from
// kMessageWithReply to kStatus.
bool IsChannelRequest(uint8_t kind) { return kind >= pc::kMessageWithReply && kind <= pc::kStatus; }

uint32_t MaxRequestLength(uint8_t kind) {
  switch (kind) {
    case pc::kMessageWithReply:
    case pc::kMessageWithoutReply:
      return pc::kMaxFrameLength;
    case pc::kStart:
      return pc::kMaxCommandLength;
    default:
      return pc::kMaxNumberLength;
  }
}

// On failure part of the frame may already be sent, and the reader could not find the next frame's
// beginning; the connection is of no further use after false, except when the payload was too
// large and nothing was written.
bool WriteChannelFrame(int fd, uint8_t kind, const std::string& payload) {
  if (payload.size() > pc::kMaxFrameLength) return false;
  const std::string header = FrameHeader(kind, payload.size());
  return WriteAll(fd, header.data(), header.size()) && WriteAll(fd, payload.data(), payload.size());
}

FrameRead ReadChannelFrame(int fd, ChannelFrame* frame) {
  unsigned char header[kHeaderBytes];
  const int got = ReadAll(fd, reinterpret_cast<char*>(header), sizeof(header));
  if (got == 0) return FrameRead::kClosed;
  if (got == -1) return FrameRead::kTruncated;
  if (got < 0) return FrameRead::kError;
  const uint32_t length = LengthOf(header);
  frame->kind = header[pc::kFrameHeaderSize];
  if (length > pc::kMaxFrameLength) return FrameRead::kTooLarge;
  frame->payload.clear();
  while (frame->payload.size() < length) {
    const size_t had = frame->payload.size();
    const size_t want = std::min<size_t>(length - had, kReadChunk);
    frame->payload.resize(had + want);
    const int body = ReadAll(fd, frame->payload.data() + had, want);
    if (body == -2) return FrameRead::kError;
    // The header has already come, so an end of stream exactly between two pieces (ReadAll's 0) is
    // a truncated frame too, not an orderly close.
    if (body != 1) return FrameRead::kTruncated;
  }
  return FrameRead::kFrame;
}

// A connection's state, on "provider-io" only.
struct ProviderChannel::Connection {
  uint64_t id = 0;
  int fd = -1;
  // Set on accept, when a request's result comes back and when a reply is fully written. Arriving
  // bytes do not move it, so a peer that sends its frame in drips still has to finish within
  // idleTimeout.
  int64_t last_activity_ms = 0;
  // The frame being read: its header so far, then its payload.
  unsigned char header[kHeaderBytes] = {};
  // Stays at kHeaderBytes while the payload is read and returns to 0 in Dispatch; more than 0 at
  // the end of the stream therefore means a frame was cut off.
  size_t header_bytes = 0;
  uint32_t length = 0;
  std::string payload;
  // A request of this connection is with the request threads.
  bool busy = false;
  // The reply being written: its header and payload, and the bytes of both sent so far.
  std::string out_header;
  std::string out_payload;
  size_t out_sent = 0;
  // The header is never empty while a reply is pending, even one without payload, so it serves as
  // the flag.
  bool writing() const { return !out_header.empty(); }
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
  // Lets open() correct mode and group on this folder even if it already existed.
  options.ownsFolder = true;
  return options;
}

bool ProviderChannel::PeerAllowed(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, uid_t ownUid,
                                  std::optional<gid_t> group) {
  // Root and the host's own user need no group. Others get in only when a group is configured and
  // is their primary or one of their supplementary groups.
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
  // Remembered only when mkdir really made it, because close() removes this folder and must not
  // remove one that was there before.
  made_folder_ = made ? folder : std::string();
  if (!made && errno != EEXIST) {
    *error = "cannot make " + folder + ": " + std::strerror(errno);
    return OpenResult::kFailed;
  }
  // The folder made here, or the channel's own default one of this user (which the service
  // manager may have made), gets the channel's mode and group, so that the group's members
  // can reach the socket. A folder named on the command line that existed is left alone.
  struct stat folder_status;
  // lstat does not follow a symbolic link, so a link in the folder's place fails S_ISDIR and its
  // target is left unchanged. The chmod is needed after mkdir too, as the umask may have taken
  // bits away.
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
    // A socket file outlives its process, so its presence proves nothing. Connecting tells the
    // cases apart: success means a host is listening, ECONNREFUSED means the file is a leftover
    // and may be unlinked, and any other error leaves the file in place.
    const bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    // Saved at once, since closing the probe may change errno.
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

  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // On Linux, bind creates the file with the socket's own mode less the umask. Setting the mode
  // first keeps the path from ever appearing with wider permissions; the chmod after it restores
  // bits that the umask removed.
  if (listen_fd_ < 0 || fchmod(listen_fd_, options_.socketMode) != 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    *error = "cannot bind " + options_.path + ": " + std::strerror(errno);
    close();
    return errno == EADDRINUSE ? OpenResult::kAnotherHostRunning : OpenResult::kFailed;
  }
  chmod(options_.path.c_str(), options_.socketMode);
  // An owner of -1 leaves the owner as it is. Failure is only logged: the channel still serves
  // root and its own user.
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

bool ProviderChannel::start(Handler handler) {
  // Stored before any thread exists, so the request threads read it without a lock. Up to
  // maxWorkers of them may call it at the same time.
  handler_ = std::move(handler);
  try {
    io_ = std::thread([this] { Serve(); });
  } catch (const std::system_error& error) {
    RTC_LOG(LS_ERROR) << "Provider channel: cannot start its thread: " << error.what();
    return false;
  }
  return true;
}

void ProviderChannel::close() {
  std::vector<std::thread> workers;
  {
    // With closing_ set under the lock, StartWorker adds no more threads, so the swapped list is
    // complete. The joins happen outside the lock because each worker needs it to finish. A
    // handler must not call this, as its thread would be joining itself. A second call, as from
    // the destructor, finds nothing left to join or release.
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    workers.swap(workers_);
  }
  work_ready_.notify_all();
  Wake();
  if (io_.joinable()) io_.join();
  // A request under way finishes first (a status long poll ends once the host's status is
  // closed).
  for (std::thread& worker : workers) worker.join();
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

void ProviderChannel::Wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof(one)) < 0) {
    // The counter is full: the loop wakes anyway.
  }
}

// Holds back repeats of a line within kRefusalLogIntervalMs and counts them: after three held
// ones, the next line printed ends in "(and 3 more since the last report)". Its callers all run on
// "provider-io", so rare_lines_ has no lock.
void ProviderChannel::LogRarely(size_t slot, int64_t now_ms, const std::string& line) {
  RareLine& rare = rare_lines_[slot];
  if (rare.logged && now_ms - rare.last_ms < kRefusalLogIntervalMs) {
    ++rare.held;
    return;
  }
  if (rare.held > 0) {
    RTC_LOG(LS_WARNING) << line << " (and " << rare.held << " more since the last report)";
  } else {
    RTC_LOG(LS_WARNING) << line;
  }
  rare = {now_ms, true, 0};
}

void ProviderChannel::Serve() {
  pthread_setname_np(pthread_self(), "provider-io");
  std::vector<pollfd> fds;
  std::vector<uint64_t> polled;
  for (;;) {
    int64_t now = NowMs();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closing_) break;
    }
    // Requests that found no thread free, and none could be started for them, try again.
    const bool worker_wanted = !StartWorker(now);

    fds.clear();
    polled.clear();
    int64_t wake_at = worker_wanted ? now + kWorkerRetryMs : INT64_MAX;
    // Position 0 is the wake descriptor and position 1 the listener, if accepting. The connections
    // follow from first_connection on, and polled[i - first_connection] is the id that belongs to
    // fds[i].
    fds.push_back({wake_fd_, POLLIN, 0});
    const bool accepting = now >= accept_resume_ms_;
    if (accepting) {
      fds.push_back({listen_fd_, POLLIN, 0});
    } else {
      wake_at = std::min(wake_at, accept_resume_ms_);
    }
    const size_t first_connection = fds.size();
    for (const auto& [id, connection] : connections_) {
      // A connection whose request is under way is left alone until its reply is there.
      if (connection->busy) continue;
      fds.push_back({connection->fd, static_cast<short>(connection->writing() ? POLLOUT : POLLIN), 0});
      polled.push_back(id);
      wake_at = std::min(wake_at, connection->last_activity_ms + options_.idleTimeout.count());
    }
    // Sleeps until the nearest deadline, or without limit if there is none. With now at 1000, a
    // last activity at 400 and an idleTimeout of 5000 ms, wake_at is 5400 and the wait 4400 ms; a
    // deadline already past gives 0.
    const int timeout = wake_at == INT64_MAX ? -1 : static_cast<int>(std::clamp<int64_t>(wake_at - now, 0, INT32_MAX));
    const int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      RTC_LOG(LS_ERROR) << "Provider channel: poll failed: " << std::strerror(errno);
      break;
    }
    now = NowMs();
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      uint64_t count;
      if (read(wake_fd_, &count, sizeof(count)) < 0) {
        // Nothing to take; the replies are looked at anyway.
      }
    }
    TakeReplies(now);
    if (ready > 0 && accepting && fds[1].revents != 0) AcceptAll(now);
    for (size_t i = first_connection; ready > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Looked up by id rather than by descriptor: ids only count up, whereas the kernel may
      // already have given a closed descriptor's number to a connection accepted in this same
      // turn.
      const auto found = connections_.find(polled[i - first_connection]);
      // Closed in this turn to make room for a new one.
      if (found == connections_.end()) continue;
      Connection& connection = *found->second;
      const bool open = connection.writing() ? WriteTo(connection, now) : ReadFrom(connection, now);
      if (!open) CloseConnection(connection.id);
    }
    // Collected first, because CloseConnection erases from the map being walked.
    std::vector<uint64_t> idle;
    for (const auto& [id, connection] : connections_) {
      if (!connection->busy && now - connection->last_activity_ms >= options_.idleTimeout.count()) idle.push_back(id);
    }
    for (uint64_t id : idle) CloseConnection(id);
  }
  std::vector<uint64_t> all;
  for (const auto& [id, connection] : connections_) all.push_back(id);
  for (uint64_t id : all) CloseConnection(id);
}

void ProviderChannel::AcceptAll(int64_t now_ms) {
  // Connections beyond this number keep the listener readable, so the next poll returns at once
  // and takes them up.
  for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory (or anything else): the connection waits in the
      // listening queue while the channel goes on with those it has, and is tried again.
      accept_resume_ms_ = now_ms + kAcceptBackoffMs;
      LogRarely(kAcceptFailedLine, now_ms,
                std::string("Provider channel cannot accept connections: ") + std::strerror(errno) +
                    "; retrying every " + std::to_string(kAcceptBackoffMs) + " ms");
      // Until accept_resume_ms_ Serve leaves the listener out of the poll; it would stay readable
      // and make the loop spin.
      return;
    }
    // The peer is checked first, so one that is refused cannot push out an admitted connection.
    if (!AdmitPeer(fd) || !MakeRoom(now_ms)) {
      ::close(fd);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->id = next_id_++;
    connection->fd = fd;
    connection->last_activity_ms = now_ms;
    connections_.emplace(connection->id, std::move(connection));
  }
}

bool ProviderChannel::AdmitPeer(int fd) {
  ucred credentials = {};
  socklen_t size = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    RTC_LOG(LS_WARNING) << "Provider channel: cannot read the peer's credentials: " << std::strerror(errno);
    return false;
  }
  std::vector<gid_t> groups(64);
  socklen_t groups_size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  // When the groups do not fit, the kernel puts the size needed into groups_size: 100 groups take
  // 400 bytes, and the second try has room for 101. If that fails as well, the size becomes 0 and
  // only the uid and primary group count.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &groups_size) != 0 && errno == ERANGE) {
    groups.resize(groups_size / sizeof(gid_t) + 1);
    groups_size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &groups_size) != 0) groups_size = 0;
  }
  groups.resize(groups_size / sizeof(gid_t));
  if (PeerAllowed(credentials.uid, credentials.gid, groups, options_.ownUid, options_.group)) return true;
  RTC_LOG(LS_WARNING) << "Provider channel: refused a connection from uid " << credentials.uid << " pid "
                      << credentials.pid;
  return false;
}

// True when there is a free place, if need be by closing the connection with the oldest activity.
// Busy ones are passed over, since closing them would lose the reply to a request under way; if
// all are busy, the newcomer is refused.
bool ProviderChannel::MakeRoom(int64_t now_ms) {
  if (connections_.size() < options_.maxConnections) return true;
  Connection* longest_idle = nullptr;
  for (const auto& [id, connection] : connections_) {
    if (connection->busy) continue;
    if (!longest_idle || connection->last_activity_ms < longest_idle->last_activity_ms) {
      longest_idle = connection.get();
    }
  }
  if (!longest_idle) {
    LogRarely(kConnectionsFullLine, now_ms,
              "Provider channel: all " + std::to_string(connections_.size()) +
                  " connections have a request under way; refusing a new one");
    return false;
  }
  LogRarely(kConnectionsFullLine, now_ms,
            "Provider channel: " + std::to_string(connections_.size()) +
                " connections open; closing the one idle longest to make room");
  CloseConnection(longest_idle->id);
  return true;
}

// False tells the caller to close the connection. Reads never go past the current frame, so bytes
// of a following request stay in the socket until this one is answered.
bool ProviderChannel::ReadFrom(Connection& connection, int64_t now_ms) {
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    const bool in_header = connection.header_bytes < kHeaderBytes;
    size_t want = in_header ? kHeaderBytes - connection.header_bytes
                            : std::min<size_t>(connection.length - connection.payload.size(), kReadChunk);
    // Checked before the buffer grows, and with the size of the next piece, not the announced
    // length: a peer that announces much but sends little uses up little of the shared limit.
    if (!in_header && unfinished_bytes_ + want > kMaxUnfinishedBytes) {
      LogRarely(kConnectionsFullLine, now_ms,
                "Provider channel: unfinished frames of all connections would pass " +
                    std::to_string(kMaxUnfinishedBytes) + " bytes; closing a connection");
      return false;
    }
    const size_t had = connection.payload.size();
    if (!in_header) connection.payload.resize(had + want);
    char* into = in_header ? reinterpret_cast<char*>(connection.header) + connection.header_bytes
                           : connection.payload.data() + had;
    const ssize_t n = recv(connection.fd, into, want, MSG_DONTWAIT);
    // Cut back to what really came, also after an error, so that payload.size() is the number of
    // bytes received. The completeness test below and the bookkeeping of unfinished_bytes_ both
    // rest on that.
    if (!in_header) connection.payload.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) {
      if (connection.header_bytes > 0) {
        RTC_LOG(LS_WARNING) << "Provider channel: truncated frame; closing the connection";
      }
      return false;
    }
    if (in_header) {
      connection.header_bytes += static_cast<size_t>(n);
      if (connection.header_bytes < kHeaderBytes) continue;
      const uint8_t kind = connection.header[pc::kFrameHeaderSize];
      connection.length = LengthOf(connection.header);
      if (!IsChannelRequest(kind)) {
        RTC_LOG(LS_WARNING) << "Provider channel: unknown frame kind " << static_cast<int>(kind)
                            << "; closing the connection";
        return false;
      }
      // Refused on its word, before a byte of it is read or held.
      if (connection.length > MaxRequestLength(kind)) {
        RTC_LOG(LS_WARNING) << "Provider channel: frame of kind " << static_cast<int>(kind) << " above "
                            << MaxRequestLength(kind) << " bytes; closing the connection";
        return false;
      }
    } else {
      unfinished_bytes_ += static_cast<uint64_t>(n);
    }
    // Also true right after a header that announces 0 bytes, so an empty request goes out without
    // another read. Returning here keeps it to one request per connection at a time.
    if (connection.payload.size() == connection.length) {
      Dispatch(connection);
      return true;
    }
  }
  // The turn's share is used up; bytes still waiting make the next poll report this connection
  // again.
  return true;
}

void ProviderChannel::Dispatch(Connection& connection) {
  // Has to come before the move, after which the payload's size is unspecified. From here on the
  // bytes no longer count as unfinished.
  unfinished_bytes_ -= connection.payload.size();
  Job job{connection.id, ChannelFrame{connection.header[pc::kFrameHeaderSize], std::move(connection.payload)}};
  connection.payload = std::string();
  connection.header_bytes = 0;
  connection.busy = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  work_ready_.notify_one();
  // The result can be ignored: Serve calls StartWorker again at the top of its next turn and sets
  // a retry time if it fails.
  StartWorker(NowMs());
}

// False only if a thread was needed and could not be started, which asks for a retry.
bool ProviderChannel::StartWorker(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One idle thread and one job need no new thread; one idle thread and two jobs do. At maxWorkers
  // the jobs simply wait, because a running thread takes the next one when it is done. Threads
  // leave only on closing, so workers_.size() is the number running.
  if (closing_ || jobs_.size() <= idle_workers_ || workers_.size() >= options_.maxWorkers) return true;
  try {
    workers_.emplace_back([this] { Work(); });
    return true;
  } catch (const std::system_error& error) {
    // The requests wait for a thread: one of those there once it is free, or one started later.
    LogRarely(kRequestThreadLine, now_ms,
              std::string("Provider channel: cannot start a request thread (") + error.what() + "); " +
                  std::to_string(workers_.size()) + " running");
    return false;
  }
}

void ProviderChannel::Work() {
  pthread_setname_np(pthread_self(), "provider-req");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_workers_;
    work_ready_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
    --idle_workers_;
    // Closing goes before work: jobs still queued are dropped, and only requests already with the
    // handler are finished.
    if (closing_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // The handler may take long, so it runs without the lock; holding it would stop Dispatch and
    // the other workers.
    lock.unlock();
    Done done{job.connection, std::nullopt, false};
    try {
      if (handler_) done.reply = handler_(job.request);
    } catch (const std::exception& error) {
      RTC_LOG(LS_ERROR) << "Provider channel: a request of kind " << static_cast<int>(job.request.kind)
                        << " failed: " << error.what() << "; closing its connection";
      done.failed = true;
    }
    lock.lock();
    // Queued before the wake, so that the loop finds the result when it looks. The wake descriptor
    // is still open here because close() joins the workers before closing it.
    done_.push_back(std::move(done));
    Wake();
  }
}

void ProviderChannel::TakeReplies(int64_t now_ms) {
  std::vector<Done> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done.swap(done_);
  }
  for (Done& finished : done) {
    const auto found = connections_.find(finished.connection);
    if (found == connections_.end()) continue;
    Connection& connection = *found->second;
    connection.busy = false;
    // The time spent in the handler is not idle time. Without this, a request longer than
    // idleTimeout would have its connection closed in the same turn as its reply arrives.
    connection.last_activity_ms = now_ms;
    if (finished.failed) {
      CloseConnection(connection.id);
      continue;
    }
    // Without a reply the connection simply goes back to waiting for its next request.
    if (!finished.reply) continue;
    connection.out_header = FrameHeader(finished.reply->kind, finished.reply->payload.size());
    connection.out_payload = std::move(finished.reply->payload);
    connection.out_sent = 0;
    // Tried at once instead of after another poll; what the socket does not take now follows on
    // POLLOUT.
    if (!WriteTo(connection, now_ms)) CloseConnection(connection.id);
  }
}

bool ProviderChannel::WriteTo(Connection& connection, int64_t now_ms) {
  const size_t header = connection.out_header.size();
  const size_t total = header + connection.out_payload.size();
  while (connection.out_sent < total) {
    const size_t sent = connection.out_sent;
    // Header and payload go out in one call, each from where the last one stopped. With 5 header
    // bytes, 10 of payload and 8 sent, the first part is empty and the second starts at 3 with 7
    // left; with 2 sent, it is 3 header bytes and the whole payload.
    iovec parts[2] = {{connection.out_header.data() + std::min(sent, header), header - std::min(sent, header)},
                      {connection.out_payload.data() + (sent > header ? sent - header : 0),
                       connection.out_payload.size() - (sent > header ? sent - header : 0)}};
    msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    const ssize_t n = sendmsg(connection.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    connection.out_sent += static_cast<size_t>(n);
  }
  // An empty out_header makes writing() false, so the next poll waits for input again.
  connection.out_header = std::string();
  connection.out_payload = std::string();
  connection.out_sent = 0;
  connection.last_activity_ms = now_ms;
  return true;
}

void ProviderChannel::CloseConnection(uint64_t id) {
  const auto found = connections_.find(id);
  if (found == connections_.end()) return;
  Connection& connection = *found->second;
  // Gives back the share of a frame that was never completed; after Dispatch the payload is empty
  // and this takes off nothing.
  unfinished_bytes_ -= connection.payload.size();
  ::close(connection.fd);
  connections_.erase(found);
}

}  // namespace brevanto
