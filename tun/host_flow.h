#ifndef TUN_HOST_FLOW_H_
#define TUN_HOST_FLOW_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace foundation {
struct FlowPacket;
struct TunnelNetworkSettings;
}  // namespace foundation

namespace brevanto {

// The host's packet-flow processor as the tunnel device sees it: the host registers the
// functions that write packets to the flow, arm its next read and put tunnel settings in
// force, and the device calls them through the functions below, from any thread. A call
// with nothing registered is logged and dropped.

// Writes one IP packet to the flow; 0, or the errno of the failed write (EAGAIN when the
// flow cannot take it now).
using TunWriteFunction = std::function<int(const uint8_t* bytes, size_t length)>;
// Writes IP packets to the flow in order; 0, or the errno of the first that failed, with
// `written` set to the packets before it.
using TunWriteBatchFunction = std::function<int(std::span<const foundation::FlowPacket> packets, size_t* written)>;
// Arms the next read when the platform is waiting, else does nothing.
using TunResumeFunction = std::function<void()>;
// Puts the settings in force; null takes the tunnel's settings away.
using TunSettingsFunction = std::function<void(const foundation::TunnelNetworkSettings* settings)>;
// An empty function removes the registration. The write function stands for the
// packet-flow processor's write; registering it logs "Registering writePacketToTun function".
void registerTunWriteFunction(TunWriteFunction function);
// The flow's write of several packets at once, beside the one-packet write.
void registerTunWriteBatchFunction(TunWriteBatchFunction function);
void registerTunResumeFunction(TunResumeFunction function);
void registerTunSettingsFunction(TunSettingsFunction function);

// The engine's calls. writePacketToTun answers the write function's result; without one it
// logs "No write function registered", drops the packet and answers 0.
int writePacketToTun(const uint8_t* bytes, size_t length);
// Several packets in order, with the batch function, else one writePacketToTun each; 0, or
// the first error with `written` set to the packets before it.
int writePacketsToTun(std::span<const foundation::FlowPacket> packets, size_t* written);
// Without a resume function: logged and dropped.
void objcResumeTunReads();
// Turns the values into the platform's settings (tunnelSettingsFromEngine) for the registered
// settings function; with `includeDefaultRoutes` false the settings are taken away.
void objcSetTunSettings(bool includeDefaultRoutes, bool willReconnect, const char* serverIP, int mtu,
                        const char* ipv4, const char* ipv4Mask, const char* ipv6, int ipv6PrefixLength,
                        const char* excludeRanges, const char* dnsServers);

}  // namespace brevanto

#endif  // TUN_HOST_FLOW_H_
