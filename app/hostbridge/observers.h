#ifndef APP_HOSTBRIDGE_OBSERVERS_H_
#define APP_HOSTBRIDGE_OBSERVERS_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The engine's side of the host's sleep and wake notices, the records of the engine's state
// and server in the group defaults, and the system's DNS servers.

namespace brevanto {

// Posted by the host around a sleep of the computer.
inline constexpr char kGoingToSleepNotification[] = "packetTunnelGoingToSleep";
inline constexpr char kWakingUpNotification[] = "packetTunnelWakingUp";
// Posted with every state record: {"state", "sessionUUID", "pendingAttempt": 0 or 1}.
inline constexpr char kStateUpdateNotification[] = "stateUpdate";

// Group-defaults keys.
inline constexpr char kStateUpdatedKey[] = "stateUpdated";
inline constexpr char kLastRecordedDateKey[] = "lastRecordedDate";
inline constexpr char kServerSelectionsKey[] = "serverSelections";

// The low 32 bits of the engine clock (ms) at the last sleep notice; 0 before the first.
extern std::atomic<uint32_t> sleep_time;

// Observes the host's sleep and wake notices for the life of the process. One instance,
// made by initializeObservers or by the first state record.
class SleepWakeObserver {
 public:
  SleepWakeObserver();
  ~SleepWakeObserver();
  SleepWakeObserver(const SleepWakeObserver&) = delete;
  SleepWakeObserver& operator=(const SleepWakeObserver&) = delete;

  void packetTunnelWakeUp();
  void packetTunnelSleep();
  // Records the engine's current state.
  void spTimer();
  // Does nothing.
  void startWidgetTimer();

  // Never set on this system.
  std::string currentSSID;

 private:
  uint64_t wake_token_ = 0;
  uint64_t sleep_token_ = 0;
};

// Makes the observer if there is none. Any thread.
void initializeObservers();
// Records the sleep time and sets the engine's sleeping flag. The host's thread.
void packetTunnelSleeping();
// Clears the sleeping flag and sends the engine its resume message (310) with the time
// asleep, in place of one still pending. Without an engine only the log line.
void packetTunnelWokeUp();
// Records the engine's current user state (empty session, no pending attempt).
void timerForCurrentState();
// Posts "stateUpdate" and stores the state and the time in the group defaults; a negative
// state does nothing.
void recordUpdatedState(int state, const char* session_uuid, bool pending_attempt);
// Stores the "longName" of a server description (JSON text) as "serverSelections"; a text
// that does not parse or has no text "longName" changes nothing.
void recordCurrentServer(const char* server_json);
// Nothing to observe on this system: network changes reach the engine from the host's
// route monitor.
void addNetworkSSIDObserver();

// Where the system's own name servers are listed, first match wins.
struct SystemResolverFiles {
  // systemd-resolved's list of upstream servers, present while it runs.
  std::string resolved = "/run/systemd/resolve/resolv.conf";
  // The original that the tunnel's DNS set-up keeps in the data folder while it manages
  // resolv.conf.
  std::string managedOriginal;
  std::string system = "/etc/resolv.conf";
};
SystemResolverFiles defaultSystemResolverFiles();
// Appends the system's IPv4 name servers to `servers`: of the first three servers the
// resolver configuration names (the local stub 127.0.0.53 skipped), the IPv4 ones, in order.
void getCurrentSystemDNSServers(std::vector<std::string>& servers);
void getCurrentSystemDNSServers(std::vector<std::string>& servers, const SystemResolverFiles& files);

}  // namespace brevanto

#endif  // APP_HOSTBRIDGE_OBSERVERS_H_
