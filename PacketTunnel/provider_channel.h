#ifndef PACKETTUNNEL_PROVIDER_CHANNEL_H_
#define PACKETTUNNEL_PROVIDER_CHANNEL_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PacketTunnel/provider_channel_protocol.h"

namespace brevanto {

// One frame of the provider channel.
struct ChannelFrame {
  uint8_t kind = 0;
  std::string payload;
};

// Writes one frame; false when the peer went.
bool WriteChannelFrame(int fd, uint8_t kind, const std::string& payload);
enum class FrameRead { kFrame, kClosed, kTruncated, kTooLarge, kUnknownKind, kError };
// Reads one frame (blocking); the payload grows as its bytes arrive. kClosed: the peer closed
// between frames.
FrameRead ReadChannelFrame(int fd, ChannelFrame* frame);
// Whether `kind` is a request the host understands.
bool IsChannelRequest(uint8_t kind);
// The largest payload a request of `kind` may announce.
uint32_t MaxRequestLength(uint8_t kind);

// The host's end of the provider channel: a listening Unix stream socket whose peers must be
// root, the host's own user or members of the channel's group. One thread, "provider-io",
// accepts connections and reads and writes all of them without blocking; the requests go to
// a small pool of threads, "provider-req", that run the handler. Each connection has one
// request at a time: its next frame is read once the reply to the last one is written, so
// replies come in request order and a connection holds at most one frame in memory.
//
// What a sender can make the host hold is bounded: connections (at the cap, the one idle
// longest makes room for a new one), their idle time, the length a frame may announce for
// its kind (refused before anything is read), and the bytes of unfinished frames of all
// connections together. An accept that fails for want of descriptors backs off and is
// logged once per period; the channel keeps serving.
class ProviderChannel {
 public:
  // Connections served at once.
  static constexpr size_t kMaxConnections = 32;
  // Threads that run requests; a status long poll holds one while it waits.
  static constexpr size_t kMaxWorkers = 8;
  // A connection that has not completed a request (or been accepted) this long is closed.
  static constexpr std::chrono::milliseconds kIdleTimeout{60000};
  // After an accept failed for want of descriptors or memory.
  static constexpr int kAcceptBackoffMs = 250;
  // Refusals and failed accepts are logged at most once per this many milliseconds.
  static constexpr int64_t kRefusalLogIntervalMs = 10000;
  // Bytes of frames still arriving, all connections together: one log bundle and a few
  // commands. The connection whose bytes would pass it is closed.
  static constexpr uint64_t kMaxUnfinishedBytes =
      uint64_t{provider_channel::kMaxFrameLength} + 4 * uint64_t{provider_channel::kMaxCommandLength};

  struct Options {
    std::string path;
    // The folder made for the socket when it is missing, and the socket's modes.
    mode_t folderMode = 0700;
    mode_t socketMode = 0600;
    // Whether an existing folder is the channel's own (its mode and group are then set too).
    bool ownsFolder = false;
    // The group whose members may connect; nullopt: root and the host's own user only.
    std::optional<gid_t> group;
    uid_t ownUid = 0;
    size_t maxConnections = kMaxConnections;
    size_t maxWorkers = kMaxWorkers;
    std::chrono::milliseconds idleTimeout = kIdleTimeout;
  };
  // The reply to one request: a reply frame, or nullopt for none (message without reply).
  // Runs on a request thread; may block.
  using Handler = std::function<std::optional<ChannelFrame>(const ChannelFrame& request)>;

  enum class OpenResult { kOpened, kAnotherHostRunning, kFailed };

  explicit ProviderChannel(Options options);
  // Closes the socket, ends every connection and waits for the channel's threads.
  ~ProviderChannel();
  ProviderChannel(const ProviderChannel&) = delete;
  ProviderChannel& operator=(const ProviderChannel&) = delete;

  // Binds the socket. A live socket at the path (another host answers) refuses; a stale one
  // is removed first. `error` says why on failure.
  OpenResult open(std::string* error);
  // Starts serving; each request goes to `handler`. False (with a log line) when the
  // channel's thread could not be started.
  bool start(Handler handler);
  // Ends serving; requests still running finish first.
  void close();

  // The socket path and folder modes for root or another user.
  static Options DefaultOptions(bool root, const std::string& runtimeDir);
  // Whether a peer with these credentials may use the channel.
  static bool PeerAllowed(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, uid_t ownUid,
                          std::optional<gid_t> group);

 private:
  struct Connection;
  struct Job {
    uint64_t connection;
    ChannelFrame request;
  };
  struct Done {
    uint64_t connection;
    std::optional<ChannelFrame> reply;
    bool failed;  // the handler threw: the connection is closed
  };

  // On "provider-io".
  void Serve();
  void AcceptAll(int64_t now_ms);
  bool AdmitPeer(int fd);
  // Room for one more connection, made by closing the one idle longest; false when every
  // connection has a request under way.
  bool MakeRoom(int64_t now_ms);
  bool ReadFrom(Connection& connection, int64_t now_ms);
  bool WriteTo(Connection& connection, int64_t now_ms);
  void TakeReplies(int64_t now_ms);
  void CloseConnection(uint64_t id);
  void Dispatch(Connection& connection);
  // Starts a request thread when requests wait for one and the pool is not full; false when
  // one was wanted and could not be started.
  bool StartWorker(int64_t now_ms);
  // Logs `line` unless a line of the same `slot` went out less than kRefusalLogIntervalMs ago;
  // the lines held back meanwhile are counted in the next one.
  void LogRarely(size_t slot, int64_t now_ms, const std::string& line);
  // On "provider-req".
  void Work();
  void Wake();

  Options options_;
  Handler handler_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::string made_folder_;  // the socket's folder when open() made it
  std::thread io_;

  // Used on "provider-io" only.
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  uint64_t next_id_ = 1;
  uint64_t unfinished_bytes_ = 0;
  int64_t accept_resume_ms_ = 0;
  struct RareLine {
    int64_t last_ms = 0;
    bool logged = false;
    uint64_t held = 0;
  };
  RareLine rare_lines_[3];

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<Job> jobs_;                // guarded by mutex_
  std::vector<Done> done_;              // guarded by mutex_
  std::vector<std::thread> workers_;    // guarded by mutex_
  size_t idle_workers_ = 0;             // guarded by mutex_
  bool closing_ = false;                // guarded by mutex_
};

}  // namespace brevanto

#endif  // PACKETTUNNEL_PROVIDER_CHANNEL_H_
