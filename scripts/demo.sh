#!/usr/bin/env bash
# Shows channel bonding on this machine without the real service: network namespaces joined by
# emulated links, the tunnel test peer and the fake service on the far side, the tunnel host on
# the near side. Signs in, connects, runs a 10-second iperf3 flow through the tunnel and prints
# each second's goodput per adapter and in total, then the total against the sum of the links.
# Everything is removed on exit, Ctrl-C or error. Run as root:  sudo scripts/demo.sh
set -euo pipefail

LINKS=${LINKS:-3}          # emulated adapters, 1 to 4
RATE=${RATE:-20}           # Mbit/s of each link
DELAY=${DELAY:-10}         # one-way delay of each link, ms
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build/demo}

die() { echo "demo: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "run as root (it builds network namespaces): sudo $0"
for program in cmake ninja iperf3 python3 ip; do
  command -v "$program" >/dev/null || die "$program is missing (scripts/install-deps.sh)"
done

echo "demo: building in $BUILD (first time: several minutes)"
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREVANTO_BENCH=OFF >/dev/null
fi
cmake --build "$BUILD" --target brevanto_test_e2e_setup -j "$(nproc)" >/dev/null

WORK=$(mktemp -d /tmp/brevanto-demo.XXXXXX)
SETUP_PID=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$SETUP_PID" ] && kill -0 "$SETUP_PID" 2>/dev/null; then
    kill -TERM "$SETUP_PID" 2>/dev/null || true
    wait "$SETUP_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
  echo "demo: everything removed"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "demo: $LINKS links of $RATE Mbit/s, $DELAY ms each way; starting peer, fake service and host"
"$BUILD/brevanto_test_e2e_setup" --links "$LINKS" --rate "$RATE" --delay "$DELAY" --hold-seconds 300 \
  >"$WORK/setup.json" 2>"$WORK/setup.err" &
SETUP_PID=$!
for _ in $(seq 1 120); do
  grep -q '"ready"' "$WORK/setup.json" 2>/dev/null && break
  kill -0 "$SETUP_PID" 2>/dev/null || { cat "$WORK/setup.err" >&2; die "the set-up failed"; }
  sleep 0.5
done
grep -q '"ready"' "$WORK/setup.json" || die "the set-up did not get ready"

field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$WORK/setup.json" "$1"; }
CLIENT=$(field client)
SERVER=$(field server)
PORT=$(field api_port)
ACCOUNT=$(field user)
PASSWORD_FILE=$(field password_file)
TUNNEL_IP=$(field tunnel_server_ip)

cli() { ip netns exec "$CLIENT" "$BUILD/brevanto_cli" -p "$PORT" "$@" 2>/dev/null; }
wait_state() {
  for _ in $(seq 1 "$2"); do
    cli state </dev/null | grep -q "\"$1\"" && return 0
    sleep 1
  done
  die "the host did not reach $1 (logs: $(field host_log_dir))"
}

echo "demo: signing in as $ACCOUNT"
cli login "$ACCOUNT" <"$PASSWORD_FILE" >/dev/null || true
wait_state LOGGED_IN 60
echo "demo: connecting"
cli connect </dev/null >/dev/null || true
wait_state CONNECTED 90
sleep 3

echo "demo: 10 s of iperf3 through the tunnel"
ip netns exec "$SERVER" iperf3 -s -1 -B "$TUNNEL_IP" -p 5201 >"$WORK/iperf-server.log" 2>&1 &
sleep 1
cli stats 12 </dev/null >"$WORK/stats.out" &
STATS_PID=$!
ip netns exec "$CLIENT" iperf3 -c "$TUNNEL_IP" -p 5201 -t 10 -J >"$WORK/iperf.json" 2>/dev/null ||
  die "iperf3 failed: $(head -c 400 "$WORK/iperf.json")"
wait "$STATS_PID" 2>/dev/null || true

python3 - "$WORK/stats.out" "$WORK/iperf.json" "$LINKS" "$RATE" <<'EOF'
import json, sys
stats_path, iperf_path, links, rate = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
reports, chunk = [], []
for line in open(stats_path):
    if line.rstrip() == "[":
        chunk = [line]
    elif chunk:
        chunk.append(line)
        if line.rstrip() == "]":
            try:
                event = json.loads("".join(chunk))
                if event[0] == "connection_stats":
                    reports.append(event[1])
            except (ValueError, IndexError):
                pass
            chunk = []
print("second  " + "  ".join("%-10s" % c.get("adapterID", "?") for c in (reports[0]["connections"] if reports else [])))
for second, report in enumerate(reports, 1):
    cells = ["%6.1f Mb/s" % ((c.get("sendBps", 0) + c.get("receiveBps", 0)) / 1e6) for c in report.get("connections", [])]
    print("%6d  %s" % (second, "  ".join(cells)))
result = json.load(open(iperf_path))
total = result["end"]["sum_received"]["bits_per_second"] / 1e6
print("total goodput %.1f Mbit/s against %d links x %.0f Mbit/s = %.0f Mbit/s (%.0f %%)"
      % (total, links, rate, links * rate, 100.0 * total / (links * rate)))
EOF

cli daemon exit </dev/null >/dev/null || true
