#ifndef TUN_TUNNEL_SETTINGS_CONVERSION_H_
#define TUN_TUNNEL_SETTINGS_CONVERSION_H_

#include <optional>
#include <string>
#include <vector>

#include "foundation/tunnel_network_settings.h"

namespace brevanto {

// The dotted IPv4 mask of a prefix length: 0 or less gives "0.0.0.0", 32 or more
// "255.255.255.255".
std::string ipv4MaskLenToStr(int length);

// Splits the engine's exclude ranges ("," between items; an item is an address, or an
// address, "/" and a decimal prefix length) into routes of each family, in item order. The
// family is the address's own (so an IPv6 text with an embedded IPv4 address stays IPv6). An
// item of one or of three and more parts is a host route to its first part. An item that is
// no address, or whose prefix is no decimal length of its family, is skipped with a warning.
void parseExcludeRanges(const std::string& text, std::vector<foundation::TunnelNetworkSettings::IPv4Route>* ipv4,
                        std::vector<foundation::TunnelNetworkSettings::IPv6Route>* ipv6);

// The tunnel's network settings from the values the engine passes, after the two log lines
// that name them; nullopt (with its log line) when the engine asks for no tunnel routes, which
// takes the settings away. Null texts count as empty. The server address is only reported.
std::optional<foundation::TunnelNetworkSettings> tunnelSettingsFromEngine(
    bool includeDefaultRoutes, const char* serverIP, int mtu, const char* ipv4, const char* ipv4Mask,
    const char* ipv6, int ipv6PrefixLength, const char* excludeRanges, const char* dnsServers);

}  // namespace brevanto

#endif  // TUN_TUNNEL_SETTINGS_CONVERSION_H_
