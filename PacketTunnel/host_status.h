#ifndef PACKETTUNNEL_HOST_STATUS_H_
#define PACKETTUNNEL_HOST_STATUS_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "PacketTunnel/provider_channel.h"

namespace brevanto {

// The connection status that the provider channel's status request reports of this host:
// connecting from the launch until the engine serves its local API, then connected, or
// reasserting while the tunnel's flag is set, and disconnecting from the start of the stop.
// The numbers are the client side's connection states. Any thread.
class HostStatus {
 public:
  static constexpr int kConnecting = 2;
  static constexpr int kConnected = 3;
  static constexpr int kReasserting = 4;
  static constexpr int kDisconnecting = 5;
  // A long poll that sees no change this long is answered with the status as it is, so that
  // a connection whose client went away holds its thread no longer than that.
  static constexpr std::chrono::seconds kLongPollLimit{30};

  void setReady();
  void setReasserting(bool reasserting);
  void setStopping();
  int status() const;
  // The status once it differs from `known`, or as it is after `limit` or after close().
  int waitForChange(int known, std::chrono::milliseconds limit);
  // Answers every waiting and later long poll at once (the host is going away).
  void close();

 private:
  int StatusLocked() const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;        // guarded by mutex_
  bool reasserting_ = false;  // guarded by mutex_
  bool stopping_ = false;     // guarded by mutex_
  bool closed_ = false;       // guarded by mutex_
};

// Answers a status request: an empty payload at once, a status number once the status differs
// from it (or after `limit`), with {"status", "version"}; anything else is an error reply.
// Blocks its connection's thread while it waits.
ChannelFrame HandleStatusRequest(HostStatus& status, const ChannelFrame& request,
                                 std::chrono::milliseconds limit = HostStatus::kLongPollLimit);

}  // namespace brevanto

#endif  // PACKETTUNNEL_HOST_STATUS_H_
