/*
 * Pairs an Avahi client with the threaded poll that serves it and ties both to one object's
 * lifetime. start builds them in the order poll, client, thread; the destructor also takes apart a
 * session that start gave up halfway, which is why it checks each pointer.
 */
#include "clientsdk/sharing/avahi_session.h"

#include <avahi-common/error.h>

#include <utility>

namespace brevanto::client {

std::unique_ptr<AvahiSession> AvahiSession::start(bool waitForDaemon, StateHandler handler, int* error) {
  std::unique_ptr<AvahiSession> session(new AvahiSession());
  // Set before the client is made, because avahi_client_new may already report a state through
  // StateChanged.
  session->handler_ = std::move(handler);
  session->poll_ = avahi_threaded_poll_new();
  if (!session->poll_) {
    *error = AVAHI_ERR_NO_MEMORY;
    return nullptr;
  }
  const AvahiClientFlags flags = waitForDaemon ? AVAHI_CLIENT_NO_FAIL : static_cast<AvahiClientFlags>(0);
  session->client_ =
      avahi_client_new(avahi_threaded_poll_get(session->poll_), flags, &AvahiSession::StateChanged, session.get(), error);
  if (!session->client_) return nullptr;
  if (avahi_threaded_poll_start(session->poll_) < 0) {
    *error = AVAHI_ERR_FAILURE;
    return nullptr;
  }
  return session;
}

AvahiSession::~AvahiSession() {
  // The thread must stand still before the client is freed, and the poll goes last because the
  // client's watches live in it.
  if (poll_) avahi_threaded_poll_stop(poll_);
  if (client_) avahi_client_free(client_);
  if (poll_) avahi_threaded_poll_free(poll_);
}

void AvahiSession::lock() { avahi_threaded_poll_lock(poll_); }
void AvahiSession::unlock() { avahi_threaded_poll_unlock(poll_); }

void AvahiSession::StateChanged(AvahiClient* client, AvahiClientState state, void* self) {
  auto* session = static_cast<AvahiSession*>(self);
  if (session->handler_) session->handler_(client, state);
}

}  // namespace brevanto::client
