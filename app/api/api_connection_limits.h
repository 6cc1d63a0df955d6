#ifndef APP_API_API_CONNECTION_LIMITS_H_
#define APP_API_API_CONNECTION_LIMITS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

namespace brevanto {

// Bounds what the local API's clients can hold, so that no number of clients starves the
// engine of descriptors or keeps the user interface out: open connections are capped below
// the descriptors the process has free (the excess is refused at once, one log line now and
// then), and
// handshakes still being read are capped per source address and in all. A handshake that
// has taken longer than a client needs is slow; the oldest slow one makes room for a new
// connection, so that slow senders cannot hold every header slot while quick clients,
// which finish long before they count as slow, are never the ones closed.
// Connections are named by an opaque pointer (the library's connection handle).
//
// Runs on the API server thread "ws-srv"; not thread-safe.
class ApiConnectionLimits {
 public:
  // Most connections, HTTP and WebSocket together, whatever the open-file limit.
  static constexpr size_t kMaxConnections = 256;
  // Connections never take more than this share of the descriptors the process has free...
  static constexpr size_t kDescriptorShareDivisor = 2;
  // ...beyond those the engine opens after the local API starts and in bursts (its threads,
  // service requests, tunnel sockets).
  static constexpr size_t kEngineDescriptorReserve = 32;
  // Fewest connections allowed, even under a tiny open-file limit.
  static constexpr size_t kMinConnections = 8;
  // Most handshakes in progress; stays below the server's header-parsing slots, so that a
  // new connection always finds one.
  static constexpr size_t kMaxPendingHandshakes = 56;
  // A handshake still unfinished after this long is slow; a client finishes in a few ms.
  static constexpr int64_t kSlowHandshakeMs = 250;
  // Refusals are logged at most once per this many milliseconds.
  static constexpr int64_t kRefusalLogIntervalMs = 10000;

  // The connection cap for an open-file limit (soft limit, in descriptors) of which
  // `open_descriptors` are in use.
  static size_t ConnectionLimitFor(uint64_t open_file_limit, uint64_t open_descriptors);

  // Forgets every connection and sets the cap; at each new library context.
  void Reset(size_t max_connections);

  // A connection accepted at network level: false when it must be closed at once.
  bool AdmitConnection(int64_t now_ms);
  // The admitted connection now has its handle; it starts its handshake. Returns the
  // connections (handles) to close: a slow handshake that makes room for it, or, when every
  // place is taken by handshakes that are not slow yet, the new connection itself.
  std::vector<const void*> OnConnectionCreated(const void* connection, const std::string& source, int64_t now_ms);
  // The connection's request headers are complete.
  void OnHandshakeDone(const void* connection);
  void OnConnectionDestroyed(const void* connection);

  size_t max_connections() const { return max_connections_; }
  size_t max_pending() const;
  size_t max_pending_per_source() const;
  size_t connections() const { return live_.size(); }
  size_t pending() const { return pending_.size(); }

 private:
  struct Pending {
    const void* connection;
    std::string source;
    int64_t since_ms;
  };

  size_t max_connections_ = kMaxConnections;
  std::unordered_set<const void*> live_;
  std::deque<Pending> pending_;  // oldest first
  int64_t last_refusal_log_ms_ = 0;
  bool refusal_logged_ = false;
  size_t refused_unlogged_ = 0;
};

}  // namespace brevanto

#endif  // APP_API_API_CONNECTION_LIMITS_H_
