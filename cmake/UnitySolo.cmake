# Source files of the engine's libraries compiled on their own rather than in a group (see
# BREVANTO_UNITY_LIBS): they hold file-local names that another file of their folder also
# uses, or include system headers that clash with another file's (<net/if.h> and
# <linux/if.h>). A new file whose file-local name clashes with another file of its group fails
# with "redefinition of ... {anonymous}::<name>": give the name a form of its own or list the
# file here. -DBREVANTO_UNITY_LIBS=OFF compiles every file alone. base/timefunc.cc is also
# built into the command-line client's library, so that a program linking both libraries
# takes its functions from one object alone. app/api/commands_stats.cc compiles alone in the
# builds with the developer commands, whose definition only it gets.
set(BREVANTO_UNITY_SOLO
    PacketTunnel/provider_messages.cc
    app/account/account_messages.cc
    app/account/signin.cc
    app/account/signout.cc
    app/account/user_state.cc
    app/api/commands_sharing.cc
    app/api/commands_stats.cc
    app/api/commands_steering.cc
    app/api/websocket_http_protocol.cc
    app/connect/auto_connect_tests.cc
    app/engine/analytics_messages.cc
    app/engine/channel_events.cc
    app/engine/sharing_tunnels.cc
    app/engine/speedtest_messages.cc
    app/engine/url_scheme.cc
    app/hostbridge/observers.cc
    app/hostbridge/paths.cc
    app/service/server_request.cc
    app/service/server_request_activation.cc
    app/service/server_request_allocate.cc
    app/service/server_request_directory.cc
    app/service/server_request_entry_points.cc
    app/service/server_request_log_upload.cc
    app/service/server_request_lookups.cc
    app/service/server_request_notices.cc
    app/service/service_client_settings.cc
    app/settings/bypass_domain_lists.cc
    app/settings/settings_migration_legacy.cc
    base/packet_inner_ip.cc
    base/timefunc.cc
    clientsdk/connection/brevanto_socket.cc
    clientsdk/connection/event_parsing.cc
    clientsdk/connection/tunnel_watch.cc
    clientsdk/facade/brevanto_commands.cc
    clientsdk/facade/static_version.cc
    clientsdk/tunnel_host_records.cc
    clientsdk/vpn/tunnel_helper_install.cc
    clientsdk/vpn/tunnel_helper_leak.cc
    clientsdk/vpn/tunnel_helper_messages.cc
    clientsdk/vpn/tunnel_launcher.cc
    clientsdk/vpn/vpn_profile.cc
    net/base/flow_manager_classify.cc
    net/base/flow_manager_priority.cc
    net/base/flow_manager_usage.cc
    net/base/multi_flow_sent_queue.cc
    net/base/streaming_stats.cc
    net/starlink/dish_status.cc
    net/starlink/starlink_stats.cc
    networksharing/share_data.cc
    packetfiltering/application_blocker_apps.cc
    packetfiltering/application_blocker_cache.cc
    packetfiltering/dnscache.cc
    packetfiltering/priority_filter.cc
    packetfiltering/torrent_filter.cc
    proxyproto/icmp_proxy.cc
    proxyproto/proxy_device.cc
    sdklibrary/calls_rules.cc
    sdklibrary/calls_speedtest.cc
    sdklibrary/calls_stats.cc
    sdklibrary/calls_streaming.cc
    sdklibrary/csdkinterface.cc
    sdklibrary/readers_server.cc
    sdklibrary/readers_services.cc
    sdklibrary/readers_settings.cc
    urlfetcher/url_fetcher.cc
    urlfetcher/url_fetcher_race.cc
    webrtc/brevanto_connection_receive.cc
    webrtc/brevanto_network_report.cc
    webrtc/brevanto_network_share.cc
    webrtc/brevanto_stats.cc
    webrtc/brevanto_transport_channel_connections.cc
    webrtc/brevanto_transport_channel_control.cc
    webrtc/brevanto_transport_channel_ports.cc
    webrtc/brevanto_transport_channel_recovery.cc
    webrtc/brevanto_transport_channel_stats.cc
    webrtc/packet_reordering_buffer.cc
    webrtc/session_stats.cc
)
