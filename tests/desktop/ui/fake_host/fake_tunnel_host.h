// A stand-in for a running tunnel host, for the application's page tests and its benchmark:
// the engine's local API (WebSocket, subprotocol "event-protocol", one JSON array per
// message) that records the commands it gets and sends the events a test gives it, and the
// provider channel (a Unix socket) that reports a connected host. Not a tunnel host: nothing
// is carried. Test code.
#ifndef TESTS_DESKTOP_UI_FAKE_HOST_FAKE_TUNNEL_HOST_H_
#define TESTS_DESKTOP_UI_FAKE_HOST_FAKE_TUNNEL_HOST_H_

#include <json/value.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brevanto_test {

class FakeTunnelHost {
 public:
  FakeTunnelHost();
  ~FakeTunnelHost();
  FakeTunnelHost(const FakeTunnelHost&) = delete;
  FakeTunnelHost& operator=(const FakeTunnelHost&) = delete;

  // Listens for API clients on 127.0.0.1:`port`; false when the port cannot be had.
  bool ServeApi(int port);
  // Answers on the provider channel at `path` as a connected host of version `version`.
  bool ServeProviderChannel(const std::string& path, const std::string& version = "17.2.1");
  // Calls `responder` on the server's thread with every command an API client sends (a
  // JSON array); it may call Send().
  void OnCommand(std::function<void(const Json::Value& command)> responder);

  // Sends [name, payload] to every API client.
  void Send(const std::string& name, const Json::Value& payload);
  // The commands received so far, oldest first.
  std::vector<Json::Value> Commands() const;
  // The commands named `name` received so far.
  std::vector<Json::Value> Commands(const std::string& name) const;
  size_t ApiClients() const;

 private:
  struct Connection;
  void Run();
  void Wake();
  void Accept(int listener, bool api);
  // False when the connection is to be closed.
  bool Readable(Connection& connection);
  bool ApiBytes(Connection& connection);
  bool ChannelBytes(Connection& connection);
  void Command(const std::string& text);

  int wake_fd_ = -1;
  int api_listener_ = -1;
  int channel_listener_ = -1;
  std::string channel_path_;
  std::string version_;
  std::thread thread_;

  mutable std::mutex mutex_;
  bool stopping_ = false;                               // guarded by mutex_
  std::vector<std::string> outgoing_;                   // guarded by mutex_
  std::vector<Json::Value> commands_;                   // guarded by mutex_
  std::function<void(const Json::Value&)> responder_;  // guarded by mutex_
  size_t api_clients_ = 0;                              // guarded by mutex_
  // Server thread only.
  std::map<int, std::unique_ptr<Connection>> connections_;
};

}  // namespace brevanto_test

#endif  // TESTS_DESKTOP_UI_FAKE_HOST_FAKE_TUNNEL_HOST_H_
