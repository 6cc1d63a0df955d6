# Source files of the engine's libraries compiled on their own rather than in a group (see
# BREVANTO_UNITY_LIBS). A group is a run of eight files of a folder in name order, so adding or
# moving a file changes the groups after it; listed are therefore every file but one of each
# set whose file-local names (in an unnamed namespace, static, a namespace alias or a using
# declaration at file scope) are the same, files whose classes hold such file-local types,
# and files whose system headers clash with a neighbour's (<net/if.h> and <linux/if.h>). A new
# clash fails the build with "redefinition of ... {anonymous}::<name>" or a conflicting
# declaration: give the name a form of its own or list the file. -DBREVANTO_UNITY_LIBS=OFF
# compiles every file alone. base/timefunc.cc is also built into the command-line client's
# library, so that a program linking both takes its functions from one object alone;
# app/api/commands_stats.cc gets the developer commands' definition of its own.
set(BREVANTO_UNITY_SOLO
    PacketTunnel/host_status.cc
    PacketTunnel/provider_channel.cc
    PacketTunnel/provider_messages.cc
    app/api/commands_stats.cc
    base/packet_inner_ip.cc
    base/timefunc.cc
    net/base/flow_manager_classify.cc
    net/base/flow_manager_priority.cc
    net/base/flow_manager_usage.cc
    net/base/multi_flow_sent_queue.cc
    net/base/streaming_stats.cc
    net/starlink/dish_status.cc
    net/starlink/obstruction_map.cc
    net/starlink/starlink_stats.cc
    net/websocket/websocket_client_manager.cc
    networksharing/share_data.cc
    packetfiltering/application_blocker_apps.cc
    packetfiltering/application_blocker_cache.cc
    packetfiltering/dnscache.cc
    packetfiltering/packetmangling.cc
    packetfiltering/priority_filter.cc
    packetfiltering/torrent_filter.cc
    packetfiltering/traffic_rule_filter.cc
    packetfiltering/traffic_rule_maintenance.cc
    platform/foundation/timer_source.cc
    platform/foundation/tunnel_network_settings.cc
    platform/keystore/key_store.cc
    proxyproto/icmp_proxy.cc
    proxyproto/proxy_device.cc
    proxyproto/tcp_proxy.cc
    proxyproto/tcp_proxy_socket.cc
    proxyproto/tunnel_datagram.cc
    proxyproto/udp_proxy.cc
    sdklibrary/calls_rules.cc
    sdklibrary/calls_settings.cc
    sdklibrary/calls_speedtest.cc
    sdklibrary/calls_stats.cc
    sdklibrary/calls_streaming.cc
    sdklibrary/csdkinterface.cc
    sdklibrary/readers_server.cc
    sdklibrary/readers_services.cc
    sdklibrary/readers_settings.cc
    sdklibrary/readers_stats.cc
    sdklibrary/types_json.cc
    socks/socks_proxy_client_socket_wrapper.cc
    urlfetcher/url_fetcher.cc
    urlfetcher/url_fetcher_race.cc
    webrtc/brevanto_connection_receive.cc
    webrtc/brevanto_network_merge.cc
    webrtc/brevanto_network_ports.cc
    webrtc/brevanto_network_priorities.cc
    webrtc/brevanto_network_report.cc
    webrtc/brevanto_network_share.cc
    webrtc/brevanto_stats.cc
    webrtc/brevanto_transport_channel.cc
    webrtc/brevanto_transport_channel_connections.cc
    webrtc/brevanto_transport_channel_control.cc
    webrtc/brevanto_transport_channel_ports.cc
    webrtc/brevanto_transport_channel_recovery.cc
    webrtc/brevanto_transport_channel_state.cc
    webrtc/brevanto_transport_channel_stats.cc
    webrtc/network_stats.cc
    webrtc/packet_reordering_buffer.cc
    webrtc/session_stats.cc
)
