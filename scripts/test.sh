#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The compiler cache keys on paths relative to the checkout, so a clone in another folder
# reuses what this one built (the build's compiler launcher sets the same, and the build
# maps the folder out of debug info).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
started=$SECONDS
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBREVANTO_SANITIZE=ON -DBREVANTO_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
cmake --build build/test
built=$SECONDS
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Tests mostly wait on sockets, child processes and timers, so twice as many run as there
# are cores; smoke tests start first and run next to the unit tests.
(cd build/test && ctest --output-on-failure -j"$((2 * $(nproc)))")
tested=$SECONDS
# The fuzz targets: their committed inputs once, then a short run each (scripts/fuzz.sh; it
# skips itself with a message where clang or libFuzzer is missing).
scripts/fuzz.sh --ci
echo "build $((built - started)) s, tests $((tested - built)) s, fuzzing $((SECONDS - tested)) s"
