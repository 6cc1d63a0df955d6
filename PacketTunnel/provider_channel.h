#ifndef PACKETTUNNEL_PROVIDER_CHANNEL_H_
#define PACKETTUNNEL_PROVIDER_CHANNEL_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brevanto {

// One frame of the provider channel.
struct ChannelFrame {
  uint8_t kind = 0;
  std::string payload;
};

// Writes one frame; false when the peer went.
bool WriteChannelFrame(int fd, uint8_t kind, const std::string& payload);
enum class FrameRead { kFrame, kClosed, kTruncated, kTooLarge, kUnknownKind, kError };
// Reads one frame (blocking). kClosed: the peer closed between frames.
FrameRead ReadChannelFrame(int fd, ChannelFrame* frame);
// Whether `kind` is a request the host understands.
bool IsChannelRequest(uint8_t kind);

// The host's end of the provider channel: a listening Unix stream socket whose peers must be
// root, the host's own user or members of the channel's group. Each accepted connection is
// served by a thread of its own, which reads one request at a time, hands it to the handler
// and writes its reply before reading the next, so replies come in request order.
class ProviderChannel {
 public:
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
  };
  // The reply to one request: a reply frame, or nullopt for none (message without reply).
  using Handler = std::function<std::optional<ChannelFrame>(const ChannelFrame& request)>;

  enum class OpenResult { kOpened, kAnotherHostRunning, kFailed };

  explicit ProviderChannel(Options options);
  // Closes the socket, ends every connection and waits for their threads.
  ~ProviderChannel();
  ProviderChannel(const ProviderChannel&) = delete;
  ProviderChannel& operator=(const ProviderChannel&) = delete;

  // Binds the socket. A live socket at the path (another host answers) refuses; a stale one
  // is removed first. `error` says why on failure.
  OpenResult open(std::string* error);
  // Starts accepting connections; each request goes to `handler`.
  void start(Handler handler);
  void close();

  // The socket path and folder modes for root or another user.
  static Options DefaultOptions(bool root, const std::string& runtimeDir);
  // Whether a peer with these credentials may use the channel.
  static bool PeerAllowed(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, uid_t ownUid,
                          std::optional<gid_t> group);

 private:
  struct Connection;
  void Accept();
  void Serve(const std::shared_ptr<Connection>& connection);

  Options options_;
  Handler handler_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::string made_folder_;  // the socket's folder when open() made it
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;  // guarded by mutex_
  bool closing_ = false;                                  // guarded by mutex_
};

}  // namespace brevanto

#endif  // PACKETTUNNEL_PROVIDER_CHANNEL_H_
