#ifndef PLATFORM_FOUNDATION_PATH_MONITOR_H_
#define PLATFORM_FOUNDATION_PATH_MONITOR_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"

struct nl_sock;

namespace rtc {
class PhysicalSocketServer;
class Socket;
}  // namespace rtc

namespace foundation {

// Watches the links, addresses and routes of the network namespace it was started in
// (rtnetlink) and, once per burst of kernel messages, tells its handler which interface
// the default route now leaves through: the lowest-metric default route of the main table,
// tunnel devices skipped; an empty name when there is none. The handler runs on the
// monitor's own thread "NetMonitor"; Start and Stop are called from one other thread.
class PathMonitor : public rtc::MessageHandler, public sigslot::has_slots<> {
 public:
  using UpdateHandler = std::function<void(const std::string& interface_name)>;
  // A burst is every message that arrives within this long after its first one.
  static constexpr int kBurstMs = 200;

  PathMonitor();
  // Stops the monitor.
  ~PathMonitor() override;
  PathMonitor(const PathMonitor&) = delete;
  PathMonitor& operator=(const PathMonitor&) = delete;

  // Set before Start.
  void SetUpdateHandler(UpdateHandler handler) { handler_ = std::move(handler); }
  // Opens the netlink sockets in the calling thread's network namespace and starts the
  // thread. False (after an error line) when the kernel refuses the sockets; true when the
  // monitor runs already.
  bool Start();
  // Ends the thread; a burst still being gathered is dropped. The monitor may start again.
  void Stop();
  bool started() const { return thread_ != nullptr; }
  // Asks for one report now, on the monitor's thread, as if a burst had just ended (a
  // watcher's first answer). Nothing when the monitor is stopped.
  void CheckNow();

  // Kernel messages read since Start (an overflow of the socket counts as one).
  uint64_t messages_read() const { return messages_read_.load(); }

  // The interface the default route of the calling thread's network namespace leaves
  // through now, by the rule above; empty when there is none or the kernel cannot be asked.
  static std::string DefaultRouteInterface();

 private:
  void OnMessage(rtc::Message* msg) override;
  void OnReadEvent(rtc::Socket* socket);

  UpdateHandler handler_;
  struct nl_sock* events_ = nullptr;  // subscribed to the link, address and route groups
  struct nl_sock* query_ = nullptr;   // asks for the links and routes when a burst ends
  rtc::PhysicalSocketServer* server_ = nullptr;
  std::unique_ptr<rtc::Thread> thread_;
  // The rest is used on the monitor's thread only.
  std::unique_ptr<rtc::Socket> socket_;
  std::vector<char> buffer_;
  bool check_pending_ = false;
  std::atomic<uint64_t> messages_read_{0};
};

}  // namespace foundation

#endif  // PLATFORM_FOUNDATION_PATH_MONITOR_H_
