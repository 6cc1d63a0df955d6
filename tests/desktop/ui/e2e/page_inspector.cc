/*
 * Drives one web page through a remote inspector, with blocking sockets on the caller's thread.
 * Attach comes first: it finds the page's socket path in the HTTP listing, opens a second
 * connection, upgrades it to a WebSocket and waits for the target id, so fd_ and target_ are ready
 * for Call. Evaluate, WaitFor and Snapshot all end in Call, which sends one request and reads
 * messages until the matching answer arrives. Incoming bytes collect in buffer_, and what lies
 * beyond the piece just taken stays there for the next read. Nothing is locked, so one object
 * belongs to one thread at a time.
 */
#include "desktop/ui/e2e/page_inspector.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <random>
#include <regex>
#include <thread>

#include "support/netns_harness.h"

namespace brevanto_test {
namespace {

// ReadBytes applies this to each wait for more bytes, so it bounds silence there and not a whole
// message; Call also uses it as its deadline.
constexpr int kAnswerTimeoutMs = 10000;

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// A JSON null parses to a null value, which is not the same as nullopt. Bare scalars such as
// `true` are accepted at the root, and Evaluate depends on that.
std::optional<Json::Value> Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) return std::nullopt;
  return value;
}

// A TCP connection to 127.0.0.1:`port`, made inside `ns` when one is named; -1 on failure.
int ConnectLoopback(const std::string& ns, int port) {
  int fd = -1;
  // A socket belongs to the network namespace in which it was created, so socket() and connect()
  // both run inside the callback. The descriptor can then be used from outside.
  auto connect_here = [&] {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd);
      fd = -1;
    }
  };
  if (ns.empty()) {
    connect_here();
  } else {
    RunInNamespace(ns, connect_here);
  }
  return fd;
}

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false result; without it SIGPIPE would end the test program.
bool WriteAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Everything the peer sends until it closes (at most `timeout_ms` of silence).
std::string ReadToClose(int fd, int timeout_ms) {
  std::string text;
  char chunk[4096];
  pollfd waiting{fd, POLLIN, 0};
  while (poll(&waiting, 1, timeout_ms) > 0) {
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

PageInspector::~PageInspector() {
  if (fd_ >= 0) close(fd_);
}

bool PageInspector::Attach(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The inspector lists its pages as links to their sockets.
  const std::regex page_socket(R"(/ui/index\.html</div>.*?(/socket/\d+/\d+/WebPage))");
  std::string path;
  while (path.empty()) {
    const int fd = ConnectLoopback(ns_, port_);
    if (fd >= 0) {
      // "Connection: close" lets ReadToClose end when the server hangs up and not after two
      // seconds of silence. A failed write just shows up as a listing without a match, and the
      // loop tries again.
      WriteAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      const std::string listing = ReadToClose(fd, 2000);
      close(fd);
      std::smatch match;
      // The dot does not match a line break, so the page's label and its link must stand on one
      // line of the listing. The lazy `.*?` takes the nearest link after the label, and match[1]
      // is the bare path, such as /socket/1/2/WebPage.
      if (std::regex_search(listing, match, page_socket)) path = match[1];
    }
    if (!path.empty()) break;
    // Checked after an attempt, so even a zero timeout looks at the listing once.
    if (std::chrono::steady_clock::now() >= deadline) {
      error_ = "the inspector listed no page of the ui folder";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  fd_ = ConnectLoopback(ns_, port_);
  if (fd_ < 0) {
    error_ = "the inspector's socket refused the connection";
    return false;
  }
  // The handshake wants 16 random bytes in base64, which makes 24 characters.
  std::string key(16, '\0');
  std::random_device random;
  for (char& c : key) c = static_cast<char>(random());
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(key.data()), key.size());
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n" +
                              "Connection: Upgrade\r\nSec-WebSocket-Key: " + encoded +
                              "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  g_free(encoded);
  if (!WriteAll(fd_, request)) return false;
  // Asking for one byte more than is held makes ReadBytes wait for new data each round. It may
  // also bring in the first frames behind the response head.
  while (buffer_.find("\r\n\r\n") == std::string::npos) {
    if (!ReadBytes(buffer_.size() + 1, kAnswerTimeoutMs)) {
      error_ = "no handshake answer from the inspector";
      return false;
    }
  }
  if (buffer_.compare(0, 12, "HTTP/1.1 101") != 0) {
    error_ = "the inspector refused the WebSocket: " + buffer_.substr(0, buffer_.find("\r\n"));
    return false;
  }
  // Drops the head and its blank line only, so that buffer_ starts at a frame boundary, as
  // ReadMessage requires.
  buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
  // The page target announces itself first.
  while (target_.empty()) {
    const std::optional<std::string> message = ReadMessage(kAnswerTimeoutMs);
    if (!message) {
      error_ = "the inspector named no page target";
      return false;
    }
    const std::optional<Json::Value> value = Parse(*message);
    if (value && (*value)["method"] == "Target.targetCreated") {
      target_ = (*value)["params"]["targetInfo"]["targetId"].asString();
    }
  }
  return true;
}

std::optional<Json::Value> PageInspector::Call(const std::string& method, const Json::Value& params) {
  // Each call uses up two ids: the first has 1 inside and 2 outside, the next 3 and 4. The answer
  // is matched on the inner one.
  const int inner_id = next_id_++;
  Json::Value inner(Json::objectValue);
  inner["id"] = inner_id;
  inner["method"] = method;
  inner["params"] = params;
  Json::Value outer(Json::objectValue);
  outer["id"] = next_id_++;
  outer["method"] = "Target.sendMessageToTarget";
  outer["params"]["targetId"] = target_;
  // The inner request travels as a string within the outer one, so it is encoded twice, and the
  // answer below is parsed twice.
  outer["params"]["message"] = Compact(inner);
  if (fd_ < 0 || !SendText(Compact(outer))) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::optional<std::string> message = ReadMessage(kAnswerTimeoutMs);
    if (!message) return std::nullopt;
    const std::optional<Json::Value> value = Parse(*message);
    // Events and the plain acknowledgement of the outer request are passed over; the latter has no
    // "method", which reads as null and so differs from the name.
    if (!value || (*value)["method"] != "Target.dispatchMessageFromTarget") continue;
    const std::optional<Json::Value> answer = Parse((*value)["params"]["message"].asString());
    // An answer to an earlier call that had timed out carries another id and is dropped here.
    if (answer && (*answer)["id"] == inner_id) {
      if (answer->isMember("error")) return std::nullopt;
      return (*answer)["result"];
    }
  }
  return std::nullopt;
}

std::optional<Json::Value> PageInspector::Evaluate(const std::string& expression) {
  Json::Value params(Json::objectValue);
  // The parentheses make `{a: 1}` an object and not a function body, but they also mean that
  // statements are not accepted. `1 + 1` comes back as the string "2", which Parse turns into the
  // number 2.
  params["expression"] = "JSON.stringify((() => (" + expression + "))())";
  params["returnByValue"] = true;
  const std::optional<Json::Value> result = Call("Runtime.evaluate", params);
  // JSON.stringify gives undefined, not a string, for undefined or a function, so such an
  // expression ends as nullopt too.
  if (!result || (*result)["wasThrown"].asBool() || !(*result)["result"]["value"].isString()) return std::nullopt;
  return Parse((*result)["result"]["value"].asString());
}

bool PageInspector::WaitFor(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::optional<Json::Value> value = Evaluate(expression);
    // Only a JSON true counts, not 1 or a non-empty string. A failed evaluation means "not yet",
    // so a page that is still loading is simply asked again.
    if (value && value->isBool() && value->asBool()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::string PageInspector::Snapshot(int width, int height) {
  Json::Value params(Json::objectValue);
  params["x"] = 0;
  params["y"] = 0;
  params["width"] = width;
  params["height"] = height;
  params["coordinateSystem"] = "Viewport";
  const std::optional<Json::Value> result = Call("Page.snapshotRect", params);
  const std::string url = result ? (*result)["dataURL"].asString() : std::string();
  const std::string prefix = "data:image/png;base64,";
  // A failed call or a missing dataURL leaves `url` empty, which fails this comparison as well.
  if (url.compare(0, prefix.size(), prefix) != 0) return std::string();
  gsize length = 0;
  guchar* bytes = g_base64_decode(url.c_str() + prefix.size(), &length);
  // PNG data holds zero bytes, so the string is built from the decoded length and not up to a
  // terminator.
  std::string png(reinterpret_cast<const char*>(bytes), length);
  g_free(bytes);
  return png;
}

bool PageInspector::SendText(const std::string& text) {
  // 0x81 is the final-fragment bit plus opcode 1, text: each message goes out as a single frame.
  std::string frame(1, static_cast<char>(0x81));
  const size_t n = text.size();
  // Lengths take 7 bits, or 16 or 64 bits in network order after a marker of 126 or 127. With the
  // mask bit, 5 bytes give 0x85 and 300 bytes give 0xfe 0x01 0x2c.
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
  }
  // A client's frames are masked; the mask hides nothing here.
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  for (size_t i = 0; i < n; ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return WriteAll(fd_, frame);
}

// Fills buffer_ to at least `count` bytes and removes nothing; the callers erase what they use.
// Bytes that came before a time-out stay there.
bool PageInspector::ReadBytes(size_t count, int timeout_ms) {
  char chunk[65536];
  pollfd waiting{fd_, POLLIN, 0};
  while (buffer_.size() < count) {
    if (poll(&waiting, 1, timeout_ms) <= 0) return false;
    const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> PageInspector::ReadMessage(int timeout_ms) {
  std::string message;
  while (true) {
    if (!ReadBytes(2, timeout_ms)) return std::nullopt;
    const uint8_t first = static_cast<uint8_t>(buffer_[0]);
    uint64_t length = static_cast<uint8_t>(buffer_[1]) & 0x7f;
    size_t header = 2;
    // The bytes 0x7e 0x01 0x2c stand for 126, then 1 * 256 + 44 = 300. Server frames have no mask,
    // so the payload follows the header directly.
    if (length == 126 || length == 127) {
      header = length == 126 ? 4 : 10;
      if (!ReadBytes(header, timeout_ms)) return std::nullopt;
      length = 0;
      for (size_t i = 2; i < header; ++i) length = (length << 8) | static_cast<uint8_t>(buffer_[i]);
    }
    if (!ReadBytes(header + length, timeout_ms)) return std::nullopt;
    const int opcode = first & 0x0f;
    const std::string payload = buffer_.substr(header, length);
    buffer_.erase(0, header + length);
    if (opcode == 8) return std::nullopt;
    // Pings and pongs may arrive between the fragments of a message and must not be mixed into its
    // text.
    if (opcode == 9 || opcode == 10) continue;
    message += payload;
    // Without the top bit more fragments follow; those have opcode 0 and are appended in the same
    // way.
    if (first & 0x80) return message;
  }
}

}  // namespace brevanto_test
