#!/usr/bin/env bash
# Installs the dependencies, builds a release build, installs the command-line client and
# starts the tunnel host.
# Arguments are passed to the host (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Compiler cache keys relative to the checkout (see scripts/test.sh).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREVANTO_TESTS=OFF -DBREVANTO_BENCH=OFF \
  -DBREVANTO_DEV_COMMANDS=OFF
cmake --build build/release --target brevanto_tunnel_host brevanto_cli
# The command-line client goes on the PATH (/usr/local/bin unless CMAKE_INSTALL_PREFIX says else).
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
$sudo cmake --install build/release --component cli
exec build/release/brevanto_tunnel_host "$@"
