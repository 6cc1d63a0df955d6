#ifndef CLIENTSDK_BREVANTO_CLIENT_H_
#define CLIENTSDK_BREVANTO_CLIENT_H_

// The client library's public interface: the one header a program that embeds the client
// (the desktop application, the tunnel host) includes.
//
// - brevanto::client::Brevanto, reached through Brevanto::sharedInstance(): the cached
//   engine records (state, version, adapterData, serverInformation, settings,
//   connectionStats, accountingData, privacySettings, extensionState, lastDisconnectReason,
//   daemonMessagingIsReady), the settable flags (waitUntilConnected, hasConnectPending,
//   useSystemExtension, suppressSocketLifecycle, sessionRespondsToLifeCycleEvents), the
//   profile in use (vpnManager), the sharing managers (pairAndShare, bonjour) and the
//   delegate slots;
// - its operations: tunnel control and VPN profile (startTunnel ... sendBatteryState), the
//   commands and queries (connect, disconnect, sign-in, directory, state and version, refresh
//   requests, tests, log generation, clearSettings, getExtensionVerison), and one setter per
//   engine setting. accountCheck, accountCreate and accountPasswordChange take their
//   arguments and never call back;
// - the delegate interfaces a program implements, one per slot: BrevantoStateDelegate,
//   BrevantoAdapterDelegate, BrevantoSettingsDelegate, BrevantoAccountingDelegate,
//   BrevantoLoggerDelegate, BrevantoVendorLocalSettingsDelegate, ... (every slot is weak;
//   only `delegate`, a BrevantoSDKDelegate, and `sbiDelegate` are held);
// - the notification names the facade posts (Brevanto::kStateDidUpdate, ...), the engine's
//   records and enumerations, and the VPN profile manager TunnelHelper.
//
// Threads: operations that take a completion are issued on the main loop
// (foundation::MainLoop::shared()), where completions and delegates are called; the
// operations without a completion may be issued from any thread.

#include "clientsdk/connection/delegates.h"
#include "clientsdk/facade/brevanto.h"
#include "clientsdk/facade/slot_delegates.h"
#include "clientsdk/records/enumerations.h"
#include "clientsdk/records/network_sharing.h"
#include "clientsdk/records/ports_and_ranges.h"
#include "clientsdk/records/service_settings.h"
#include "clientsdk/records/session_stats.h"
#include "clientsdk/records/traffic_filters.h"
#include "clientsdk/vpn/tunnel_helper.h"

#endif  // CLIENTSDK_BREVANTO_CLIENT_H_
