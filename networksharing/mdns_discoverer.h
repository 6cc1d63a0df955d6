#ifndef NETWORKSHARING_MDNS_DISCOVERER_H_
#define NETWORKSHARING_MDNS_DISCOVERER_H_

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

#include "net/networkdata.h"
#include "networksharing/share_data.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/thread.h"

namespace networksharing {

// Carries one found share to the discoverer's thread.
using NetworkShareDataMessage = rtc::TypedMessageData<NetworkShareData>;

// The discovery state of network sharing: whether a discovery window is open and for how
// long, with which identity, host port and request setting, and the always-on mode. The
// sharing controller publishes the state; the client layer browses and resolves the mDNS
// service it names and reports the hosts it finds back to the engine. Lives on the
// controller's thread: every call but foundShare is made there, and every signal is raised
// there.
class MdnsDiscoverer : public rtc::MessageHandler {
 public:
  // The mDNS service type of sharing hosts.
  static constexpr char SERVICE_NAME[] = "_brevantosharing._tcp";
  // How far an always-on window re-arms itself each time it ends.
  static constexpr int kAlwaysOnRearmMs = 30000;

  // The discoverer of this platform, on `thread`.
  static std::unique_ptr<MdnsDiscoverer> create(rtc::Thread* thread);

  ~MdnsDiscoverer() override;

  void OnMessage(rtc::Message* msg) override;
  virtual void startDiscover(const brevanto::NetworkDataList& networks) = 0;
  virtual void stopDiscover() = 0;

  // Opens a window of `timeout_ms`, or extends the open one. While a window is open its
  // identity, host port and request setting stay as they were when it opened, and a pending
  // window end is never brought forward. Raises the state.
  void discover(uint32_t timeout_ms, const UserData& user_data, const brevanto::NetworkDataList& networks,
                int32_t host_port, bool enable_requests);
  // Closes the open window and raises the state; the pending window end is dropped only
  // with `clear_timer`. Nothing when no window is open.
  void disableDiscovering(bool clear_timer);
  void signalDiscoveryState();
  Json::Value stateToJson() const;
  // Takes effect when the open window next ends.
  void setAlwaysOnDiscovery(bool always_on) { alwaysOnDiscovery_ = always_on; }
  // For a discoverer that finds hosts itself; callable from any thread. Shares without an
  // identity, or with this device's own, never reach SignalShareFound.
  void foundShare(const NetworkShareData& share);

  bool discovering() const { return discovering_; }

  sigslot::signal<const NetworkShareData&> SignalShareFound;
  sigslot::signal<const Json::Value&> SignalDiscoveryState;
  sigslot::signal<> SignalLocalNetworkBlocked;

 protected:
  explicit MdnsDiscoverer(rtc::Thread* thread);

 private:
  enum : uint32_t { MSG_WINDOW_END = 0, MSG_SHARE_FOUND = 1 };

  rtc::Thread* const thread_;
  bool discovering_ = false;
  bool alwaysOnDiscovery_ = false;
  UserData userData_;
  int32_t hostPort_ = 0;
  bool enableRequests_ = false;
  uint32_t lastTimeoutMs_ = 0;
};

// The discoverer of this platform: the client layer does the mDNS work, so starting and
// stopping have nothing to do here.
class iOSMdnsDiscoverer : public MdnsDiscoverer {
 public:
  explicit iOSMdnsDiscoverer(rtc::Thread* thread) : MdnsDiscoverer(thread) {}
  ~iOSMdnsDiscoverer() override;

  void startDiscover(const brevanto::NetworkDataList&) override {}
  void stopDiscover() override {}
};

// The process notification by which the engine asks a browser of the client layer to
// resolve a host's service again; its object is {"uuid":<peer uuid>}.
inline constexpr char kRemoveFromServiceCacheNotification[] = "mdnsRemoveFromServiceCache";

// Posts kRemoveFromServiceCacheNotification for `uuid` on the process's notification center;
// its observers run at once on the calling thread. Nothing for a uuid that is not UTF-8.
void shimRemoveFromServiceCache(const std::string& uuid);

}  // namespace networksharing

#endif  // NETWORKSHARING_MDNS_DISCOVERER_H_
