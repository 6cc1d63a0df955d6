#!/usr/bin/env bash
# Records, and later compares, what of the machine a test run can have changed: the product's
# own folders under /var and /run and the name-server files of /etc, which the product writes
# when it runs for real, and the names the tests' namespace harness gives what it makes in
# /run/netns, /etc/netns and /tmp. A test run must leave them as it found them.
#
#   scripts/machine-guard.sh snapshot FILE   write the state to FILE
#   scripts/machine-guard.sh compare FILE    exit 1, naming the differences, when the state
#                                            is no longer what FILE holds
#
# Other programs may run beside the tests, this project's test runs among them, and make and
# remove namespaces of their own meanwhile. So names of other shapes are never looked at, and
# of the harness's names ("brvt<pid>n<seq>-...", see tests/support/netns_harness.h) only those
# that are new count, and only once the process named in them has ended: the tests have all
# ended by the time of the comparison, and a name whose process still runs belongs to a run
# that is still going.
set -euo pipefail

places=(/var/lib/brevanto /var/lib/brevanto-group /var/log/brevanto /run/brevanto)
harness_places=(/run/netns /etc/netns /tmp)

# Every file of the product's folders and the name-server files, with size and modification
# time; a place that does not exist is simply not listed.
product_state() {
  for place in "${places[@]}"; do
    if [ -e "$place" ]; then find "$place" -printf '%p %y %s %T@\n' 2>/dev/null; fi
  done
  find /etc -maxdepth 1 -name 'resolv.conf*' -printf '%p %y %s %T@\n' 2>/dev/null
  return 0
}

# The harness's names in its places, one path a line.
harness_names() {
  for place in "${harness_places[@]}"; do
    if [ -d "$place" ]; then
      find "$place" -mindepth 1 -maxdepth 1 -regextype posix-extended -regex '.*/brvt[0-9]+n[0-9]+-[^/]*' \
        -printf '%p\n' 2>/dev/null
    fi
  done
  return 0
}

# The names of `harness_names` whose process has ended.
ended_owners() {
  local path pid
  while read -r path; do
    pid=${path##*/brvt}
    pid=${pid%%n*}
    if ! kill -0 "$pid" 2>/dev/null && [ ! -d "/proc/$pid" ]; then echo "$path"; fi
  done
}

case "${1:-}" in
  snapshot)
    product_state | sort >"$2"
    harness_names | sort >"$2.names"
    ;;
  compare)
    failed=0
    if ! diff "$2" <(product_state | sort) >"$2.diff"; then
      echo "the tests changed the product's folders or the name-server files (< before, > after):" >&2
      cat "$2.diff" >&2
      failed=1
    fi
    left=$(comm -13 "$2.names" <(harness_names | sort) | ended_owners)
    if [ -n "$left" ]; then
      echo "the tests left these behind (their harness names them; the process that made them has ended):" >&2
      echo "$left" >&2
      failed=1
    fi
    exit $failed
    ;;
  *)
    echo "usage: $0 snapshot|compare FILE" >&2
    exit 2
    ;;
esac
