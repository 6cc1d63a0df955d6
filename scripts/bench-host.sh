#!/usr/bin/env bash
# Bonding benchmark in host mode (root, one command): the real tunnel host in a client
# namespace, signed in through the fake service and connected to the tunnel test peer over
# emulated links (brevanto_test_e2e_setup), measured with iperf3 through the tunnel: each link
# alone (only that adapter up), all links bonded, both directions, and the failover when link 1
# goes dark; then MPTCP over the same links (mptcpize, one subflow per link) as the reference.
# Everything it starts ends on any exit, Ctrl-C included; the namespaces go with the set-up.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/bench-host.sh [--cc cubic|bbr|reno] [--json FILE] [--build-dir DIR] [--links 2|3]
  --cc NAME     congestion control of the measured flows (default cubic; set per socket)
  --json FILE   where the figures go (default bench-host.json)
  --build-dir   folder with brevanto_test_e2e_setup and the programs it starts (default
                build/bench, else build/test)
  --links N     only the set of N links (default: both sets)
Link sets: 2 links (20 Mbit/s at 20 ms one way, 10 Mbit/s at 60 ms); 3 links (the same plus
15 Mbit/s at 30 ms with 1 % loss each way). Each flow runs 12 s; the first 2 s are omitted.
EOF
}

CC=cubic JSON_OUT=bench-host.json BUILD="" SETS="2 3"
while [ $# -gt 0 ]; do
  case "$1" in
    --cc) CC="${2:?}"; shift ;;
    --json) JSON_OUT="${2:?}"; shift ;;
    --build-dir) BUILD="${2:?}"; shift ;;
    --links) SETS="${2:?}"; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done

die() { echo "bench-host: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "run as root (namespaces, qdiscs)"
for tool in iperf3 jq mptcpize ip timeout python3; do command -v "$tool" >/dev/null || die "$tool missing (scripts/install-deps.sh)"; done
case "$CC" in cubic|bbr|reno) ;; *) die "--cc must be cubic, bbr or reno" ;; esac
grep -qw "$CC" /proc/sys/net/ipv4/tcp_available_congestion_control || modprobe "tcp_$CC" 2>/dev/null || true
if [ -z "$BUILD" ]; then
  for dir in build/bench build/test; do [ -x "$dir/brevanto_test_e2e_setup" ] && BUILD=$dir && break; done
fi
SETUP="$BUILD/brevanto_test_e2e_setup"
CLI="$BUILD/brevanto_cli"
for program in "$SETUP" "$CLI"; do [ -x "$program" ] || die "$program not built"; done

WORK=$(mktemp -d /tmp/bench-host.XXXXXX)
SETUP_PID=""
stop_setup() {
  if [ -n "$SETUP_PID" ] && kill -0 "$SETUP_PID" 2>/dev/null; then
    kill -TERM "$SETUP_PID" 2>/dev/null || true
    wait "$SETUP_PID" 2>/dev/null || true
  fi
  SETUP_PID=""
}
cleanup() {
  trap - EXIT INT TERM
  stop_setup
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

RESULTS="$WORK/results.jsonl"
: >"$RESULTS"
record() { echo "{\"links\": $1, \"name\": \"$2\", \"mbit\": $3}" >>"$RESULTS"; printf '  %-28s %7.2f Mbit/s\n' "$2" "$3"; }

field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$WORK/setup.json" "$1"; }

start_setup() {
  local args=()
  for shape in "$@"; do args+=(--link "$shape"); done
  "$SETUP" "${args[@]}" --hold-seconds 900 >"$WORK/setup.json" 2>"$WORK/setup.err" &
  SETUP_PID=$!
  for _ in $(seq 1 120); do
    grep -q '"ready"' "$WORK/setup.json" 2>/dev/null && break
    kill -0 "$SETUP_PID" 2>/dev/null || { cat "$WORK/setup.err" >&2; die "the set-up failed"; }
    sleep 0.5
  done
  grep -q '"ready"' "$WORK/setup.json" || die "the set-up did not get ready"
  CLIENT=$(field client) SERVER=$(field server) PORT=$(field api_port)
  FOLDER=$(field folder) TUNNEL_IP=$(field tunnel_server_ip)
}

cli() { ip netns exec "$CLIENT" "$CLI" -p "$PORT" "$@" 2>/dev/null </dev/null; }
# The password goes in on standard input only.
login() { ip netns exec "$CLIENT" "$CLI" -p "$PORT" login "$(field user)" <"$(field password_file)" >/dev/null 2>&1 || true; }
wait_state() {
  for _ in $(seq 1 "$2"); do
    cli state | grep -q "\"$1\"" && return 0
    sleep 1
  done
  die "the host did not reach $1 (logs: $FOLDER/logs)"
}

# One iperf3 flow into the server namespace; prints the received goodput in Mbit/s.
# $1 target address, $2 extra client flags ("-R"), $3 wrapper ("mptcpize run" or "").
flow() {
  local target=$1 extra=$2 wrap=$3
  ip netns exec "$SERVER" timeout 40 $wrap iperf3 -s -1 -B "$target" -p 5301 >/dev/null 2>&1 &
  local server=$!
  sleep 1
  ip netns exec "$CLIENT" timeout 40 $wrap iperf3 -c "$target" -p 5301 -t 12 -O 2 -C "$CC" $extra -J \
    >"$WORK/flow.json" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  jq -r '(.end.sum_received.bits_per_second // 0) / 1e6' "$WORK/flow.json" 2>/dev/null || echo 0
}

# Failover: a bonded flow down the tunnel, link 1 dark after 5 s; goodput of the last 5 s.
failover() {
  local control
  control=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["links"][0]["control"])' "$WORK/setup.json")
  ip netns exec "$SERVER" timeout 40 iperf3 -s -1 -B "$TUNNEL_IP" -p 5302 >/dev/null 2>&1 &
  local server=$!
  sleep 1
  ip netns exec "$CLIENT" timeout 40 iperf3 -c "$TUNNEL_IP" -p 5302 -t 14 -C "$CC" -R -J >"$WORK/failover.json" 2>/dev/null &
  local client=$!
  sleep 6
  python3 - "$control" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(2)
s.connect(sys.argv[1])
s.sendall(b"set both blackhole=1\n")
s.recv(200)
EOF
  wait "$client" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  jq -r '[.intervals[-5:][].sum.bits_per_second] | (add / length) / 1e6' "$WORK/failover.json" 2>/dev/null || echo 0
}

# MPTCP over the same links, without the tunnel: one subflow per link, each from its own
# address over its own link (source rules), to the server's address.
mptcp_pair() {
  local links=$1 i
  ip -n "$CLIENT" mptcp limits set subflow 8 add_addr_accepted 8
  ip -n "$SERVER" mptcp limits set subflow 8 add_addr_accepted 8
  for i in $(seq 1 "$links"); do
    ip -n "$CLIENT" rule add from "10.233.$i.2" table $((200 + i)) priority $((100 + i))
    ip -n "$CLIENT" route add default via "10.233.$i.1" dev "eth$i" table $((200 + i))
    [ "$i" -gt 1 ] && ip -n "$CLIENT" mptcp endpoint add "10.233.$i.2" dev "eth$i" subflow
  done
  record "$links" "mptcp up" "$(flow 10.233.0.1 "" "mptcpize run")"
  record "$links" "mptcp down" "$(flow 10.233.0.1 -R "mptcpize run")"
  ip -n "$CLIENT" mptcp endpoint flush
  for i in $(seq 1 "$links"); do
    ip -n "$CLIENT" rule del priority $((100 + i)) 2>/dev/null || true
    ip -n "$CLIENT" route flush table $((200 + i)) 2>/dev/null || true
  done
}

SHAPES=("20,20" "10,60" "15,30,1")
for links in $SETS; do
  [ "$links" = 2 ] || [ "$links" = 3 ] || die "--links must be 2 or 3"
  echo "bench-host: $links links"
  shapes=("${SHAPES[@]:0:$links}")
  start_setup "${shapes[@]}"
  login
  wait_state LOGGED_IN 60
  mptcp_pair "$links"

  # Each link alone: the other adapters are down while the host connects and measures.
  for i in $(seq 1 "$links"); do
    for j in $(seq 1 "$links"); do [ "$j" = "$i" ] || ip -n "$CLIENT" link set "eth$j" down; done
    sleep 2
    cli connect >/dev/null || true
    wait_state CONNECTED 90
    sleep 3
    record "$links" "tunnel link $i alone up" "$(flow "$TUNNEL_IP" "" "")"
    record "$links" "tunnel link $i alone down" "$(flow "$TUNNEL_IP" -R "")"
    cli disconnect >/dev/null || true
    wait_state LOGGED_IN 60
    for j in $(seq 1 "$links"); do
      [ "$j" = "$i" ] && continue
      ip -n "$CLIENT" link set "eth$j" up
      ip -n "$CLIENT" route replace default via "10.233.$j.1" dev "eth$j" metric $((100 * j))
    done
    # The test peer serves one session: a fresh set-up for the next.
    stop_setup
    start_setup "${shapes[@]}"
    login
    wait_state LOGGED_IN 60
  done

  cli connect >/dev/null || true
  wait_state CONNECTED 90
  sleep 3
  record "$links" "tunnel bonded up" "$(flow "$TUNNEL_IP" "" "")"
  record "$links" "tunnel bonded down" "$(flow "$TUNNEL_IP" -R "")"
  record "$links" "tunnel failover down" "$(failover)"
  cli daemon exit >/dev/null || true
  stop_setup
done

{
  echo "{\"machine\": \"$(uname -srm), $(nproc) cores\", \"date\": \"$(date -u +%Y-%m-%dT%H:%MZ)\", \"cc\": \"$CC\", \"build\": \"$BUILD\", \"results\": ["
  paste -sd, "$RESULTS"
  echo "]}"
} | jq . >"$JSON_OUT"
echo "bench-host: figures in $JSON_OUT"
