#!/usr/bin/env bash
# Records, and later compares, the state of the machine's own places that the product writes
# when it runs for real: its folders under /var and /run, the name-server files and the
# network-namespace folders under /etc, and the names the tests' own helpers use in /tmp and
# /run/netns. A test run must leave them as it found them.
#
#   scripts/machine-guard.sh snapshot FILE   write the state to FILE
#   scripts/machine-guard.sh compare FILE    exit 1, naming the differences, when the state
#                                            is no longer what FILE holds
set -euo pipefail

places=(/var/lib/brevanto /var/lib/brevanto-group /var/log/brevanto /run/brevanto)

state() {
  set +e  # a place that does not exist is simply not listed
  # Every file of the product's folders with its size and modification time.
  for place in "${places[@]}"; do
    if [ -e "$place" ]; then find "$place" -printf '%p %y %s %T@\n'; fi
  done
  # The name-server files of /etc, and anything the product would leave beside them; of the
  # namespaces' own /etc folders, which the harness makes and removes, only the names.
  find /etc -maxdepth 1 -name 'resolv.conf*' -printf '%p %y %s %T@\n'
  if [ -d /etc/netns ]; then find /etc/netns -mindepth 1 -printf '%p\n'; fi
  # Names of the product and of the namespace harness ("brvt") in /tmp and /run/netns: a
  # test's folders go in its own temporary folder, and the harness removes what it made.
  find /tmp /run/netns -mindepth 1 -maxdepth 1 \( -name 'brevanto*' -o -name 'brvt*' \) \
    ! -name 'brevanto-tests.*' -printf '%p\n'
  return 0
} 2>/dev/null

case "${1:-}" in
  snapshot) state | sort >"$2" ;;
  compare)
    if ! diff <(cat "$2") <(state | sort) >"$2.diff"; then
      echo "the tests changed the machine (< before, > after):" >&2
      cat "$2.diff" >&2
      exit 1
    fi
    ;;
  *)
    echo "usage: $0 snapshot|compare FILE" >&2
    exit 2
    ;;
esac
