#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian packages only.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libssl-dev libjsoncpp-dev libwebsockets-dev libcurl4-openssl-dev libsqlite3-dev zlib1g-dev
  libcjson-dev libnl-3-dev libnl-route-3-dev libsystemd-dev libminizip-dev
  libgtest-dev libgmock-dev libbenchmark-dev libmicrohttpd-dev
  # The speed test runner's iperf3 client library.
  libiperf-dev
  clang libclang-rt-dev
  iproute2
  # The bonding benchmark (scripts/bench-bonding.sh) and its references. Debian ships
  # mptcpize apart from mptcpd; wireguard-go and wireguard-tools are the single-path reference.
  iperf3 jq ethtool mptcpd mptcpize wireguard-go wireguard-tools
  # The end-to-end test and scripts/demo.sh: the resolver behind the tunnel (dnsmasq-base has
  # no system service, so the machine's own resolver is left alone).
  dnsmasq-base
  # The client tests' private session bus (the notification permission of the analytics record).
  dbus-daemon
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
