#include "sdklibrary/types.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

template <typename E, const char* (*F)(E)>
const char* Call(int32_t value) {
  return F(static_cast<E>(value));
}

// One enumeration: texts of the values 0, 1, ... in order, and the text of every other value.
struct EnumTexts {
  const char* name;
  const char* (*to_string)(int32_t);
  std::vector<std::string> texts;
  std::string fallback;
};

TEST(SdkTypesTest, EveryEnumerationValueHasItsTextAndOthersTheFallback) {
  const std::vector<EnumTexts> enums = {
      {"State", Call<BrevantoSDK_State, BrevantoSDK_State_toString>,
       {"LOGGED_OUT", "LOGGING_IN", "LOGGED_IN", "AUTO_CONNECTING", "CONNECTING", "DISCONNECTING",
        "CONNECTED", "OVERLIMIT"},
       "UNKNOWN"},
      {"AutoConnectMethod",
       Call<BrevantoSDK_AutoConnectMethod, BrevantoSDK_AutoConnectMethod_toString>,
       {"closest", "private", "public", "last", "p2p", "auto", "country", "exact", "proxy",
        "ignorelast"},
       "unknown"},
      {"ConnectionState", Call<BrevantoSDK_ConnectionState, BrevantoSDK_ConnectionState_toString>,
       {"disconnected", "connecting", "connected"},
       "disconnected"},
      {"NetworkType", Call<BrevantoSDK_NetworkType, BrevantoSDK_NetworkType_toString>,
       {"Wi-Fi", "Ethernet", "Cellular", "VPN", "Loopback", "Bluetooth", "NetworkShare Client",
        "NetworkShare Host"},
       "Unknown"},
      {"ConnectionPriority",
       Call<BrevantoSDK_ConnectionPriority, BrevantoSDK_ConnectionPriority_toString>,
       {"always", "secondary", "backup", "never", "automatic"},
       "always"},
      {"BondingMode", Call<BrevantoSDK_BondingMode, BrevantoSDK_BondingMode_toString>,
       {"speed", "redundant", "streaming"},
       "speed"},
      {"TransportMode", Call<BrevantoSDK_TransportMode, BrevantoSDK_TransportMode_toString>,
       {"tcp", "udp", "auto", "https", "tcp-multi", "proxy", "share"},
       "auto"},
      {"TcpCca", Call<BrevantoSDK_TcpCca, BrevantoSDK_TcpCca_toString>,
       {"auto", "bbr", "system", "bbr1", "bbr2", "bbr3", "cubic", "htcp", "hybla", "illinois",
        "reno", "vegas", "westwood"},
       "auto"},
      {"PortProtocol", Call<BrevantoSDK_PortProtocol, BrevantoSDK_PortProtocol_toString>,
       {"tcp", "udp", "icmp"},
       "unknown"},
      {"FirewallMode", Call<BrevantoSDK_FirewallMode, BrevantoSDK_FirewallMode_toString>,
       {"off", "allowlist", "denylist"},
       "Unknown mode"},
      {"AccountPaymentType",
       Call<BrevantoSDK_AccountPaymentType, BrevantoSDK_AccountPaymentType_toString>,
       {"free", "monthly", "yearly"},
       "Unknown payment type"},
      {"AccountAction", Call<BrevantoSDK_AccountAction, BrevantoSDK_AccountAction_toString>,
       {"none", "retry login", "connect to internet and retry login"},
       "Unknown action"},
      {"DisconnectReason",
       Call<BrevantoSDK_DisconnectReason, BrevantoSDK_DisconnectReason_toString>,
       {"UNKNOWN", "CONNECTIVITY", "AIRPLANE", "REBOOT", "UPDATE", "CRASH", "SLEEP",
        "USERINITIATED", "TORRENT", "SERVICESTOP", "STARTTIMEOUT", "INACTIVETIMEOUT",
        "SETTINGCHANGERECONNECT", "DNSTIMEOUT", "TUNNELTIMEOUT", "OVERQUOTA", "SAFENETWORK",
        "NONE"},
       "UNKNOWN"},
      {"LogLevel", Call<BrevantoSDK_LogLevel, BrevantoSDK_LogLevel_toString>,
       {"verbose", "info", "warn", "error"},
       "unknown"},
      {"SafeBrowsingLogLevel",
       Call<BrevantoSDK_SafeBrowsingLogLevel, BrevantoSDK_SafeBrowsing_LogLevel_toString>,
       {"debug", "info", "error", "trace", "warning"},
       "unknown"},
      {"SafeBrowsingSafeNetworkOverride",
       Call<BrevantoSDK_SafeBrowsingSafeNetworkOverride,
            BrevantoSDK_SafeBrowsing_SafeNetworkOverride_toString>,
       {"none", "unsafe", "safe"},
       "unknown"},
      {"StreamHealth", Call<BrevantoSDK_StreamHealth, BrevantoSDK_StreamHealth_toString>,
       {"stopped", "poor", "good"},
       "stopped"},
      {"SpeedTestType", Call<BrevantoSDK_SpeedTestType, BrevantoSDK_SpeedTestType_toString>,
       {"speed", "streaming"},
       "speed"},
      {"NetworkSharingPeerStatus",
       Call<BrevantoSDK_NetworkSharingPeerStatus, BrevantoSDK_NetworkSharingPeerStatus_toString>,
       {"disconnected", "unauthenticated", "authenticated"},
       "disconnected"},
      {"NetworkSharingTunnelStatus",
       Call<BrevantoSDK_NetworkSharingTunnelStatus,
            BrevantoSDK_NetworkSharingTunnelStatus_toString>,
       {"inactive", "active", "disabled on client", "disabled on host", "no networks available",
        "tunnel error", "not authenticated", "networks over limit", "host's VPN not connected",
        "paused"},
       "tunnel error"},
      {"NetworkSharingPairRequestBehavior",
       Call<BrevantoSDK_NetworkSharingPairRequestBehavior,
            BrevantoSDK_NetworkSharingPairRequestBehavior_toString>,
       {"ask", "accept", "reject"},
       "ask"},
      {"NetworkSharingAutoPairBehavior",
       Call<BrevantoSDK_NetworkSharingAutoPairBehavior,
            BrevantoSDK_NetworkSharingAutoPairBehavior_toString>,
       {"manual", "auto_user", "auto_user_team"},
       "manual"},
      {"NetworkSharingPeerRole",
       Call<BrevantoSDK_NetworkSharingPeerRole, BrevantoSDK_NetworkSharingPeerRole_toString>,
       {"client", "host"},
       "unknown"},
      {"ConnectionDirectionalMode",
       Call<BrevantoSDK_ConnectionDirectionalMode, BrevantoSDK_ConnectionDirectionalMode_toString>,
       {"on", "strict_off", "backup_off"},
       "on"},
      {"DSCPReplication", Call<BrevantoSDK_DSCPReplication, BrevantoSDK_DSCPReplication_toString>,
       {"auto", "on", "off"},
       "auto"},
      {"DSCPPriority", Call<BrevantoSDK_DSCPPriority, BrevantoSDK_DSCPPriority_toString>,
       {"auto", "on", "off"},
       "auto"},
      {"DeviceRole", Call<BrevantoSDK_DeviceRole, BrevantoSDK_DeviceRole_toString>,
       {"client", "router", "tevarel"},
       "client"},
  };
  for (const EnumTexts& e : enums) {
    for (size_t i = 0; i < e.texts.size(); ++i) {
      EXPECT_EQ(e.to_string(static_cast<int32_t>(i)), e.texts[i]) << e.name << " " << i;
    }
    // Range tests read the value as unsigned: negative values take the fallback too.
    for (int32_t other : {static_cast<int32_t>(e.texts.size()), -1, INT32_MIN, INT32_MAX}) {
      EXPECT_EQ(e.to_string(other), e.fallback) << e.name << " " << other;
    }
  }
}

TEST(SdkTypesTest, ErrorTypeTexts) {
  struct Case {
    int32_t code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "No error"},
      {1, "Network related error"},
      {2, "An error occurred on the server"},
      {3, "Invalid credentials"},
      {4, "Directory related error"},
      {5, "An issue with the account being used"},
      {6, "Too many requests are being made by this device"},
      {7, "The provided OAUTH token is expired"},
      {8, "Error opening or configuring the VPN adapter"},
      {9, "Unknown error"},
      {10, "Device limit has been reached"},
      {11, "Setting locked by server configuration"},
      {12, "Setting locked by account configuration"},
      {13, "An invalid argument was supplied"},
      {14, "Unknown error"},
      {3583, "Unknown error"},
      {3584, "Result is an async call SDK"},
      {3585, "Unknown error"},
      {3839, "Unknown error"},
      {3840, "An error in the SDK"},
      {3841, "Timeout waiting for result"},
      {3842, "An invalid argument was supplied"},
      {3843, "A callback is required for this call"},
      {3844, "Platform does not support this call"},
      {3845, "Not able to establish connection to daemon"},
      {3846, "Synchronous call used from within asynchronous callback. Not supported"},
      {3847, "Unknown error"},
      {-1, "Unknown error"},
      {INT32_MIN, "Unknown error"},
      {INT32_MAX, "Unknown error"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(BrevantoSDK_ErrorType_toString(static_cast<BrevantoSDK_ErrorType>(c.code)),
                 c.text)
        << c.code;
  }
}

TEST(SdkTypesTest, InitializeCreateSettingsWritesTheDefaultsOverAnyContent) {
  BrevantoSDK_CreateSettings settings;
  std::memset(&settings, 'x', sizeof(settings));
  BrevantoSDK_InitializeCreateSettings(&settings);
  EXPECT_STREQ(settings.appName, "");
  EXPECT_STREQ(settings.host, "127.0.0.1");
  EXPECT_EQ(settings.port, 9330);
}

}  // namespace
