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
    app/api/commands_stats.cc
    base/timefunc.cc
    clientsdk/connection/brevanto_socket.cc
    clientsdk/connection/diagnostics_senders.cc
    clientsdk/connection/event_handlers.cc
    clientsdk/connection/event_parsing.cc
    clientsdk/connection/settings_senders.cc
    clientsdk/connection/tunnel_watch.cc
    clientsdk/facade/brevanto.cc
    clientsdk/facade/brevanto_commands.cc
    clientsdk/facade/static_version.cc
    clientsdk/sharing/bonjour_manager.cc
    clientsdk/tunnel_host_messages.cc
    clientsdk/tunnel_host_records.cc
    clientsdk/vpn/provider_session.cc
    clientsdk/vpn/tunnel_helper.cc
    clientsdk/vpn/tunnel_helper_install.cc
    clientsdk/vpn/tunnel_helper_leak.cc
    clientsdk/vpn/tunnel_helper_messages.cc
    clientsdk/vpn/tunnel_launcher.cc
    clientsdk/vpn/tunnel_session.cc
    clientsdk/vpn/vpn_profile.cc
    desktop/news/event_manager.cc
    desktop/news/news_event_notification_scheduler.cc
    desktop/news/news_notifications.cc
    desktop/notices/ptunnel_user_notification_manager.cc
    desktop/notices/starlink_stats_manager.cc
    desktop/notices/stream_manager.cc
    desktop/permissions/permission_flow.cc
    desktop/reachability/bv_path_monitor.cc
    desktop/settings/app_settings.cc
    desktop/settings/brevanto_settings.cc
    desktop/ui/brevanto_webview.cc
    desktop/ui/options/option_menu.cc
    desktop/ui/page_commands.cc
    desktop/ui/prompts.cc
    desktop/ui/signin/brevanto_auth_services.cc
    desktop/ui/windows/control_center.cc
    desktop/ui/windows/desktop_windows.cc
    desktop/ui/windows/status_item.cc
    desktop/utilities/utilities.cc
    net/base/multi_flow_sent_queue.cc
    packetfiltering/dnscache.cc
    proxyproto/proxy_device.cc
    webrtc/packet_reordering_buffer.cc
)
