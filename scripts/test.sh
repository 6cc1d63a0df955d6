#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite (the fuzz targets' committed inputs
# among it: fuzz_replay_tests; the fuzzing itself is scripts/fuzz.sh).
# Every step runs even when an earlier one failed; the exit status is non-zero when any did.
#
# The tests must leave the machine as they found it: they run with a temporary folder of their
# own, which they must leave empty, and the machine's own folders of the product (and
# its resolv.conf) must not change (scripts/machine-guard.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1

# Each failing test of a CTest log with its failure lines (or its last lines when it has none).
summarize_failures() {
  awk '/^[0-9]+\/[0-9]+ Testing: /{name=$3; lines=""; after=0; n=0; next}
       /: Failure$|^\[  FAILED  \]|ERROR: [A-Za-z]*Sanitizer|runtime error:/{after=6}
       after>0{lines=lines "  " $0 "\n"; after--}
       {last[n++ % 12]=$0}
       /^Test Failed|^Test Fail Reason:/{
         if (lines == "") for (i = (n > 12 ? n - 12 : 0); i < n; i++) lines=lines "  " last[i % 12] "\n"
         printf "%s:\n%s", name, lines}' "$1" | head -n 150
}
# The compiler cache keys on paths relative to the checkout, so a clone in another folder
# reuses what this one built (the build's compiler launcher sets the same, and the build
# maps the folder out of debug info).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
started=$SECONDS
failed=()
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBREVANTO_SANITIZE=ON -DBREVANTO_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" && cmake --build build/test || failed+=(build)
built=$SECONDS
if [ ${#failed[@]} -eq 0 ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  scripts/machine-guard.sh snapshot build/test/machine-before.txt
  test_tmp=$(mktemp -d /tmp/brevanto-tests.XXXXXX)
  # Some tests run programs as other users, which need to write there too.
  chmod 1777 "$test_tmp"
  summary=build/test/failure-summary.txt
  : >"$summary"
  # Tests mostly wait on sockets, child processes and timers, so twice as many run as there
  # are cores; smoke tests start first and run next to the unit tests.
  if ! (cd build/test && TMPDIR="$test_tmp" ctest --output-on-failure -j"$((2 * $(nproc)))"); then
    # The failing tests' failure lines go at the end of the run, where a shortened log still
    # shows them. A test that failed under the full run's load runs once more, two at a
    # time; one that passes then does not fail the run, but is named at the end as a fault
    # to mend: a test must pass under load.
    summarize_failures build/test/Testing/Temporary/LastTest.log >"$summary.first"
    # What failing tests left behind goes with them; the second run starts clean.
    if [ -n "$(ls -A "$test_tmp")" ]; then
      { echo "left in the temporary folder by the full run:"; ls -lAR "$test_tmp" | head -n 40; } >>"$summary.first"
      find "$test_tmp" -mindepth 1 -delete
    fi
    if (cd build/test && TMPDIR="$test_tmp" ctest --rerun-failed --output-on-failure -j2); then
      { echo "FLAKY, a fault to mend: failed under the full run's load, passed when run again:"
        cat "$summary.first"; } >>"$summary"
    else
      failed+=(tests)
      { echo "failed twice:"; summarize_failures build/test/Testing/Temporary/LastTest.log
        echo "the full run's failures:"; cat "$summary.first"; } >>"$summary"
      # Only the failing tests ran again, and a test killed at its time-out cannot clean up:
      # what is left goes with their failure, which is the one to report.
      if [ -n "$(ls -A "$test_tmp")" ]; then
        { echo "left in the temporary folder by the tests that failed twice:"; ls -lAR "$test_tmp" | head -n 40; } >>"$summary"
        find "$test_tmp" -mindepth 1 -delete
      fi
    fi
    rm -f "$summary.first"
  fi
  if [ -n "$(ls -A "$test_tmp")" ]; then
    {
      echo "tests left these in their temporary folder (removed now):"
      ls -lAR "$test_tmp" | head -n 60
    } | tee -a "$summary" >&2
    failed+=("temporary folder")
  fi
  rm -rf "$test_tmp"
  scripts/machine-guard.sh compare build/test/machine-before.txt || failed+=("machine folders")
fi
echo "build $((built - started)) s, tests $((SECONDS - built)) s"
if [ -s build/test/failure-summary.txt ]; then
  echo "what failed, in short:" >&2
  cat build/test/failure-summary.txt >&2
fi
if [ ${#failed[@]} -ne 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
