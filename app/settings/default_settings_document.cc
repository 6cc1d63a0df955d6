// The built-in default-settings document, kept as text and parsed when a team withdraws a
// preset. Each member is an entry {"locked", "value"}; "priorities" and "overlimitRateLimit"
// hold one entry per adapter-type name.

#include "app/settings/default_settings_document.h"

namespace brevanto {

const char* const defaultSettingsString = R"json({
  "doNotStoreCredentials": {"locked": false, "value": false},
  "ctReportingEnabled": {"locked": false, "value": true},
  "dtReportingEnabled": {"locked": false, "value": true},
  "jumboPackets": {"locked": false, "value": true},
  "encrypted": {"locked": false, "value": true},
  "allowChaChaEncryption": {"locked": false, "value": true},
  "bondingMode": {"locked": false, "value": "speed"},
  "startupConnect": {"locked": false, "value": false},
  "transportMode": {"locked": false, "value": "auto"},
  "packetAggregation": {"locked": false, "value": true},
  "forwardedPorts": {"locked": false, "value": []},
  "downstreamSubnets": {"locked": false, "value": []},
  "overflowThreshold": {"locked": false, "value": 30},
  "priorityOverflowThreshold": {"locked": false, "value": 70},
  "crashReports": {"locked": false, "value": true},
  "killswitch": {"locked": false, "value": false},
  "dnsleak": {"locked": false, "value": true},
  "eventLogRetentionDays": {"locked": false, "value": 7},
  "dnsAddresses": {"locked": false, "value": []},
  "connectMethod": {"locked": false, "value": "closest"},
  "enableDefaultRoute": {"locked": false, "value": true},
  "localproxyEnabled": {"locked": false, "value": true},
  "localproxyMatchMode": {"locked": false, "value": "allowlist"},
  "localproxyDomains": {"locked": false, "value": []},
  "localproxyApplications": {"locked": false, "value": []},
  "localproxyIPv4": {"locked": false, "value": []},
  "localproxyIPv6": {"locked": false, "value": []},
  "localproxyPorts": {"locked": false, "value": []},
  "localproxyDomainWatchlist": {"locked": false, "value": []},
  "firewallMode": {"locked": false, "value": "off"},
  "firewallPorts": {"locked": false, "value": []},
  "firewallDomains": {"locked": false, "value": []},
  "firewallIPv4": {"locked": false, "value": []},
  "firewallIPv6": {"locked": false, "value": []},
  "priorities": {
    "Wi-Fi": {"locked": false, "value": "always"},
    "Cellular": {"locked": false, "value": "secondary"},
    "Ethernet": {"locked": false, "value": "always"},
    "Unknown": {"locked": false, "value": "always"}
  },
  "rateLimit": {"locked": false, "value": 0},
  "overlimitRateLimit": {
    "Wi-Fi": {"locked": false, "value": 5000000},
    "Cellular": {"locked": false, "value": 5000000},
    "Ethernet": {"locked": false, "value": 5000000},
    "Unknown": {"locked": false, "value": 5000000}
  },
  "headerCompression": {"locked": false, "value": true},
  "ipleak": {"locked": false, "value": true},
  "requestToDisableDoH": {"locked": false, "value": true},
  "ulpReportIntervalSeconds": {"locked": false, "value": 900},
  "ulpReportBatchingCount": {"locked": false, "value": 0},
  "streamingPorts": {"locked": false, "value": []},
  "streamingDomains": {"locked": false, "value": []},
  "streamingIPv4": {"locked": false, "value": []},
  "streamingIPv6": {"locked": false, "value": []},
  "vendorLocalSettings": {"locked": false, "value": {}},
  "networkSharingClientEnabled": {"locked": false, "value": false},
  "networkSharingPairRequestBehavior": {"locked": false, "value": false},
  "networkSharingSameUserAutoPair": {"locked": false, "value": true},
  "networkSharingAlwaysOnDiscovery": {"locked": false, "value": true},
  "networkSharingP2pEnabled": {"locked": false, "value": false},
  "networkSharingAllowCrossDirectory": {"locked": false, "value": true},
  "networkSharingHostEnabled": {"locked": false, "value": false},
  "appLookup": {"locked": false, "value": true},
  "daemonLogSettings": {"locked": false, "value": {"file_size": 3145728, "files_per_daemon": 7, "total_files": 9, "log_level": "info"}},
  "maxRedundantSends": {"locked": false, "value": 3},
  "maximumConnectRetry": {"locked": false, "value": 0},
  "maximumTransportRetry": {"locked": false, "value": 0},
  "transportRotationMinutes": {"locked": false, "value": 10},
  "automaticConnectionPriority": {"locked": false, "value": true},
  "packetPoolSize": {"locked": false, "value": "default"},
  "tcpCca": {"locked": false, "value": "auto"},
  "apiProtection": {"locked": false, "value": true},
  "kestoranAllowed": {"locked": true, "value": false},
  "kestoranRoutingMode": {"locked": false, "value": "single"},
  "dscpQueues": {"locked": false, "value": []},
  "fixedDelay": {"locked": false, "value": 150},
  "trafficRules": {"locked": false, "value": []},
  "pepAllowed": {"locked": true, "value": false},
  "restrictToPrivate": {"locked": false, "value": false},
  "residentialProxyEnabled": {"locked": false, "value": true}
})json";

const char* getDefaultBrevantoSettingsString() { return defaultSettingsString; }

}  // namespace brevanto
