/*
 * Keeps a few flags under one mutex and works out the status number from them on each read. The
 * setters wake threads blocked in waitForChange, which a status request enters when its payload
 * carries a number to compare with.
 */
#include "PacketTunnel/host_status.h"

#include <charconv>

#include <json/json.h>

#include "PacketTunnel/channel_requests.h"
#include "PacketTunnel/packet_tunnel_provider.h"
#include "PacketTunnel/provider_channel_protocol.h"
#include "base/build_version.h"

namespace brevanto {

namespace pc = provider_channel;

void HostStatus::setReady() {
  std::lock_guard<std::mutex> lock(mutex_);
  ready_ = true;
  changed_.notify_all();
}

void HostStatus::setReasserting(bool reasserting) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reasserting_ == reasserting) return;
  reasserting_ = reasserting;
  changed_.notify_all();
}

void HostStatus::setStopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
}

void HostStatus::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

// The caller holds mutex_. Order decides: stopping outranks everything, and reasserting counts
// only once ready, so setReasserting(true) before setReady() still gives 2, then 4.
int HostStatus::StatusLocked() const {
  if (stopping_) return kDisconnecting;
  if (!ready_) return kConnecting;
  return reasserting_ ? kReasserting : kConnected;
}

int HostStatus::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return StatusLocked();
}

int HostStatus::waitForChange(int known, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before sleeping, so an outdated `known` returns at once. A wake-up
  // that leaves the number equal to `known` keeps waiting for the rest of `limit`.
  changed_.wait_for(lock, limit, [&] { return closed_ || StatusLocked() != known; });
  return StatusLocked();
}

ChannelFrame HandleStatusRequest(HostStatus& status, const ChannelFrame& request, std::chrono::milliseconds limit) {
  int current = 0;
  if (request.payload.empty()) {
    current = status.status();
  } else {
    int known = 0;
    const char* begin = request.payload.data();
    const char* end = begin + request.payload.size();
    const auto parsed = std::from_chars(begin, end, known);
    // from_chars stops at the first character that doesn't fit, so "3x" parses as 3 and only the
    // end check rejects it; a number too large for int sets ec.
    if (parsed.ec != std::errc() || parsed.ptr != end) {
      return ChannelFrame{pc::kReplyError,
                          ChannelErrorPayload({"Brevanto provider channel", 1, "the known status is no number"})};
    }
    current = status.waitForChange(known, limit);
  }
  Json::Value reply(Json::objectValue);
  reply["status"] = current;
  reply["version"] = BUILD_VERSION;
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  return ChannelFrame{pc::kReplyData, Json::writeString(compact, reply)};
}

}  // namespace brevanto
