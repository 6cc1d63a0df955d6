#ifndef APP_HOSTBRIDGE_HOST_BRIDGE_H_
#define APP_HOSTBRIDGE_HOST_BRIDGE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "app/hostbridge/notices.h"
#include "app/hostbridge/observers.h"
#include "app/hostbridge/paths.h"
#include "speedtest/external_speedtest_runner.h"
#include "tun/host_flow.h"

namespace foundation {
struct FlowPacket;
}

// The seam between the engine and the program that hosts it. The host calls the exported
// functions below (plain functions in the global namespace); the engine calls the host back
// through functions the host registers (packet write, tunnel settings, read resume, message
// to the local API); a call with nothing registered is logged and dropped. Texts passed in
// are borrowed for the call; texts returned are allocated with malloc and freed by the
// caller with free().

// ---- Exports of the engine's process (the tunnel host).

// Whether the engine was started in this process.
bool daemonHasRunInThisProcess();
// Starts the engine's daemon with the discovered folders, the API port and the
// network-sharing port (API port + 110, or 65535 when that leaves the range), once per
// process. A second call ends the process at once with status 1 after an error line.
void runBrevantoShimInPort(uint16_t port, bool suppress_startup_connect);
// Does nothing.
void setSharedPacketTunnel();
// Hands one local-API command text to the engine's command callbacks, as if a client had
// sent it. With `want_reply` non-zero, returns the events queued for this process's client
// as one JSON array ("[]" while none is registered); else null. Null also when allocation
// fails.
char* deliverWSMessage(const char* text, int want_reply);
// One packet the platform read; true when reads must pause.
bool readPacketFromTun(const uint8_t* bytes, size_t length);
// A batch the platform read, in order, in one call; true when reads must pause.
bool readPacketsFromTun(std::span<const foundation::FlowPacket> packets);
// After each batch of reads: whether reads must pause.
bool tunReadsBlocked();
// A change of the computer's networks: logs "Got Network Change Event <name>" and, when an
// engine runs, posts it the preferred default network (489) and a re-enumeration (378).
void checkNetworkChanges(const char* interface_name);
// True before the engine's daemon has started and after it has finished.
bool isDaemonStopped();
void runSpeedTestInstance(bool streaming, const char* guid);
void stopSpeedTestInstance();
void redirectExtensionLogs(const char* folder, const char* prefix);
void generateExtensionLogs(const char* source_folder, const char* subfolder);

// ---- Exports of the client side's process, which runs no engine, and shared ones.

// Prepares the process's engine context (folders, logging with the prefix "container") and
// routes every local-API command text to SendMessageToExtension.
void runContainerShim(int port);
void stopContainerShim();
void wsCallback(const char* text);
// Queues an event text for every local-API client of the engine in this process: 0, or -1
// when not queued (no engine here, or it is stopping).
int deliverEvent(const char* text);
void redirectLogs(const char* folder, const char* prefix);
void generateContainerLogs(const char* source_folder, const char* subfolder);
// Removes the group folder's "Logs".
void deleteLogsIn();
void startSpeedtestWrapper(bool streaming, const char* guid);
void stopSpeedtestWrapper();
// A speed-test result text, sent to the engine as a command.
void mySpeedTestCallback(const char* result);

namespace foundation {
struct FlowPacket;
struct TunnelNetworkSettings;
}

namespace brevanto {

class Speedtest;
class TunManager;

// ---- The engine's side.

// Makes the runner, on the first start request; until one is set no test runs.
void setExternalSpeedtestFactory(std::function<std::unique_ptr<ExternalSpeedtestRunner>()> factory);
// Makes ExternalSpeedtestHandler the bridge's test runner in this process. The tunnel host
// calls it at start, so that tests run wherever the engine runs. `runner_setup`, when given,
// is applied to each fresh runner (tests).
void InstallExternalSpeedtestHandler(std::function<void(Speedtest&)> runner_setup = {});

void startSpeedtest(bool streaming, const char* guid, ExternalSpeedtestRunner::ResultCallback callback);
void stopSpeedtest();

// The bodies of deliverWSMessage and deliverEvent.
char* deliverMessageToWSCallbacks(const char* text, bool want_reply);
int sendMessageToWSClients(const char* text);
// Registers a callback for a command type ("*": every one) with the local API's event
// protocol; 0.
int registerCallback(const char* type, std::function<void(const char*)> callback);
void clearCallbacks();
// Gives this process a client queue in the event protocol, for replies of deliverWSMessage.
// No host calls it.
void initializeWebsocketQueue();
// The body of checkNetworkChanges.
void checkForNetworkChanges(const std::string& interface_name);

// The client side's engine context; 0. A path of 1 to 511 bytes is taken, else the
// discovered folder.
int startContainerAppDaemon(const char* resource_path, const char* persistent_data_path,
                            const char* private_data_path, int port);
void stopContainerAppDaemon();
void restartContainerAppDaemon();

// A local-API command text from this process: the host's registered sender (a socket
// client), else delivered in-process without a reply. 0.
int SendMessageToExtension(const char* text);
using MessageSendFunction = std::function<void(const char* text)>;
// An empty function removes the registration.
void registerMessageSendFunction(MessageSendFunction function);

// What runBrevantoShimInPort starts (startDaemon's signature); tests replace it.
using DaemonStartFunction = int (*)(const char* resource_path, const char* persistent_data_path,
                                    const char* temporary_data_path, uint16_t api_port, uint16_t sharing_port,
                                    bool suppress_startup_connect);
void setDaemonStartFunction(DaemonStartFunction start);
// The network-sharing port of an API port.
uint16_t networkSharingPort(uint16_t api_port);

// ---- The tunnel device and the host's packet-flow processor.
//
// The host's processor owns the packet flow: it hands every packet the flow reads to
// handlePacketFromTun, asks handleTunReadsBlocked after each batch (true: it stops reading
// until its resume function is called) and registers the functions the engine calls
// (tun/host_flow.h).

// The engine's tunnel device, set when the engine starts and cleared (null) before it goes;
// without one the bridge answers as when there is no engine.
void setBridgeTunManager(std::shared_ptr<TunManager> manager);

// One packet the flow read. False for a length below 1 or above the packet's maximum
// payload; true without an engine (no manager set); false for an engine without a manager;
// true while the device is not open; else the manager's reads-blocked result.
bool handlePacketFromTun(const uint8_t* bytes, size_t length);
// A batch the flow read, handed to the manager whole (BufferReadPacketsData): what
// handlePacketFromTun would answer after the last packet. Packets of a length below 1 or
// above the maximum payload are left out.
bool handlePacketsFromTun(std::span<const foundation::FlowPacket> packets);
// After each batch: whether the platform must stop reading.
bool handleTunReadsBlocked();

}  // namespace brevanto

#endif  // APP_HOSTBRIDGE_HOST_BRIDGE_H_
