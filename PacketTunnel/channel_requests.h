#ifndef PACKETTUNNEL_CHANNEL_REQUESTS_H_
#define PACKETTUNNEL_CHANNEL_REQUESTS_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "PacketTunnel/provider_channel.h"

namespace brevanto {

class PacketTunnelProvider;
struct ProviderError;

// Runs the provider's stop once per process, whoever asks (a signal, the channel, an engine
// that ended by itself); a later request waits until that stop has finished. Any thread.
class StopOnce {
 public:
  explicit StopOnce(PacketTunnelProvider& provider) : provider_(provider) {}
  // Stops with `reason` unless a stop already began; returns when the stop has finished.
  void stop(int reason);
  bool started() const;

 private:
  PacketTunnelProvider& provider_;
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  bool started_ = false;   // guarded by mutex_
  bool finished_flag_ = false;  // guarded by mutex_
};

// Turns channel requests into provider operations and their replies. Runs on the channel's
// connection threads; each request blocks its connection until its reply is known.
std::optional<ChannelFrame> HandleChannelRequest(PacketTunnelProvider& provider, StopOnce& stop,
                                                 const ChannelFrame& request);

// The error reply's payload: {"domain", "code", "description"}.
std::string ChannelErrorPayload(const ProviderError& error);

}  // namespace brevanto

#endif  // PACKETTUNNEL_CHANNEL_REQUESTS_H_
