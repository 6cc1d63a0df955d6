#ifndef CLIENTSDK_VPN_PROVIDER_SESSION_H_
#define CLIENTSDK_VPN_PROVIDER_SESSION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clientsdk/vpn/vpn_profile.h"
#include "foundation/main_loop.h"

namespace brevanto::client {

// What came back for one provider message.
struct ProviderReply {
  enum class Kind {
    data,    // reply bytes, possibly none at all
    noData,  // the host answered that it has no reply for this message
    none,    // no reply frame: no host, a lost connection, an error frame or a time-out
  };
  Kind kind = Kind::none;
  std::string bytes;
  // For `none`: what happened, for the log.
  std::string reason;
};

// A connection that carries provider messages to the tunnel host besides its status.
class TunnelProviderSession {
 public:
  using ResponseHandler = std::function<void(ProviderReply reply)>;
  virtual ~TunnelProviderSession() = default;
  // Queues `message`; `handler` gets its one reply on the channel's reader thread. An error
  // when the message is refused at once (the handler is then never called).
  virtual std::optional<PlatformError> sendProviderMessage(std::string message, ResponseHandler handler) = 0;
};

// The application's end of the provider channel for messages: one connection to the host's
// socket, made when a message is waiting, over which messages go out in call order and are
// answered in order. One thread ("provider-msg") writes each message, reads its reply and
// calls its handler before the next; a refused or lost connection fails the message it was
// for, and the next message connects again. A connection that ended before any of the reply
// came (the host it led to has ended) is replaced once and the message sent again on the new
// one. A reply that has not come within
// kReplyTimeoutMs (on `loop`'s clock) ends the connection, which fails that message. While
// one "[]" poll waits, another is refused rather than queued: a settings wipe holds the host
// for about 11 s, and polls behind it would only pile up.
class ProviderMessageChannel : public TunnelProviderSession,
                               public std::enable_shared_from_this<ProviderMessageChannel> {
 public:
  static constexpr int64_t kReplyTimeoutMs = 20000;
  static constexpr char kPoll[] = "[]";
  static constexpr char kErrorDomain[] = "Brevanto provider channel";

  static std::shared_ptr<ProviderMessageChannel> create(foundation::MainLoop& loop, std::string socketPath);
  // Fails what is still waiting, without calling the handlers, and ends the thread.
  ~ProviderMessageChannel() override;

  std::optional<PlatformError> sendProviderMessage(std::string message, ResponseHandler handler) override;
  // The next message goes over a new connection; the one kept is closed then (after the
  // exchange under way, if any). Any thread.
  void dropConnection();

 private:
  struct Core;

  ProviderMessageChannel(foundation::MainLoop& loop, std::string socketPath);

  // Everything the thread uses; the thread holds it too, so that a handler that drops the
  // last owner of the channel does not pull it from under the thread.
  std::shared_ptr<Core> core_;
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_VPN_PROVIDER_SESSION_H_
