#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs them.
#
#   scripts/fuzz.sh [TARGET] [SECONDS]   fuzz one target (or every one, TARGET "all") for
#                                        SECONDS each (default 60), as many at once as there
#                                        are cores (at most FUZZ_JOBS)
#   scripts/fuzz.sh --replay             run every target once over its committed corpus
#   scripts/fuzz.sh --list               name the targets
#
# TARGET is the name without "_fuzzer" (dns, tunnel_packet, ...). Inputs that crash, leak or
# trip a sanitizer land in fuzz/crashes/<target>/; new coverage grows build/fuzz/corpus/<target>/
# (fuzz/corpus/<target>/ is only read). Without clang or libFuzzer the script says so and
# exits 0.
#
# FUZZ_ENGINE=1 selects the targets of fuzz/engine/ instead (settings migration and loader,
# in-band messages, reordering buffer, the local API's command dispatch, the tunnel WebSocket's
# frame splitter): they link the whole engine, so their build (build/fuzz-engine) takes several
# times as long. The test build replays every target's committed inputs (fuzz_replay_tests).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=fuzz
target=${1:-all}
seconds=${2:-60}
case "$target" in
  --replay) mode=replay ;;
  --list) mode=list ;;
esac

build=build/fuzz
engine_option=OFF
if [ "${FUZZ_ENGINE:-0}" = 1 ]; then
  build=build/fuzz-engine
  engine_option=ON
fi
cxx=${FUZZ_CXX:-clang++}
cc=${FUZZ_CC:-clang}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx not found; skipping the fuzz targets (install clang)"
  exit 0
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/probe.cc"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe/probe.cc" -o "$probe/probe" >/dev/null 2>&1; then
  echo "fuzz: $cxx cannot link -fsanitize=fuzzer; skipping the fuzz targets (install libclang-rt-dev)"
  exit 0
fi

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" -DBREVANTO_FUZZ=ON -DBREVANTO_FUZZ_ENGINE=$engine_option -DBREVANTO_TESTS=OFF -DBREVANTO_BENCH=OFF \
    -DBREVANTO_DEV_COMMANDS=OFF >/dev/null
fi
started=$SECONDS
cmake --build "$build" ${FUZZ_BUILD_JOBS:+-j"$FUZZ_BUILD_JOBS"}
echo "fuzz: targets built in $((SECONDS - started)) s"

targets=()
for program in "$build"/*_fuzzer; do
  name=$(basename "$program")
  targets+=("${name%_fuzzer}")
done
if [ "$mode" = list ]; then
  printf '%s\n' "${targets[@]}"
  exit 0
fi
if [ "$mode" = fuzz ] && [ "$target" != all ]; then
  if [ ! -x "$build/${target}_fuzzer" ]; then
    echo "fuzz: no target \"$target\" (try --list)" >&2
    exit 2
  fi
  targets=("$target")
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
logs=$build/logs
mkdir -p "$logs"

# Every committed input once: a crash fixed once stays fixed.
replay() {
  local failed=0 t
  for t in "${targets[@]}"; do
    if ! "$build/${t}_fuzzer" -runs=0 -timeout=10 "fuzz/corpus/$t" >"$logs/$t.replay.log" 2>&1; then
      echo "fuzz: $t fails on its corpus:"
      tail -n 30 "$logs/$t.replay.log"
      failed=1
    else
      echo "fuzz: $t replays $(find "fuzz/corpus/$t" -type f | wc -l) inputs"
    fi
  done
  return $failed
}

# One bounded run; the log's last lines give the executions and the coverage.
run_one() {
  local t=$1
  local dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
  mkdir -p "$build/corpus/$t" "fuzz/crashes/$t"
  if "$build/${t}_fuzzer" "$build/corpus/$t" "fuzz/corpus/$t" "${dict[@]}" -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="fuzz/crashes/$t/" \
      >"$logs/$t.log" 2>&1; then
    local runs cov
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$t.log")
    cov=$(grep -o 'cov: [0-9]*' "$logs/$t.log" | tail -n 1)
    echo "fuzz: $t ok, $runs executions, $cov"
  else
    echo "fuzz: $t FAILED; input kept in fuzz/crashes/$t/:"
    grep -E 'ERROR|SUMMARY|runtime error|#[0-9]+ 0x' "$logs/$t.log" | head -n 20
    return 1
  fi
}

fuzz_all() {
  local jobs=${FUZZ_JOBS:-$(nproc)} failed=0 t
  local pids=()
  for t in "${targets[@]}"; do
    run_one "$t" &
    pids+=($!)
    if [ ${#pids[@]} -ge "$jobs" ]; then
      wait "${pids[0]}" || failed=1
      pids=("${pids[@]:1}")
    fi
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  return $failed
}

status=0
case "$mode" in
  replay) replay || status=1 ;;
  fuzz) fuzz_all || status=1 ;;
esac
exit $status
