#ifndef TESTS_SDKLIBRARY_FAKE_ENGINE_H_
#define TESTS_SDKLIBRARY_FAKE_ENGINE_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brevanto_test {

// A scriptable stand-in for the engine's local control API: a WebSocket server on 127.0.0.1
// (a free port) that records the handshakes and frames its clients send and answers requests
// with scripted event texts. Runs its own thread; every method may be called from any thread.
class FakeEngine {
 public:
  enum class Handshake {
    kAccept,  // 101
    kReject,  // 403, then closes
    kSilent,  // reads the request and never answers
  };

  struct Frame {
    bool fin;
    uint8_t opcode;
    bool masked;
    size_t header_size;
    std::string payload;  // unmasked
  };

  FakeEngine();
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  uint16_t port() const { return port_; }

  void SetHandshake(Handshake handshake);
  // When a request whose name is `request` arrives, each of `events` is sent in order (as text
  // frames, to the client that asked). Replaces an earlier script for that name.
  void Answer(const std::string& request, std::vector<std::string> events);
  // Answers the next request named `request` with `events`, once; queued answers are used in
  // order before the standing one of Answer.
  void AnswerOnce(const std::string& request, std::vector<std::string> events);
  // Answers every request whose whole text (with its line end) is `text`; checked first.
  void AnswerText(const std::string& text, std::vector<std::string> events);
  // One text frame to every open client.
  void SendText(const std::string& text);
  // Bytes as they are to every open client.
  void SendRaw(const std::string& bytes);
  // Closes every client connection.
  void DropClients();

  // Payloads of the text frames received so far, in order.
  std::vector<std::string> Requests();
  // Names of those requests.
  std::vector<std::string> RequestNames();
  std::vector<Frame> Frames();
  std::vector<std::string> Handshakes();
  int Accepted();

  // Wait (up to `timeout_ms`) until the condition on the recorded state holds.
  bool WaitForRequests(size_t count, int timeout_ms);
  bool WaitForRequestNamed(const std::string& name, int timeout_ms);
  bool WaitForRequestText(const std::string& text, int timeout_ms);
  bool WaitForFrames(size_t count, int timeout_ms);
  bool WaitForOpenClients(int count, int timeout_ms);
  bool WaitForAccepted(int count, int timeout_ms);

  static std::string EncodeFrame(uint8_t opcode, const std::string& payload, bool fin = true);
  static std::string NameOf(const std::string& request);
  // The Sec-WebSocket-Accept answer to a handshake request's key (RFC 6455), which strict
  // clients check.
  static std::string AcceptKey(const std::string& request);

 private:
  struct Client {
    int fd = -1;
    bool upgraded = false;
    bool close_after_flush = false;
    std::string in;
    std::string out;
  };

  void Run();
  void Wake();
  void Accept();
  // Reads what the client sent; false when the connection ended.
  bool Read(Client& client);
  void ParseFrames(Client& client);
  template <typename Predicate>
  bool WaitUntil(int timeout_ms, Predicate predicate);

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  Handshake handshake_ = Handshake::kAccept;
  // The events that answer one request, or null.
  const std::vector<std::string>* AnswerFor(const std::string& request);

  std::map<std::string, std::vector<std::string>> answers_;
  std::map<std::string, std::vector<std::string>> text_answers_;
  std::map<std::string, std::deque<std::vector<std::string>>> once_answers_;
  std::vector<std::string> taken_once_;  // the last answer taken from once_answers_
  std::vector<Client> clients_;
  std::vector<std::string> requests_;
  std::vector<Frame> frames_;
  std::vector<std::string> handshakes_;
  int accepted_ = 0;
};

}  // namespace brevanto_test

#endif  // TESTS_SDKLIBRARY_FAKE_ENGINE_H_
