#!/usr/bin/env bash
# Installs the dependencies, builds a release build and starts the tunnel host.
# Arguments are passed to the host (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Compiler cache keys relative to the checkout (see scripts/test.sh).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREVANTO_TESTS=OFF -DBREVANTO_BENCH=OFF
cmake --build build/release --target brevanto_tunnel_host
exec build/release/brevanto_tunnel_host "$@"
