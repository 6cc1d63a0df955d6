#ifndef TESTS_DISH_FAKE_DISH_H_
#define TESTS_DISH_FAKE_DISH_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

namespace brevanto_test {

// A stand-in for a satellite dish's local management API: a gRPC server that takes any method
// (a generic handler), records each request's path, compression and message bytes as
// received, and answers by the request's choice (its oneof field number, 1004 for a status
// request) with what the test scripted: answer bytes, an error status, an answer after a delay,
// or no answer until it stops. A choice without a script gets UNIMPLEMENTED. Start it on a
// thread inside the network namespace it should listen in; it serves from a thread of its own.
class FakeDish {
 public:
  struct Reply {
    enum Kind { kAnswer, kError, kHang } kind = kAnswer;
    std::string bytes;     // kAnswer: the response message as sent (need not decode)
    int status_code = 0;   // kError: a gRPC status code
    std::string message;   // kError
    int delay_ms = 0;      // kAnswer: wait this long first
  };
  static Reply Answer(std::string bytes, int delay_ms = 0) { return {Reply::kAnswer, std::move(bytes), 0, "", delay_ms}; }
  static Reply Error(int status_code, std::string message) { return {Reply::kError, "", status_code, std::move(message), 0}; }
  static Reply Hang() { return {Reply::kHang, "", 0, "", 0}; }

  struct Received {
    std::string path;
    bool compressed = false;  // the client named a message encoding other than identity
    std::string bytes;
    int choice = 0;  // the request's oneof choice, 0 when it did not decode
  };

  FakeDish();
  ~FakeDish();
  FakeDish(const FakeDish&) = delete;
  FakeDish& operator=(const FakeDish&) = delete;

  // Listens on `address` ("192.168.100.1:9200"); false when the port cannot be bound.
  bool Start(const std::string& address);
  // Ends every call still open (hanging ones with UNAVAILABLE) and stops serving; the scripts
  // and the requests received go with it, so a restart begins afresh.
  void Stop();

  void Script(int choice, Reply reply);
  std::vector<Received> received() const;
  // Waits until at least `count` requests have arrived, at most `timeout_ms`.
  bool WaitForRequests(size_t count, int timeout_ms) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brevanto_test

#endif  // TESTS_DISH_FAKE_DISH_H_
