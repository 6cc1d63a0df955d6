# Every dependency comes from Debian packages (see scripts/install-deps.sh).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(LWS REQUIRED IMPORTED_TARGET libwebsockets)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
# rtnetlink: the platform's watch on links, addresses and routes.
pkg_check_modules(LIBNL REQUIRED IMPORTED_TARGET libnl-3.0 libnl-route-3.0)
# sd-bus: the tunnel's DNS servers through systemd-resolved.
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# mDNS browsing and publishing for network sharing (the Avahi daemon over D-Bus).
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
# The tunnel host's log archives.
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
# The desktop application's session-bus clients (notifications, single instance) and its
# default-browser hand-off.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)

# What every engine folder may use.
add_library(brevanto_external INTERFACE)
target_link_libraries(brevanto_external INTERFACE
  OpenSSL::SSL OpenSSL::Crypto CURL::libcurl SQLite::SQLite3 ZLIB::ZLIB PkgConfig::JSONCPP PkgConfig::LWS)

if(BREVANTO_TESTS)
  find_package(GTest REQUIRED)
endif()
if(BREVANTO_TESTS OR BREVANTO_BENCH)
  # The fake service of the tests and the URL fetcher's benchmark (HTTP server and its TLS
  # library).
  pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
  pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
endif()
if(BREVANTO_BENCH)
  find_package(benchmark REQUIRED)
endif()

# libiperf (libiperf-dev ships no pkg-config file): the speed test runner's iperf3 client.
find_path(IPERF_INCLUDE_DIR iperf_api.h REQUIRED)
find_library(IPERF_LIBRARY iperf REQUIRED)
add_library(Iperf::Iperf UNKNOWN IMPORTED)
set_target_properties(Iperf::Iperf PROPERTIES IMPORTED_LOCATION ${IPERF_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${IPERF_INCLUDE_DIR})
