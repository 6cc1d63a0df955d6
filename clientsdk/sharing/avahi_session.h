#ifndef CLIENTSDK_SHARING_AVAHI_SESSION_H_
#define CLIENTSDK_SHARING_AVAHI_SESSION_H_

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>

#include <functional>
#include <memory>

namespace brevanto::client {

// One connection to the mDNS daemon over the system bus (DBUS_SYSTEM_BUS_ADDRESS when set):
// an Avahi client whose callbacks run on the session's own poll thread, with the poll's lock
// held. Other threads take lock() before they touch the client or objects made from it.
// Destroy it on any thread but the poll thread; it stops the thread first, then frees the
// client and everything made from it, so no callback runs afterwards.
class AvahiSession {
 public:
  // Called for every client state change: on the creating thread while start() runs, then
  // on the poll thread.
  using StateHandler = std::function<void(AvahiClient* client, AvahiClientState state)>;

  // Null, with Avahi's error in `*error`, when the client cannot be made: AVAHI_ERR_NO_DAEMON
  // when no daemon answers and `waitForDaemon` is false. With `waitForDaemon` the client
  // waits in AVAHI_CLIENT_CONNECTING until a daemon appears.
  static std::unique_ptr<AvahiSession> start(bool waitForDaemon, StateHandler handler, int* error);
  ~AvahiSession();
  AvahiSession(const AvahiSession&) = delete;
  AvahiSession& operator=(const AvahiSession&) = delete;

  void lock();
  void unlock();
  AvahiClient* client() const { return client_; }

 private:
  AvahiSession() = default;
  static void StateChanged(AvahiClient* client, AvahiClientState state, void* self);

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  StateHandler handler_;
};

// Holds a session's poll lock for the scope.
class AvahiSessionLock {
 public:
  explicit AvahiSessionLock(AvahiSession& session) : session_(session) { session_.lock(); }
  ~AvahiSessionLock() { session_.unlock(); }
  AvahiSessionLock(const AvahiSessionLock&) = delete;
  AvahiSessionLock& operator=(const AvahiSessionLock&) = delete;

 private:
  AvahiSession& session_;
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_SHARING_AVAHI_SESSION_H_
