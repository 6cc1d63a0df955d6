# The libFuzzer targets under fuzz/ (BREVANTO_FUZZ=ON, clang only). This build compiles
# nothing but the targets and the engine files they reach, every object instrumented for
# coverage and checked by AddressSanitizer and UndefinedBehaviorSanitizer.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "BREVANTO_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
if(BREVANTO_FUZZ_ENGINE)
  # The engine's folders build as usual with these flags; cmake/FuzzEngine.cmake adds the targets.
  return()
endif()

# The engine files that the targets call into, named one by one: the whole folders would
# triple the build, which CI pays for on every run. A target that reaches further adds the
# files its link asks for.
set(fuzz_engine_sources
    platform/keystore/key_store.cc platform/p2p/candidate.cc platform/p2p/connection.cc
    platform/p2p/port.cc platform/p2p/stun.cc platform/rtc_base/async_packet_socket.cc
    platform/foundation/notification_center.cc platform/rtc_base/async_tcp_socket.cc
    platform/rtc_base/async_udp_socket.cc platform/rtc_base/basic_packet_socket_factory.cc
    platform/rtc_base/helpers.cc platform/rtc_base/ip_address.cc platform/rtc_base/location.cc
    platform/rtc_base/logging.cc platform/rtc_base/network.cc platform/rtc_base/pathname.cc
    platform/rtc_base/physical_socket_server.cc platform/rtc_base/socket_address.cc
    platform/rtc_base/stream.cc platform/rtc_base/thread.cc platform/rtc_base/time_utils.cc
    platform/rtc_base/unix_filesystem.cc
    base/device_key.cc base/headercompressor.cc base/ip_address_range.cc base/jsonutil.cc
    base/md4.cc base/packet.cc base/packet_aggregation.cc base/packet_dscp.cc
    base/packet_feedback.cc base/packet_flow.cc base/packet_inner_ip.cc base/packet_marks.cc
    base/packet_pool.cc base/packet_sequence_info.cc base/packet_sequence_list.cc base/packet_srt.cc
    base/secret_encryption.cc base/string_utils.cc base/timefunc.cc
    net/base/dscprules.cc net/base/packetfragmenter.cc
    packetfiltering/packetfilteringcommon.cc packetfiltering/packetmangling.cc
    packetfiltering/traffic_rule_filter.cc packetfiltering/traffic_rule_maintenance.cc
    dnsparser/dnsparser.cc
    webrtc/crypto_stream_wrapper.cc webrtc/dtls_session_wrapper.cc
    webrtc/encrypted_session_wrapper.cc webrtc/openssl_psk_stream_adapter.cc
    webrtc/ssl_psk_stream_adapter.cc
    app/api/field_readers.cc settings/brevantosettings.cc packetfiltering/dnscache.cc settings/settings.cc
    base/version_util.cc networksharing/connection_packet.cc networksharing/share_data.cc
    networksharing/sharing_uuid.cc networksharing/mdns_discoverer.cc networksharing/peer_adapter_guid.cc
    networksharing/share_connection.cc networksharing/share_connection_client.cc
    net/networkdata.cc net/socketutil.cc socks/socks_proxy.cc
    sdklibrary/easywsclient.cc
    clientsdk/connection/event_parsing.cc clientsdk/WireFormat/daemon_json_coding.cc
    clientsdk/WireFormat/typed_reads.cc clientsdk/disconnect_reason.cc clientsdk/sharing/txt_record.cc)
file(GLOB fuzz_client_records CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} clientsdk/records/*.cc)
list(APPEND fuzz_engine_sources ${fuzz_client_records})
list(TRANSFORM fuzz_engine_sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
add_library(brevanto_fuzz_engine STATIC ${fuzz_engine_sources})
brevanto_unity_groups(brevanto_fuzz_engine)
target_include_directories(brevanto_fuzz_engine PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/platform)
target_link_libraries(brevanto_fuzz_engine PUBLIC brevanto_external Threads::Threads PkgConfig::LIBNL
                      PkgConfig::LIBSYSTEMD PkgConfig::AVAHI)

# fuzz/<name>_fuzzer.cc builds the program <name>_fuzzer; fuzz/corpus/<name>/ holds its seeds
# and fuzz/dict/<name>.dict its dictionary, where the format has keywords.
file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzzer.cc)
foreach(source ${fuzz_sources})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
  target_link_libraries(${name} PRIVATE brevanto_fuzz_engine)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endforeach()
