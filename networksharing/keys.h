#ifndef NETWORKSHARING_KEYS_H_
#define NETWORKSHARING_KEYS_H_

// The fixed texts of network sharing: the user-facing error keys (translated by the engine's
// localization and by the user interfaces), the JSON key names of its peer records, reports
// and discovery state, its local-API event names and its statistics keys. Immutable; usable
// from any thread.

namespace networksharing {

struct ErrorKeys {
  static constexpr char badConnectCode[] = "{{PAIRANDSHARE.ERROR.BAD_CONNECT_CODE}}";
  static constexpr char noPeerFound[] = "{{PAIRANDSHARE.ERROR.NO_PEER_FOUND}}";
  static constexpr char socketError[] = "{{PAIRANDSHARE.ERROR.SOCKET_ERROR}}";
  static constexpr char connectError[] = "{{PAIRANDSHARE.ERROR.CONNECT_ERROR}}";
  static constexpr char invalidData[] = "{{PAIRANDSHARE.ERROR.INVALID_DATA}}";
  static constexpr char invalidAuthData[] = "{{PAIRANDSHARE.ERROR.INVALID_AUTH_DATA}}";
  static constexpr char pairRejected[] = "{{PAIRANDSHARE.ERROR.PAIR_REJECTED}}";
  static constexpr char unpaired[] = "{{PAIRANDSHARE.ERROR.UNPAIRED}}";
  static constexpr char receivingDisabled[] = "{{PAIRANDSHARE.ERROR.RECEIVING_DISABLED}}";
  static constexpr char shareNotOnNetwork[] = "{{PAIRANDSHARE.ERROR.SHARE_NOT_ON_NETWORK}}";
  static constexpr char authTimeout[] = "{{PAIRANDSHARE.ERROR.AUTH_TIMEOUT}}";
  static constexpr char authDisconnect[] = "{{PAIRANDSHARE.ERROR.AUTH_DISCONNECT}}";
  static constexpr char differentDirectory[] = "{{PAIRANDSHARE.ERROR.DIFFERENT_DIRECTORY}}";
  static constexpr char p2pNotSupported[] = "{{PAIRANDSHARE.ERROR.P2P_NOT_SUPPORTED}}";
};

// Each member's text is its own name.
struct ApiKeys {
  // Peer records and the shares report.
  static constexpr char uuid[] = "uuid";
  static constexpr char display_name[] = "display_name";
  static constexpr char app_name[] = "app_name";
  static constexpr char supports_host[] = "supports_host";
  static constexpr char auto_reconnect[] = "auto_reconnect";
  static constexpr char networkCache[] = "networkCache";
  static constexpr char peer_as_host[] = "peer_as_host";
  static constexpr char peer_as_client[] = "peer_as_client";
  static constexpr char allow[] = "allow";
  static constexpr char unpaired[] = "unpaired";
  static constexpr char initialized[] = "initialized";
  static constexpr char reported[] = "reported";
  static constexpr char usage[] = "usage";
  static constexpr char have_auth_token[] = "have_auth_token";
  // Peer status events.
  static constexpr char type[] = "type";
  static constexpr char msg[] = "msg";
  static constexpr char peerStatus[] = "peerStatus";
  static constexpr char tunnelStatus[] = "tunnelStatus";
  static constexpr char peer_role[] = "peer_role";
  static constexpr char host[] = "host";
  static constexpr char client[] = "client";
  // The discovery state.
  static constexpr char discovering[] = "discovering";
  static constexpr char user_data[] = "user_data";
  static constexpr char host_port[] = "host_port";
  static constexpr char enable_requests[] = "enable_requests";
  static constexpr char service_name[] = "service_name";
  static constexpr char service_type[] = "service_type";
};

// The local-API events that the sharing controller sends.
struct ApiEvents {
  static constexpr char discovery[] = "report_networksharing_discovery";
  static constexpr char localNetworkBlocked[] = "report_networksharing_local_network_blocked";
  static constexpr char sharesAvailable[] = "report_networksharing_sharesavailable";
  static constexpr char newPeerAvailable[] = "report_networksharing_new_peer_available";
  static constexpr char peerPairChange[] = "report_networksharing_peer_pair_change";
  static constexpr char peerStatusChange[] = "report_networksharing_peer_status_change";
  // {"uuid"}: the engine's link to that host ended; a browser resolves its service again.
  static constexpr char resolveAgain[] = "report_networksharing_remove_from_service_cache";
  // Spelled "networkshare", unlike the others; clients listen for exactly this name.
  static constexpr char authRequest[] = "report_networkshare_auth_request";
};

// The sharing members of the engine's network statistics report.
struct StatKeys {
  static constexpr char advertisingHost[] = "pasAdvertisingHost";
  static constexpr char advertisingClient[] = "pasAdvertisingClient";
  static constexpr char hosts[] = "pasHosts";
  static constexpr char clients[] = "pasClients";
  static constexpr char otherAccounts[] = "pasOtherAccounts";
};

}  // namespace networksharing

#endif  // NETWORKSHARING_KEYS_H_
