/*
 * Serves a WebSocket API and a framed Unix-socket channel from one background thread that polls
 * the listeners, all connections and an eventfd. Run accepts connections and hands their bytes to
 * Readable, which passes them to ApiBytes or ChannelBytes; whole API messages go on to Command,
 * which records them and calls the responder. Test threads never touch a connection: they change
 * members under mutex_ and call Wake, and Run picks the change up at the start of its next round.
 * Send therefore only queues a frame and returns before it is written.
 */
#include "desktop/ui/fake_host/fake_tunnel_host.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>

#include <cstring>
#include <filesystem>

#include "PacketTunnel/provider_channel_protocol.h"

namespace brevanto_test {
namespace {

namespace pc = brevanto::provider_channel;

// The WebSocket standard has both ends append this constant to the key before hashing, so a client
// that checks the answer refuses the handshake if one character differs.
constexpr char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string EventText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Frames from a server are not masked, so the header is just the opcode byte and the length. 300
// bytes of text begin with 0x81 0x7e 0x01 0x2c.
std::string TextFrame(const std::string& text) {
  std::string frame(1, static_cast<char>(0x81));
  const size_t n = text.size();
  if (n < 126) {
    frame += static_cast<char>(n);
  } else if (n < 65536) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
  }
  return frame + text;
}

// The length is in network order and counts the payload alone, not the kind byte: three bytes of
// payload start with 0 0 0 3 and then the kind. ChannelBytes reads the same layout.
std::string ChannelFrame(uint8_t kind, const std::string& payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n), static_cast<char>(kind)};
  return frame + payload;
}

// Gives up quietly when the peer is gone. Run learns of that from poll and recv, and closes the
// connection there.
void SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// The Sec-WebSocket-Accept value for `key`.
std::string AcceptKey(const std::string& key) {
  GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
  const std::string text = key + kWebSocketGuid;
  g_checksum_update(sha1, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  guint8 digest[20];
  gsize length = sizeof(digest);
  // Takes the 20 raw bytes and not the hexadecimal text; their base64 form, 28 characters long, is
  // what the header carries.
  g_checksum_get_digest(sha1, digest, &length);
  g_checksum_free(sha1);
  gchar* encoded = g_base64_encode(digest, length);
  std::string accept = encoded;
  g_free(encoded);
  return accept;
}

}  // namespace

// Bytes wait in `input` until they make up a whole request or frame. The struct does not close
// `fd`; Run and the destructor do.
struct FakeTunnelHost::Connection {
  int fd = -1;
  bool api = false;
  bool upgraded = false;
  std::string input;
};

FakeTunnelHost::FakeTunnelHost() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Started in the body and not in the initializer list, because thread_ is declared before mutex_
  // and the members that Run reads, which must exist first. With no listener yet, the thread
  // sleeps on the eventfd.
  thread_ = std::thread([this] { Run(); });
}

FakeTunnelHost::~FakeTunnelHost() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // The flag is set before the wake-up, so the round that follows sees it. After join() no other
  // thread uses the connections, and they can be closed without the lock.
  Wake();
  thread_.join();
  for (auto& [fd, connection] : connections_) close(fd);
  for (int fd : {api_listener_, channel_listener_, wake_fd_}) {
    if (fd >= 0) close(fd);
  }
  if (!channel_path_.empty()) unlink(channel_path_.c_str());
}

void FakeTunnelHost::Wake() {
  // Writes add up in the eventfd: three calls before the thread looks leave a count of 3, which
  // one read clears.
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof(one)) < 0) return;
}

bool FakeTunnelHost::ServeApi(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  // Allows the port to be bound again while connections of an earlier run linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Run may be asleep in a poll that lacks this listener, so it has to be woken. Clients that
  // connect before that wait in the listen queue.
  api_listener_ = fd;
  Wake();
  return true;
}

bool FakeTunnelHost::ServeProviderChannel(const std::string& path, const std::string& version) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than sun_path so that a zero from the cleared struct still ends it:
  // with 108 bytes on Linux, at most 107 characters.
  if (fd < 0 || path.size() >= sizeof(address.sun_path)) {
    if (fd >= 0) close(fd);
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  // A socket file left by an earlier run would make bind() fail.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  channel_listener_ = fd;
  // Set only once bind() and listen() have worked, since the destructor unlinks this path.
  channel_path_ = path;
  version_ = version;
  Wake();
  return true;
}

void FakeTunnelHost::OnCommand(std::function<void(const Json::Value&)> responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Applies to later commands; those already recorded are not played back to it.
  responder_ = std::move(responder);
}

void FakeTunnelHost::Send(const std::string& name, const Json::Value& payload) {
  Json::Value event(Json::arrayValue);
  event.append(name);
  event.append(payload);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outgoing_.push_back(TextFrame(EventText(event)));
  }
  Wake();
}

std::vector<Json::Value> FakeTunnelHost::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::vector<Json::Value> FakeTunnelHost::Commands(const std::string& name) const {
  std::vector<Json::Value> named;
  // Works on the copy that Commands() returns, so the lock is not held while comparing. Command
  // lets in only arrays that start with a string, so [0] can be read as one.
  for (const Json::Value& command : Commands()) {
    if (command[0].asString() == name) named.push_back(command);
  }
  return named;
}

size_t FakeTunnelHost::ApiClients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return api_clients_;
}

void FakeTunnelHost::Run() {
  while (true) {
    std::vector<pollfd> waiting = {{wake_fd_, POLLIN, 0}};
    std::vector<std::string> outgoing;
    int api_listener;
    int channel_listener;
    {
      // Takes what the round needs and lets go of the lock, so test threads are not held up while
      // this one sends or sleeps in poll. Stopping comes first: events still queued by then are
      // dropped.
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      outgoing.swap(outgoing_);
      api_listener = api_listener_;
      channel_listener = channel_listener_;
    }
    for (const std::string& frame : outgoing) {
      for (auto& [fd, connection] : connections_) {
        // An event reaches only clients whose handshake is done at this moment and is not kept for
        // later ones. A test should wait for ApiClients() before it calls Send.
        if (connection->api && connection->upgraded) SendAll(fd, frame);
      }
    }
    if (api_listener >= 0) waiting.push_back({api_listener, POLLIN, 0});
    if (channel_listener >= 0) waiting.push_back({channel_listener, POLLIN, 0});
    for (auto& [fd, connection] : connections_) waiting.push_back({fd, POLLIN, 0});
    if (poll(waiting.data(), waiting.size(), -1) < 0) continue;
    // `waiting` is a snapshot, so adding to or erasing from connections_ does not disturb this
    // loop. The listeners stand before the connections in it, so Accept cannot reuse, within the
    // round, the number of a descriptor closed below.
    for (const pollfd& ready : waiting) {
      if (!(ready.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (ready.fd == wake_fd_) {
        uint64_t count = 0;
        // The read resets the counter; otherwise each later poll would return at once.
        if (read(wake_fd_, &count, sizeof(count)) < 0) continue;
      } else if (ready.fd == api_listener || ready.fd == channel_listener) {
        Accept(ready.fd, ready.fd == api_listener);
      } else {
        auto it = connections_.find(ready.fd);
        if (it == connections_.end() || Readable(*it->second)) continue;
        // Only upgraded API clients were counted in ApiBytes, so only they are taken off again.
        if (it->second->api && it->second->upgraded) {
          std::lock_guard<std::mutex> lock(mutex_);
          --api_clients_;
        }
        close(ready.fd);
        connections_.erase(it);
      }
    }
  }
}

void FakeTunnelHost::Accept(int listener, bool api) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  auto connection = std::make_unique<Connection>();
  connection->fd = fd;
  connection->api = api;
  connections_[fd] = std::move(connection);
}

bool FakeTunnelHost::Readable(Connection& connection) {
  char chunk[65536];
  // One read per round is enough: if more is pending, poll reports the descriptor again.
  const ssize_t n = recv(connection.fd, chunk, sizeof(chunk), 0);
  if (n <= 0) return false;
  connection.input.append(chunk, static_cast<size_t>(n));
  return connection.api ? ApiBytes(connection) : ChannelBytes(connection);
}

bool FakeTunnelHost::ApiBytes(Connection& connection) {
  std::string& in = connection.input;
  if (!connection.upgraded) {
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return true;
    const std::string head = in.substr(0, end);
    // Frames sent right behind the request stay in the buffer and are handled by the loop below in
    // this same call.
    in.erase(0, end + 4);
    const size_t at = head.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return false;
    // 19 is the length of "Sec-WebSocket-Key: ". With the header at 40 and its line end at 83, the
    // key has 83 - 40 - 19 = 24 characters. If it is the last line, find gives npos and substr
    // runs to the end of the head.
    const std::string key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
    SendAll(connection.fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Protocol: event-protocol\r\nSec-WebSocket-Accept: " +
                               AcceptKey(key) + "\r\n\r\n");
    // Set before the count goes up, so once ApiClients() includes this client, a later Send
    // reaches it.
    connection.upgraded = true;
    std::lock_guard<std::mutex> lock(mutex_);
    ++api_clients_;
  }
  // Client frames: masked, unfragmented text (the page and the client layer send no others).
  while (in.size() >= 2) {
    const int opcode = static_cast<uint8_t>(in[0]) & 0x0f;
    uint64_t length = static_cast<uint8_t>(in[1]) & 0x7f;
    size_t header = 2;
    if (length >= 126) {
      header = length == 126 ? 4 : 10;
      if (in.size() < header) return true;
      length = 0;
      for (size_t i = 2; i < header; ++i) length = (length << 8) | static_cast<uint8_t>(in[i]);
    }
    // Leaves a partial frame untouched; its header is read afresh when more bytes come. A 5-byte
    // text needs 2 + 4 + 5 = 11 bytes.
    if (in.size() < header + 4 + length) return true;
    const char* mask = in.data() + header;
    std::string payload(in.data() + header + 4, length);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
    // `mask` points into the buffer, so the erase has to wait until the payload is unmasked.
    in.erase(0, header + 4 + length);
    if (opcode == 8) return false;
    if (opcode == 1) Command(payload);
  }
  return true;
}

void FakeTunnelHost::Command(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value command;
  // Anything but an array that starts with a string is ignored without a record, and the
  // connection stays open.
  if (!reader->parse(text.data(), text.data() + text.size(), &command, nullptr) || !command.isArray() ||
      !command[0].isString()) {
    return;
  }
  std::function<void(const Json::Value&)> responder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(command);
    // The responder is copied and called after the lock is released, because it may call Send,
    // which takes the same mutex and would deadlock. The command is already recorded by then, so
    // the responder finds it in Commands().
    responder = responder_;
  }
  if (responder) responder(command);
}

bool FakeTunnelHost::ChannelBytes(Connection& connection) {
  std::string& in = connection.input;
  while (in.size() >= pc::kFrameHeaderSize + 1) {
    // Going through uint8_t keeps a byte of 0x80 or more from being sign-extended over the higher
    // bits. The bytes 0 0 1 44 give 300.
    const uint32_t length = (uint32_t{static_cast<uint8_t>(in[0])} << 24) |
                            (uint32_t{static_cast<uint8_t>(in[1])} << 16) |
                            (uint32_t{static_cast<uint8_t>(in[2])} << 8) | uint32_t{static_cast<uint8_t>(in[3])};
    if (in.size() < pc::kFrameHeaderSize + 1 + length) return true;
    const uint8_t kind = static_cast<uint8_t>(in[4]);
    const std::string payload = in.substr(pc::kFrameHeaderSize + 1, length);
    in.erase(0, pc::kFrameHeaderSize + 1 + length);
    switch (kind) {
      case pc::kStatus: {
        // Connected; a poll that knows it already waits (and the host never changes).
        if (!payload.empty()) break;
        Json::Value status(Json::objectValue);
        status["status"] = 3;
        status["version"] = version_;
        SendAll(connection.fd, ChannelFrame(pc::kReplyData, EventText(status)));
        break;
      }
      case pc::kMessageWithReply:
        SendAll(connection.fd, ChannelFrame(pc::kReplyNoData, ""));
        break;
      case pc::kMessageWithoutReply:
        break;
      // Other kinds still get an answer, so a client that waits for one is not left hanging.
      default:
        SendAll(connection.fd, ChannelFrame(pc::kReplyDone, ""));
        break;
    }
  }
  return true;
}

}  // namespace brevanto_test
