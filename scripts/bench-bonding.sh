#!/usr/bin/env bash
# Bonding benchmark over emulated links (root, one command). A client and a server namespace
# are joined by emulated links and measured with iperf3: raw TCP per link, the tunnel over each
# link alone and bonded over all, MPTCP over the same links (mptcpize, one subflow per link) and
# the failover of both when link 1 goes dark. By default the tunnel is the real tunnel host,
# signed in through the fake service (brevanto_test_e2e_setup); --peer-client measures the test
# client against the test peer instead. Everything it starts ends on any exit, Ctrl-C included;
# the namespaces go with the program that holds them, and the run checks that none is left.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/bench-bonding.sh [--peer-client | --throughput [--no-tun-offloads] [--cores LIST]] [--quick | --three-links]
                                [--alone LINK] [--trace DIR] [--check] [--cc cubic|bbr|reno] [--tunnel-cca NAME]
                                [--json FILE] [--build-dir DIR]
Modes:
  (default)     host mode: brevanto_test_e2e_setup builds the namespaces and links and runs the
                tunnel test peer, the fake service and a resolver in the server namespace and
                the tunnel host (brevanto_tunnel_host) in the client namespace. Per link set:
                raw TCP per link and MPTCP (host not connected); the tunnel over each link
                alone (the other adapters down while the host connects and measures; a fresh
                set-up per session); the tunnel bonded over all links, with a 1 Mbit/s
                probe's one-way delay through it, idle and beside an upward bulk flow; the
                failover of the tunnel and of MPTCP in both directions. The host runs with its default
                settings (transport mode "auto": TCP first, parallel sockets), except that its
                first settings name the fake directory as gateway and hold a cached location.
  --peer-client the tunnel test client (brevanto_test_client) against the test peer
                (brevanto_test_peer) over brevanto_test_bondnet's links, without host, fake
                service or sign-in: also the emulator's round trip and a 1 Mbit/s probe's
                one-way delay through the tunnel, idle and beside a flow; the failover on 2
                links only
  --throughput  one plain veth link: the test client's tunnel and wireguard-go, TCP and UDP
                (1372-byte datagrams) goodput and packets per second, each end and each iperf3
                pinned to a core of its own; the tunnel in UDP transport and in the default
                mode "auto" (TCP first, parallel sockets), both TUN devices with offloads
                unless --no-tun-offloads
Options:
  --quick       2 links only
  --three-links the 3-link set only
  --alone LINK  host mode: of each link set, raw TCP on link LINK and the tunnel over it alone,
                nothing else (no MPTCP, bonded tunnel, probe or failover)
  --trace DIR   host mode: keep in DIR, per link set, the host's and the peer's logs, both
                iperf3 reports of the tunnel flows, and during each tunnel flow "ss -tinm" of
                both namespaces (every TCP socket: the tunnel's own and the flow's) with a time
                stamp; of the links alone and of the bonded and failover flows
  --check       exit 1 when a measured goal is missed
  --no-tun-offloads  --throughput: the test programs' TUN devices without offloads
  --cores LIST  --throughput: the four cores (comma-separated, default 0,1,2,3) of the client
                end, the server end, the iperf3 server and the iperf3 client
  --cc NAME     congestion control of the measured flows (default cubic, Debian's default;
                set per socket, so the machine's own default stays as it is)
  --tunnel-cca NAME  host mode: the setting tcp_cca (auto, system, bbr, cubic, ...) for the
                tunnel's own TCP sockets, in the host's first settings and in the test peer
                (default: not set, both on "auto"); "system" leaves them on the namespaces'
                default, which the run records
  --json FILE   where the figures go (default bench-bonding.json), with the machine, date,
                kernel, load average and congestion control
  --build-dir   folder with the programs (default build/bench, else build/test); host mode:
                brevanto_test_e2e_setup and what it starts (brevanto_tunnel_host,
                brevanto_cli, brevanto_test_peer, brevanto_fake_service,
                brevanto_test_linkemu, brevanto_test_probe); the others: brevanto_test_bondnet,
                brevanto_test_linkemu, brevanto_test_probe, brevanto_test_peer,
                brevanto_test_client
Link sets: 2 links (20 Mbit/s at 20 ms one way, 10 Mbit/s at 60 ms); 3 links (the same plus
15 Mbit/s at 30 ms with 1 % loss each way). Each flow runs 12 s; the first 2 s are omitted
(failover flows: none omitted, link 1 dark from 5.3 s).
EOF
}

MODE=host QUICK=0 THREE_ONLY=0 ALONE=0 TRACE_DIR="" CHECK=0 CC=cubic TUNNEL_CCA="" JSON_OUT=bench-bonding.json BUILD="" TUN_OFFLOADS=on
CORES_ARG=0,1,2,3
while [ $# -gt 0 ]; do
  case "$1" in
    --peer-client) MODE=peer_client ;;
    --throughput) MODE=throughput ;;
    --quick) QUICK=1 ;;
    --three-links) THREE_ONLY=1 ;;
    --alone) ALONE="${2:?}"; shift ;;
    --trace) TRACE_DIR="${2:?}"; shift ;;
    --no-tun-offloads) TUN_OFFLOADS=off ;;
    --check) CHECK=1 ;;
    --cc) CC="${2:?}"; shift ;;
    --tunnel-cca) TUNNEL_CCA="${2:?}"; shift ;;
    --json) JSON_OUT="${2:?}"; shift ;;
    --build-dir) BUILD="${2:?}"; shift ;;
    --cores) CORES_ARG="${2:?}"; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done

die() { echo "bench-bonding: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "run as root (namespaces, qdiscs)"
for tool in iperf3 jq mptcpize tc ip timeout; do command -v "$tool" >/dev/null || die "$tool missing (scripts/install-deps.sh)"; done
case "$CC" in cubic|bbr|reno) ;; *) die "--cc must be cubic, bbr or reno" ;; esac
[ "$QUICK" -eq 0 ] || [ "$THREE_ONLY" -eq 0 ] || die "--quick and --three-links exclude each other"
case "$TUNNEL_CCA" in
  ""|auto|system|bbr|bbr1|bbr2|bbr3|cubic|htcp|hybla|illinois|reno|vegas|westwood) ;;
  *) die "--tunnel-cca takes a tcp_cca name (auto, system, bbr, cubic, ...)" ;;
esac
[ -z "$TUNNEL_CCA" ] || [ "$MODE" = host ] || die "--tunnel-cca is for host mode"
[[ "$ALONE" =~ ^[0-9]+$ ]] || die "--alone takes a link number"
[ "$ALONE" -eq 0 ] || [ "$MODE" = host ] || die "--alone is for host mode"
[ -z "$TRACE_DIR" ] || [ "$MODE" = host ] || die "--trace goes with host mode"
if [ -n "$TRACE_DIR" ]; then
  mkdir -p "$TRACE_DIR" || die "--trace: cannot make $TRACE_DIR"
  TRACE_DIR=$(cd "$TRACE_DIR" && pwd)
fi
IFS=, read -r -a CORES <<<"$CORES_ARG"
[ "${#CORES[@]}" -eq 4 ] || die "--cores takes four cores, comma-separated"
for core in "${CORES[@]}"; do
  [[ "$core" =~ ^[0-9]+$ ]] && [ "$core" -lt "$(nproc --all)" ] || die "--cores: no core $core here"
done
[ "$(printf '%s\n' "${CORES[@]}" | sort -u | wc -l)" -eq 4 ] || die "--cores takes four different cores"
grep -qw "$CC" /proc/sys/net/ipv4/tcp_available_congestion_control || modprobe "tcp_$CC" 2>/dev/null || true
if [ "$MODE" = host ]; then
  PROGRAMS=(brevanto_test_e2e_setup brevanto_tunnel_host brevanto_cli brevanto_test_peer brevanto_fake_service brevanto_test_linkemu
    brevanto_test_probe)
else
  PROGRAMS=(brevanto_test_bondnet brevanto_test_linkemu brevanto_test_probe brevanto_test_peer brevanto_test_client)
fi
if [ -z "$BUILD" ]; then
  for dir in build/bench build/test; do [ -x "$dir/${PROGRAMS[0]}" ] && BUILD=$dir && break; done
fi
for program in "${PROGRAMS[@]}"; do [ -x "$BUILD/$program" ] || die "$BUILD/$program not built"; done
SETUP="$BUILD/brevanto_test_e2e_setup"
CLI="$BUILD/brevanto_cli"
BONDNET="$BUILD/brevanto_test_bondnet"
LINKEMU="$BUILD/brevanto_test_linkemu"
PROBE="$BUILD/brevanto_test_probe"
PEER="$BUILD/brevanto_test_peer"
TUNNEL_CLIENT="$BUILD/brevanto_test_client"

WORK=$(mktemp -d /tmp/bench-bonding.XXXXXX)
LIMIT=$((QUICK ? 480 : 1200))
STARTED=$(date +%s)
NET_PID="" CLIENT="" SERVER=""

# wireguard-go's control sockets live in the machine's /var/run/wireguard, so the names
# carry this run's pid and cleanup removes them.
WG_CLIENT="brvwgc$$" WG_SERVER="brvwgs$$"
WG_DIR_MADE=0
[ -d /var/run/wireguard ] || WG_DIR_MADE=1

# What the run must leave as it found it in the machine's own namespace.
machine_state() {
  ip route show table all; ip -6 route show table all; ip rule; ip -6 rule
  printf '%s\n' /etc/resolv.conf*
  cksum /etc/resolv.conf 2>/dev/null || true
}
machine_state >"$WORK/machine.before"

cleanup() {
  local pid
  trap - EXIT INT TERM HUP
  # Only this shell's own background jobs: a pid that was already reaped may belong to
  # another process by now.
  for pid in $(jobs -p); do kill -TERM "$pid" 2>/dev/null || true; done
  [ -z "$NET_PID" ] || stop_net quiet
  for pid in $(jobs -p); do wait "$pid" 2>/dev/null || true; done
  rm -f "/var/run/wireguard/$WG_CLIENT.sock" "/var/run/wireguard/$WG_SERVER.sock"
  [ "$WG_DIR_MADE" -eq 0 ] || rmdir /var/run/wireguard 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

budget() { [ $(( $(date +%s) - STARTED )) -lt "$LIMIT" ] || die "over the time budget of $LIMIT s"; }

# The holder of the namespaces (brevanto_test_bondnet or brevanto_test_e2e_setup) prints one
# JSON line once they are ready; $WORK/net.json gets it in one form for both: client, server
# and per link gateway_ip, client_ip and control.
wait_ready() { # WHAT
  local i
  CLIENT="" SERVER=""
  for i in $(seq 1 300); do
    grep -q '^{' "$WORK/holder.out" 2>/dev/null && break
    kill -0 "$NET_PID" 2>/dev/null || { NET_PID=""; die "$1 failed: $(tail -n 30 "$WORK/holder.err")"; }
    sleep 0.2
  done
  grep -q '^{' "$WORK/holder.out" || die "$1 timed out"
  CLIENT=$(jq -r .client "$WORK/holder.out")
  SERVER=$(jq -r .server "$WORK/holder.out")
  LINKS=$(jq '.links | length' "$WORK/holder.out")
  # Every flow starts as a first one: no slow-start threshold kept from the flow before it
  # (a down flow would otherwise start where the last one to that address ended).
  local ns
  for ns in "$CLIENT" "$SERVER"; do ip netns exec "$ns" sysctl -qw net.ipv4.tcp_no_metrics_save=1; done
}

# start_net RATE:DELAY[:LOSS] ... | --direct: brevanto_test_bondnet's namespaces.
start_net() {
  local args=() shape
  for shape in "$@"; do
    if [ "$shape" = --direct ]; then args+=(--direct); else args+=(--link "$shape"); fi
  done
  "$BONDNET" "${args[@]}" --max-seconds "$LIMIT" >"$WORK/holder.out" 2>"$WORK/holder.err" &
  NET_PID=$!
  wait_ready "network set-up"
  cp "$WORK/holder.out" "$WORK/net.json"
}

# start_host_net RATE:DELAY[:LOSS] ...: the end-to-end set-up with the host started, not
# signed in.
start_host_net() {
  local args=() shape i
  for shape in "$@"; do args+=(--link "${shape//:/,}"); done
  [ -z "$TUNNEL_CCA" ] || args+=(--tcp-cca "$TUNNEL_CCA")
  "$SETUP" "${args[@]}" --hold-seconds 900 >"$WORK/holder.out" 2>"$WORK/holder.err" &
  NET_PID=$!
  wait_ready "end-to-end set-up"
  API_PORT=$(jq -r .api_port "$WORK/holder.out")
  HOST_LOGS=$(jq -r .host_log_dir "$WORK/holder.out")
  PEER_LOG="$(jq -r .folder "$WORK/holder.out")/peer/peer_0"
  NETNS_CCA=$(ip netns exec "$CLIENT" sysctl -n net.ipv4.tcp_congestion_control)/$(ip netns exec "$SERVER" sysctl -n net.ipv4.tcp_congestion_control)
  local addresses=()
  for i in $(seq 1 "$LINKS"); do
    addresses+=("$(ip -n "$CLIENT" -4 -o addr show dev "eth$i" | awk '{ split($4, a, "/"); print a[1]; exit }')")
  done
  jq --args '{client, server, links: [.links | to_entries[] | {gateway_ip: .value.gateway, control: .value.control,
      client_ip: $ARGS.positional[.key]}]}' "${addresses[@]}" <"$WORK/holder.out" >"$WORK/net.json"
}

# Ends the holder (it removes what it made) and checks that nothing of it is left; dies on a
# leftover, or only says so when called as "stop_net quiet" on the way out.
stop_net() {
  [ -n "$NET_PID" ] || return 0
  kill -INT "$NET_PID" 2>/dev/null || true
  timeout 30 tail --pid="$NET_PID" -f /dev/null || kill -KILL "$NET_PID" 2>/dev/null || true
  wait "$NET_PID" 2>/dev/null || true
  NET_PID=""
  # Every name the holder made carries the prefix of its client namespace ("<prefix>client").
  local prefix=${CLIENT%client} left
  [ "$prefix" != "$CLIENT" ] && [ -n "$prefix" ] || return 0
  left=$( { ip netns list | awk -v p="$prefix" 'index($1, p) == 1 { print $1 }'
            ls -d "/etc/netns/$prefix"* "/tmp/$prefix"* 2>/dev/null || true; } | tr '\n' ' ')
  [ -z "$left" ] || [ "${1:-}" = quiet ] || die "left behind by the set-up: $left"
  [ -z "$left" ] || echo "bench-bonding: left behind by the set-up: $left" >&2
}

link_field() { jq -r ".links[$(($1 - 1))].$2" "$WORK/net.json"; }
link_send() { "$LINKEMU" --control "$(link_field "$1" control)" --send "$2" >/dev/null; }

# wait_listening NS tcp|udp PORT: until a socket of NS listens on PORT (5 s at most; a loaded
# machine can take longer than a fixed pause to start a server).
wait_listening() {
  local i flag=-ltn
  [ "$2" = udp ] && flag=-lun
  for i in $(seq 1 50); do
    ip netns exec "$1" ss -H "$flag" "sport = :$3" 2>/dev/null | grep -q . && return 0
    sleep 0.1
  done
}

# iperf DIR TARGET PORT SECONDS OMIT [mptcp]: one TCP flow, client to server ("up") or back
# ("down"); leaves the receiver's JSON in $WORK/recv.json, its goodput (Mbit/s) in IPERF_MBIT
# and per second in IPERF_SECONDS. A flow that ends in an error is said so and kept in
# FAILED_FLOWS: its 0 is no measurement. Runs in this shell, so that cleanup knows every
# process it starts.
CC_SEEN=() FAILED_FLOWS=()
iperf() {
  local dir=$1 target=$2 port=$3 seconds=$4 omit=$5 wrap=()
  [ "${6:-}" = mptcp ] && wrap=(mptcpize run)
  budget
  # Started straight from here (ip execs timeout), so that cleanup's signal reaches them.
  ip netns exec "$SERVER" timeout $((seconds + 20)) "${PIN_SERVER[@]}" "${wrap[@]}" iperf3 -s -1 -p "$port" -J \
    >"$WORK/server.json" 2>/dev/null &
  local server=$!
  wait_listening "$SERVER" tcp "$port"
  local reverse=()
  [ "$dir" = down ] && reverse=(-R)
  ip netns exec "$CLIENT" timeout $((seconds + 20)) "${PIN_CLIENT[@]}" "${wrap[@]}" iperf3 -c "$target" -p "$port" \
    -t "$seconds" -O "$omit" -i 1 -J -C "$CC" "${reverse[@]}" "${IPERF_EXTRA[@]}" >"$WORK/client.json" 2>/dev/null &
  local client=$!
  wait "$client" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  if [ "$dir" = up ]; then cp "$WORK/server.json" "$WORK/recv.json"; else cp "$WORK/client.json" "$WORK/recv.json"; fi
  IPERF_MBIT=$(jq '(.end.sum_received.bits_per_second // 0) / 1e6 | . * 100 | round / 100' "$WORK/client.json" 2>/dev/null || echo 0)
  CC_SEEN+=("$(jq -r '.end.sender_tcp_congestion // empty' "$WORK/client.json" 2>/dev/null || true)")
  IPERF_SECONDS=$(per_second)
  local error
  error=$(jq -rs 'if length == 0 then "no report" else .[0].error // empty end' "$WORK/client.json" 2>/dev/null ||
    echo "unreadable report")
  if [ -n "$error" ]; then
    echo "  WARNING: iperf3 $dir to $target:$port failed: $error"
    FAILED_FLOWS+=("$(jq -nc --arg d "$dir" --arg t "$target:$port" --arg e "$error" --argjson p "$IPERF_SECONDS" \
      '{direction: $d, target: $t, error: $e, per_second_mbit: $p}')")
  fi
}

# Per-second receiver goodput (Mbit/s) of the last iperf run's measured seconds (the omitted
# ones left out), as a JSON array. The receiving server's report can end in a stub of a
# fraction of a second, which is no second of its own.
per_second() {
  jq -c '[.intervals[] | select(.sum.seconds >= 0.5 and (.sum.omitted | not)) | .sum.bits_per_second / 1e6
          | . * 100 | round / 100]' \
    "$WORK/recv.json" 2>/dev/null || echo '[]'
}

sum() { awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'; }
share() { awk -v g="$1" -v s="$2" 'BEGIN { printf "%.1f", (s > 0 ? 100 * g / s : 0) }'; }
ge() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }

PIN_SERVER=() PIN_CLIENT=() IPERF_EXTRA=() PIN_PEER=() PIN_TUNNEL=()
RESULTS="$WORK/results.jsonl"
: >"$RESULTS"
MISSES=()
record() { echo "$1" >>"$RESULTS"; }
goal() { # NAME OK(0/1) TEXT
  if [ "$2" -eq 1 ]; then echo "  goal met:    $3"; else echo "  goal MISSED: $3"; MISSES+=("$1"); fi
}

# raw_rows SET SHAPE...: raw TCP per link; leaves RAW_UP, RAW_DOWN and their sums.
raw_rows() {
  local name=$1; shift
  local shapes=("$@") i u d us ds rate share_up share_down
  RAW_UP=() RAW_DOWN=() RAW_SUM_UP=0 RAW_SUM_DOWN=0 MPTCP_SHARE_UP="" MPTCP_SHARE_DOWN=""
  for i in $(seq 1 "${#shapes[@]}"); do
    # --alone: only that link's figures; the others' stay 0 and are not shown.
    if [ "$ALONE" -gt 0 ] && [ "$i" -ne "$ALONE" ]; then RAW_UP+=(0) RAW_DOWN+=(0); continue; fi
    rate=$(cut -d: -f1 <<<"${shapes[$((i - 1))]}")
    iperf up "$(link_field "$i" gateway_ip)" $((5200 + i)) 12 2
    u=$IPERF_MBIT us=$IPERF_SECONDS
    iperf down "$(link_field "$i" gateway_ip)" $((5210 + i)) 12 2
    d=$IPERF_MBIT ds=$IPERF_SECONDS
    RAW_UP+=("$u") RAW_DOWN+=("$d")
    RAW_SUM_UP=$(sum "$RAW_SUM_UP" "$u") RAW_SUM_DOWN=$(sum "$RAW_SUM_DOWN" "$d")
    share_up=$(share "$u" "$rate") share_down=$(share "$d" "$rate")
    echo "  raw TCP link $i: up $u Mbit/s ($share_up % of rate), down $d Mbit/s ($share_down %)"
    record "$(jq -nc --arg s "$name" --argjson l "$i" --argjson u "$u" --argjson d "$d" --argjson r "$rate" \
      --argjson us "$us" --argjson ds "$ds" \
      '{set: $s, kind: "raw_tcp", link: $l, rate_mbit: $r, up_mbit: $u, down_mbit: $d, up_per_second_mbit: $us,
        down_per_second_mbit: $ds}')"
    # Loss on a link holds TCP below the rate by design; the rate goal is for loss-free links.
    if [ "$(cut -d: -f3 <<<"${shapes[$((i - 1))]}:0")" = 0 ]; then
      goal "${name}_raw_link$i" "$(awk -v a="$share_up" -v b="$share_down" 'BEGIN { print (a >= 85 && a <= 97 && b >= 85 && b <= 97) }')" \
        "raw TCP on link $i at 85-97 % of the rate"
    fi
  done
}

# The raw TCP sum of the links that stay lit when link 1 goes dark, per direction.
remaining() { # up|down
  local total=0 i
  for i in $(seq 2 "$LINKS"); do
    if [ "$1" = up ]; then total=$(sum "$total" "${RAW_UP[$((i - 1))]}"); else total=$(sum "$total" "${RAW_DOWN[$((i - 1))]}"); fi
  done
  echo "$total"
}

# failover KIND SET DIR TARGET PORT [mptcp]: link 1 goes dark 5.3 s into a 12-s flow and is
# lit again after it; the receiver's goodput per second, the lowest second after the cut,
# the mean of the last 5 s and the seconds to 90 % of what the other links carry alone.
failover() {
  local kind=$1 name=$2 dir=$3 target=$4 port=$5 over=${6:-}
  budget
  ( sleep 5.3; link_send 1 "set both blackhole=1" ) &
  local cut=$!
  iperf "$dir" "$target" "$port" 12 0 ${over:+"$over"}
  wait "$cut" 2>/dev/null || true
  link_send 1 "set both blackhole=0"
  local seconds rest recover floor last5
  seconds=$(per_second)
  rest=$(remaining "$dir")
  recover=$(jq -n --argjson p "$seconds" --argjson l "$rest" \
    '[range(5; $p | length) | select($p[.] >= 0.9 * $l)] | if length > 0 then .[0] - 5 + 1 else null end')
  floor=$(jq -n --argjson p "$seconds" '[$p[5:][]] | min // 0')
  last5=$(jq -n --argjson p "$seconds" '[$p[-5:][]] | if length > 0 then add / length | . * 100 | round / 100 else 0 end')
  echo "  $kind failover $dir: per second $seconds; lowest after the cut $floor Mbit/s; last 5 s $last5 Mbit/s;" \
    "seconds to 90 % of the other links ($rest Mbit/s raw): $recover"
  record "$(jq -nc --arg s "$name" --arg k "${kind}_failover" --arg d "$dir" --argjson p "$seconds" --argjson r "$recover" \
    --argjson f "$floor" --argjson l "$last5" --argjson rest "$rest" \
    '{set: $s, kind: $k, direction: $d, per_second_mbit: $p, seconds_to_90pct: $r, lowest_mbit: $f, last_5s_mbit: $l,
      remaining_raw_mbit: $rest}')"
  if [ "$kind" = tunnel ]; then
    goal "${name}_tunnel_failover_floor_$dir" "$(awk -v f="$floor" -v r="$rest" 'BEGIN { print (f >= 0.1 * r) }')" \
      "tunnel failover $dir: no second below 10 % of the other links ($rest Mbit/s raw)"
    goal "${name}_tunnel_failover_recovery_$dir" "$(jq -n --argjson r "$recover" 'if $r != null and $r <= 2 then 1 else 0 end')" \
      "tunnel failover $dir: 90 % of the other links within 2 s"
  fi
}

# MPTCP over every link (one subflow each, a source rule per link) to the server's address,
# both directions, and its failover (on 2 links only unless FAILOVER_ALL=1).
mptcp_rows() {
  local name=$1 i ns mu md mus mds
  for ns in "$CLIENT" "$SERVER"; do
    ip netns exec "$ns" sysctl -qw net.mptcp.enabled=1
    ip -n "$ns" mptcp limits set subflows 8 add_addr_accepted 8
  done
  for i in $(seq 2 "$LINKS"); do
    ip -n "$CLIENT" mptcp endpoint add "$(link_field "$i" client_ip)" dev "eth$i" subflow
    # A subflow's source address picks its link.
    ip -n "$CLIENT" rule add from "$(link_field "$i" client_ip)" table $((100 + i)) pref 100
    ip -n "$CLIENT" route add default via "$(link_field "$i" gateway_ip)" dev "eth$i" table $((100 + i))
  done
  iperf up "$SERVER_IP" 5300 12 2 mptcp
  mu=$IPERF_MBIT mus=$IPERF_SECONDS
  iperf down "$SERVER_IP" 5301 12 2 mptcp
  md=$IPERF_MBIT mds=$IPERF_SECONDS
  local su sd
  su=$(share "$mu" "$RAW_SUM_UP") sd=$(share "$md" "$RAW_SUM_DOWN")
  MPTCP_SHARE_UP=$su MPTCP_SHARE_DOWN=$sd
  echo "  MPTCP: up $mu Mbit/s ($su % of raw sum $RAW_SUM_UP), down $md Mbit/s ($sd % of $RAW_SUM_DOWN)"
  record "$(jq -nc --arg s "$name" --argjson u "$mu" --argjson d "$md" --argjson su "$su" --argjson sd "$sd" \
    --argjson us "$mus" --argjson ds "$mds" \
    '{set: $s, kind: "mptcp", up_mbit: $u, down_mbit: $d, up_share_pct: $su, down_share_pct: $sd,
      up_per_second_mbit: $us, down_per_second_mbit: $ds}')"
  if [ "$LINKS" -eq 2 ] || [ "$FAILOVER_ALL" -eq 1 ]; then
    failover mptcp "$name" up "$SERVER_IP" 5312 mptcp
    failover mptcp "$name" down "$SERVER_IP" 5314 mptcp
  fi
}

# tunnel_alone_row SET LINK UP DOWN UP_SECONDS DOWN_SECONDS: one link's tunnel figures,
# added to the tunnel sums.
tunnel_alone_row() {
  TUN_SUM_UP=$(sum "$TUN_SUM_UP" "$3") TUN_SUM_DOWN=$(sum "$TUN_SUM_DOWN" "$4")
  local au ad
  au=$(share "$3" "${RAW_UP[$(($2 - 1))]}") ad=$(share "$4" "${RAW_DOWN[$(($2 - 1))]}")
  echo "  tunnel over link $2 alone: up $3 Mbit/s ($au % of raw TCP), down $4 Mbit/s ($ad %)"
  goal "${1}_tunnel_alone_link$2" "$(awk -v a="$au" -v b="$ad" 'BEGIN { print (a >= 90 && b >= 90) }')" \
    "tunnel over link $2 alone >= 90 % of raw TCP on it, both directions"
  record "$(jq -nc --arg s "$1" --argjson l "$2" --argjson u "$3" --argjson d "$4" --argjson us "$5" --argjson ds "$6" \
    '{set: $s, kind: "tunnel_alone", link: $l, up_mbit: $u, down_mbit: $d, up_per_second_mbit: $us,
      down_per_second_mbit: $ds}')"
}

# tunnel_bonded_row SET UP DOWN UP_SECONDS DOWN_SECONDS EXTRA_JSON: the bonded figures against
# the tunnel sums.
tunnel_bonded_row() {
  local bsu bsd rsu rsd
  bsu=$(share "$2" "$TUN_SUM_UP") bsd=$(share "$3" "$TUN_SUM_DOWN")
  rsu=$(share "$2" "$RAW_SUM_UP") rsd=$(share "$3" "$RAW_SUM_DOWN")
  echo "  bonded tunnel: up $2 Mbit/s ($bsu % of the tunnel sum $TUN_SUM_UP, $rsu % of the raw sum), down $3 Mbit/s" \
    "($bsd % of $TUN_SUM_DOWN, $rsd %)"
  record "$(jq -nc --arg s "$1" --argjson u "$2" --argjson d "$3" --argjson su "$bsu" --argjson sd "$bsd" --argjson us "$4" \
    --argjson ds "$5" --argjson x "$6" --argjson ru "$rsu" --argjson rd "$rsd" '{set: $s, kind: "tunnel_bonded", up_mbit: $u,
      down_mbit: $d, up_share_pct: $su, down_share_pct: $sd, up_raw_share_pct: $ru, down_raw_share_pct: $rd,
      up_per_second_mbit: $us, down_per_second_mbit: $ds} + $x')"
  goal "${1}_tunnel_share" "$(awk -v a="$bsu" -v b="$bsd" 'BEGIN { print (a >= 95 && b >= 95) }')" \
    "bonded tunnel >= 95 % of the tunnel sum, both directions"
  goal "${1}_tunnel_raw_share" "$(awk -v a="$rsu" -v b="$rsd" 'BEGIN { print (a >= 90 && b >= 90) }')" \
    "bonded tunnel >= 90 % of the raw link sum, both directions"
  # MPTCP is measured first in host mode; the other mode measures it after the tunnel.
  if [ -n "${MPTCP_SHARE_UP:-}" ]; then
    goal "${1}_tunnel_vs_mptcp" "$(awk -v a="$rsu" -v b="$rsd" -v c="$MPTCP_SHARE_UP" -v d="$MPTCP_SHARE_DOWN" \
      'BEGIN { print (a >= c - 5 && b >= d - 5) }')" "bonded tunnel no more than 5 points below MPTCP, both directions"
  fi
}

# probe_delay FROM_NS TO_NS TARGET: one-way delay of a 1 Mbit/s probe of 1200-byte datagrams,
# 3 s; leaves {"p50":..,"p95":..,"p99":..} in PROBE_DELAY.
probe_delay() {
  budget
  ip netns exec "$2" timeout 20 "$PROBE" udp-recv --listen "$3:40600" --seconds 10 >"$WORK/probe.json" &
  local receiver=$!
  wait_listening "$2" udp 40600
  ip netns exec "$1" timeout 20 "$PROBE" udp-send --to "$3:40600" --kbit 1000 --size 1200 --seconds 3 >/dev/null
  wait "$receiver" || true
  PROBE_DELAY=$(grep '^{' "$WORK/probe.json" | jq -c '.delay_ms | {p50, p95, p99}')
}

# probe_idle TARGET: the probe's one-way delay through the tunnel with nothing else flowing
# (PROBE_IDLE).
probe_idle() {
  probe_delay "$CLIENT" "$SERVER" "$1"
  PROBE_IDLE=$PROBE_DELAY
}

# probe_beside SET TARGET PORT SHAPE...: the probe's one-way delay beside an upward bulk flow
# through the tunnel (PROBE_BESIDE), the bulk flow's goodput beside it, and the row's extra
# fields (PROBE_ROW) with the added delay: the probe's delay less the fastest link's.
probe_beside() {
  local name=$1 target=$2 port=$3 prober shape delays=()
  shift 3
  for shape in "$@"; do delays+=("$(cut -d: -f2 <<<"$shape")"); done
  rm -f "$WORK/beside.json"
  ( sleep 3; probe_delay "$CLIENT" "$SERVER" "$target"; echo "$PROBE_DELAY" >"$WORK/beside.json" ) &
  prober=$!
  iperf up "$target" "$port" 12 0
  wait "$prober" 2>/dev/null || true
  PROBE_BESIDE=$(cat "$WORK/beside.json" 2>/dev/null || echo null)
  [ -n "$PROBE_BESIDE" ] || PROBE_BESIDE=null
  PROBE_FASTEST=$(printf '%s\n' "${delays[@]}" | sort -n | head -1)
  PROBE_DIFF=$(( $(printf '%s\n' "${delays[@]}" | sort -n | tail -1) - PROBE_FASTEST ))
  local added_idle added_beside
  added_idle=$(jq -nc --argjson p "$PROBE_IDLE" --argjson f "$PROBE_FASTEST" \
    'if $p == null then null else {p50: ($p.p50 - $f), p99: ($p.p99 - $f)} | map_values(. * 10 | round / 10) end')
  added_beside=$(jq -nc --argjson p "$PROBE_BESIDE" --argjson f "$PROBE_FASTEST" \
    'if $p == null then null else {p50: ($p.p50 - $f), p99: ($p.p99 - $f)} | map_values(. * 10 | round / 10) end')
  echo "  probe through the tunnel, one-way ms (link delay $PROBE_FASTEST ms at the fastest): idle $PROBE_IDLE," \
    "beside the bulk flow ($IPERF_MBIT Mbit/s) $PROBE_BESIDE; added delay p99 idle $(jq -n --argjson a "$added_idle" '$a.p99')," \
    "beside the flow $(jq -n --argjson a "$added_beside" '$a.p99') ms"
  PROBE_ROW=$(jq -nc --argjson i "$PROBE_IDLE" --argjson b "$PROBE_BESIDE" --argjson f "$PROBE_FASTEST" \
    --argjson ai "$added_idle" --argjson ab "$added_beside" --argjson bulk "$IPERF_MBIT" \
    '{probe_idle_ms: $i, probe_beside_ms: $b, fastest_link_delay_ms: $f, probe_added_idle_ms: $ai,
      probe_added_beside_ms: $ab, bulk_beside_probe_mbit: $bulk}')
}

# probe_goal SET: the added delay's p99 beside the flow against the links' delay difference.
probe_goal() {
  goal "${1}_tunnel_delay" "$(jq -n --argjson b "$PROBE_BESIDE" --argjson f "$PROBE_FASTEST" --argjson d "$PROBE_DIFF" \
    'if $b == null then 0 elif ($b.p99 - $f) <= ($d + 10) then 1 else 0 end')" \
    "added one-way delay p99 beside the flow <= link delay difference ($PROBE_DIFF ms) + 10 ms"
}

# start_tunnel: the test peer in the server namespace and the test client in the client
# namespace, joined over every link that is not dark; waits (30 s at most) until the peer
# holds as many usable connections as links are lit ($1). The token is made here into a
# 0600 file of the run's 0700 folder.
TUNNEL_PIDS=()
# Extra arguments of the peer and the test client (the throughput runs set them).
PEER_EXTRA=() CLIENT_EXTRA=()
start_tunnel() {
  local want=$1 i usable=0
  budget
  [ -f "$WORK/token" ] || (umask 077; head -c 24 /dev/urandom | base64 >"$WORK/token")
  mkdir -p "$WORK/tunnel"
  rm -f "$WORK/admin.sock"
  ip netns exec "$SERVER" "${PIN_PEER[@]}" "$PEER" --udp "$SERVER_IP:4500" --token-file "$WORK/token" --tun brevanto0 \
    --log-dir "$WORK/tunnel" --admin "$WORK/admin.sock" --mtu "$SERVER_IP" --max-seconds "$LIMIT" \
    "${PEER_EXTRA[@]}" >"$WORK/peer.out" 2>&1 &
  TUNNEL_PIDS=($!)
  sleep 0.5
  ip netns exec "$CLIENT" "${PIN_TUNNEL[@]}" "$TUNNEL_CLIENT" --server "$SERVER_IP:4500" --token-file "$WORK/token" --tun brevanto0 \
    --log-dir "$WORK/tunnel" --max-seconds "$LIMIT" "${CLIENT_EXTRA[@]}" >"$WORK/client.out" 2>&1 &
  TUNNEL_PIDS+=($!)
  for i in $(seq 1 150); do
    usable=$("$PEER" --admin "$WORK/admin.sock" --send list 2>/dev/null | jq '[.connections[] | select(.usable)] | length' 2>/dev/null || echo 0)
    [ "${usable:-0}" -ge "$want" ] && break
    sleep 0.2
  done
  if [ "${usable:-0}" -lt "$want" ]; then
    # The programs' last lines tell why; the run's folder goes with the exit.
    tail -n 15 "$WORK/tunnel/peer_0" "$WORK/tunnel/client_0" >&2 2>/dev/null || true
    for i in $(seq 1 "$LINKS"); do
      echo "link $i: $("$LINKEMU" --control "$(link_field "$i" control)" --send show 2>&1)" \
        "$("$LINKEMU" --control "$(link_field "$i" control)" --send stats 2>&1)" >&2
    done
    ip -n "$SERVER" neigh >&2 || true
    ip -n "$CLIENT" neigh >&2 || true
    die "tunnel: $usable of $want connections usable after 30 s"
  fi
  # The connections' first seconds measure the path; flows start after them.
  sleep 2
}

stop_tunnel() {
  local pid
  for pid in "${TUNNEL_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${TUNNEL_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  TUNNEL_PIDS=()
}

# The host's local API through the command-line client in the client namespace.
cli() { timeout 20 ip netns exec "$CLIENT" "$CLI" -p "$API_PORT" "$@" </dev/null 2>/dev/null; }

host_report() {
  local file
  for file in "$HOST_LOGS"/*; do
    [ -f "$file" ] || continue
    echo "--- $file" >&2
    tail -n 15 "$file" >&2
  done
}

wait_state() { # STATE SECONDS
  local i
  for i in $(seq 1 "$2"); do
    cli -s state | grep -q "\"$1\"" && return 0
    sleep 1
  done
  host_report
  die "the host did not reach $1 within $2 s"
}

# The adapters with a connected tunnel connection in the host's statistics, as "eth1,eth2".
connected_adapters() {
  cli -s stats 1 | grep '^\["connection_stats"' | tail -n 1 |
    jq -r '[.[1].connections[] | select(.connected and .adapterID != "brevanto") | .adapterID] | unique | join(",")' 2>/dev/null || true
}

# wait_adapters LIST: until the host's connected adapters are LIST (30 s at most); leaves
# what it saw last in ADAPTERS.
wait_adapters() {
  local i
  for i in $(seq 1 20); do
    ADAPTERS=$(connected_adapters)
    [ "$ADAPTERS" = "$1" ] && return 0
    sleep 0.5
  done
  echo "  WARNING: the host's connected adapters are \"$ADAPTERS\", not \"$1\"; the figures that follow are over those" >&2
}

# Signs the host in and connects it; waits for the adapters in LIST.
connect_host() {
  # The password goes in on standard input only, from the set-up's 0600 file.
  timeout 20 ip netns exec "$CLIENT" "$CLI" -p "$API_PORT" login "$(jq -r .user "$WORK/holder.out")" \
    <"$(jq -r .password_file "$WORK/holder.out")" >/dev/null 2>&1 || true
  wait_state LOGGED_IN 60
  cli connect >/dev/null || true
  wait_state CONNECTED 90
  wait_adapters "$1"
  # The connections' first seconds measure the path; flows start after them.
  sleep 2
}

all_adapters() { seq 1 "$1" | sed 's/^/eth/' | paste -sd,; }

# cca_moves SET WHAT: how often tcp_cca "auto" moved a tunnel socket to another algorithm in
# this set-up's host and peer (their log lines), printed and recorded.
cca_moves() {
  local host peer
  local line='tcp_cca auto: socket on port [0-9]* moves to [a-z0-9]*'
  local count='{ n[$NF]++ } END { for (k in n) printf "%s%s:%d", (c++ ? "," : ""), k, n[k] }'
  # The host writes each line into two of its log files; a move's line carries its time, so
  # the same line twice is one move.
  host_moves() { { cat "$HOST_LOGS"/* 2>/dev/null || true; } | { grep 'tcp_cca auto: socket on port' || true; } | sort -u; }
  host=$(host_moves | { grep -o "$line" || true; } | awk "$count")
  peer=$({ grep -o "$line" "$PEER_LOG" 2>/dev/null || true; } | awk "$count")
  echo "  tcp_cca auto moves ($2): host ${host:-none}, peer ${peer:-none}"
  # What each move saw: the share retransmitted, the smoothed and the least round trip.
  { host_moves | sed 's/^/host: /'; sed 's/^/peer: /' "$PEER_LOG" 2>/dev/null; } |
    { grep -o '^[a-z]*: .*tcp_cca auto: socket on port .* min [0-9]* ms' || true; } |
    sed -E 's/^([a-z]*: ).*tcp_cca auto: /    \1/'
  record "$(jq -nc --arg s "$1" --arg w "$2" --arg h "$host" --arg p "$peer" \
    '{set: $s, kind: "tcp_cca_moves", what: $w, host: $h, peer: $p}')"
}

# trace_flow DIR DIRECTION: until trace_end, "ss -tinm" of both namespaces into
# DIR/ss-DIRECTION.txt, each sample headed by its time: ten a second for the flow's first 3 s
# (its start-up), then one a second (60 samples at most).
TRACE_PID=""
trace_flow() {
  [ -n "$TRACE_DIR" ] || return 0
  local out="$1/ss-$2.txt"
  (
    for i in $(seq 1 60); do
      echo "=== $(date +%s.%N) client"
      ip netns exec "$CLIENT" ss -tinm 2>/dev/null || true
      echo "=== $(date +%s.%N) server"
      ip netns exec "$SERVER" ss -tinm 2>/dev/null || true
      if [ "$i" -le 30 ]; then sleep 0.1; else sleep 1; fi
    done
  ) >"$out" &
  TRACE_PID=$!
}

# trace_end DIR DIRECTION: ends the sampler and keeps both iperf3 reports of the flow.
trace_end() {
  [ -n "$TRACE_DIR" ] || return 0
  [ -z "$TRACE_PID" ] || { kill -TERM "$TRACE_PID" 2>/dev/null || true; wait "$TRACE_PID" 2>/dev/null || true; }
  TRACE_PID=""
  cp "$WORK/client.json" "$1/iperf-$2-client.json" 2>/dev/null || true
  cp "$WORK/server.json" "$1/iperf-$2-server.json" 2>/dev/null || true
}

# trace_logs DIR: the host's and the peer's logs of this set-up, before it goes.
trace_logs() {
  [ -n "$TRACE_DIR" ] || return 0
  mkdir -p "$1/host"
  cp -r "$HOST_LOGS"/. "$1/host/" 2>/dev/null || true
  cp "$PEER_LOG" "$1/peer.log" 2>/dev/null || true
}

run_host_set() {
  local name=$1; shift
  local shapes=("$@") i j tu td bu bd tus tds bus bds trace=""
  echo "== $name, host mode: ${shapes[*]} (rate Mbit/s : one-way ms : loss %), cc $CC, tunnel tcp_cca ${TUNNEL_CCA:-auto (not set)}"
  [ "$ALONE" -le "${#shapes[@]}" ] || die "--alone $ALONE: the set $name has ${#shapes[@]} links"
  start_host_net "${shapes[@]}"
  raw_rows "$name" "${shapes[@]}"
  [ "$ALONE" -gt 0 ] || mptcp_rows "$name"
  stop_net

  # The tunnel over each link alone: the other adapters are down while the host connects and
  # measures. Every session gets a fresh set-up, so no state of one run carries into the next.
  TUN_SUM_UP=0 TUN_SUM_DOWN=0
  for i in $(seq 1 "${#shapes[@]}"); do
    [ "$ALONE" -eq 0 ] || [ "$i" -eq "$ALONE" ] || continue
    if [ -n "$TRACE_DIR" ]; then trace="$TRACE_DIR/$name-link$i" && mkdir -p "$trace"; fi
    start_host_net "${shapes[@]}"
    for j in $(seq 1 "${#shapes[@]}"); do [ "$j" -eq "$i" ] || ip -n "$CLIENT" link set "eth$j" down; done
    connect_host "eth$i"
    trace_flow "$trace" up
    iperf up "$TUNNEL_IP" $((5400 + i)) 12 2
    trace_end "$trace" up
    tu=$IPERF_MBIT tus=$IPERF_SECONDS
    trace_flow "$trace" down
    iperf down "$TUNNEL_IP" $((5410 + i)) 12 2
    trace_end "$trace" down
    td=$IPERF_MBIT tds=$IPERF_SECONDS
    cca_moves "$name" "link $i alone"
    trace_logs "$trace"
    stop_net
    tunnel_alone_row "$name" "$i" "$tu" "$td" "$tus" "$tds"
  done
  [ "$ALONE" -eq 0 ] || return 0

  start_host_net "${shapes[@]}"
  local all
  all=$(all_adapters "${#shapes[@]}")
  connect_host "$all"
  if [ -n "$TRACE_DIR" ]; then trace="$TRACE_DIR/$name-bonded" && mkdir -p "$trace"; fi
  probe_idle "$TUNNEL_IP"
  trace_flow "$trace" up
  iperf up "$TUNNEL_IP" 5420 12 2
  trace_end "$trace" up
  bu=$IPERF_MBIT bus=$IPERF_SECONDS
  trace_flow "$trace" down
  iperf down "$TUNNEL_IP" 5421 12 2
  trace_end "$trace" down
  bd=$IPERF_MBIT bds=$IPERF_SECONDS
  probe_beside "$name" "$TUNNEL_IP" 5422 "${shapes[@]}"
  tunnel_bonded_row "$name" "$bu" "$bd" "$bus" "$bds" "$(jq -nc --arg a "$ADAPTERS" --argjson p "$PROBE_ROW" \
    '{adapters: ($a | split(","))} + $p')"
  probe_goal "$name"
  trace_flow "$trace" failover-up
  failover tunnel "$name" up "$TUNNEL_IP" 5432
  trace_end "$trace" failover-up
  # Link 1 is lit again: its connection rejoins before the other direction's cut.
  wait_adapters "$all"
  trace_flow "$trace" failover-down
  failover tunnel "$name" down "$TUNNEL_IP" 5434
  trace_end "$trace" failover-down
  cca_moves "$name" "bonded, probe and failover"
  trace_logs "$trace"
  stop_net
}

run_set() {
  local name=$1; shift
  local shapes=("$@") delays=() i j shape
  for shape in "${shapes[@]}"; do delays+=("$(cut -d: -f2 <<<"$shape")"); done
  echo "== $name, test client and peer: ${shapes[*]} (rate Mbit/s : one-way ms : loss %), cc $CC"
  start_net "${shapes[@]}"

  # The emulator alone: round trip of link 1 from the probe's one-way delays.
  local up down rtt
  probe_delay "$CLIENT" "$SERVER" "$(link_field 1 gateway_ip)"
  up=$PROBE_DELAY
  probe_delay "$SERVER" "$CLIENT" "$(link_field 1 client_ip)"
  down=$PROBE_DELAY
  rtt=$(jq -n --argjson u "$up" --argjson d "$down" '($u.p50 + $d.p50) * 100 | round / 100')
  echo "  link 1 round trip (probe p50 up + down): $rtt ms, configured $((2 * delays[0])) ms"
  record "$(jq -nc --arg s "$name" --argjson r "$rtt" --argjson c "$((2 * delays[0]))" --argjson u "$up" --argjson d "$down" \
    '{set: $s, kind: "emulator_rtt", rtt_ms: $r, configured_ms: $c, probe_up_ms: $u, probe_down_ms: $d}')"
  goal "${name}_rtt" "$(awk -v r="$rtt" -v c="$((2 * delays[0]))" 'BEGIN { d = r - c; print (d >= -2 && d <= 2) }')" \
    "round trip within 2 ms of twice the one-way delay"

  raw_rows "$name" "${shapes[@]}"

  # The tunnel over each link alone (the others dark), then bonded over all of them.
  TUN_SUM_UP=0 TUN_SUM_DOWN=0
  for i in $(seq 1 "${#shapes[@]}"); do
    for j in $(seq 1 "${#shapes[@]}"); do [ "$j" -eq "$i" ] || link_send "$j" "set both blackhole=1"; done
    start_tunnel 1
    local tu td tus tds
    iperf up 10.202.0.1 $((5400 + i)) 12 2
    tu=$IPERF_MBIT tus=$IPERF_SECONDS
    iperf down 10.202.0.1 $((5410 + i)) 12 2
    td=$IPERF_MBIT tds=$IPERF_SECONDS
    stop_tunnel
    for j in $(seq 1 "${#shapes[@]}"); do link_send "$j" "set both blackhole=0"; done
    tunnel_alone_row "$name" "$i" "$tu" "$td" "$tus" "$tds"
  done
  start_tunnel "${#shapes[@]}"
  local bu bd bus bds
  probe_idle 10.202.0.1
  iperf up 10.202.0.1 5420 12 2
  bu=$IPERF_MBIT bus=$IPERF_SECONDS
  iperf down 10.202.0.1 5421 12 2
  bd=$IPERF_MBIT bds=$IPERF_SECONDS
  probe_beside "$name" 10.202.0.1 5422 "${shapes[@]}"
  tunnel_bonded_row "$name" "$bu" "$bd" "$bus" "$bds" "$PROBE_ROW"
  probe_goal "$name"
  if [ "${#shapes[@]}" -eq 2 ]; then
    failover tunnel "$name" up 10.202.0.1 5432
    failover tunnel "$name" down 10.202.0.1 5434
  fi
  stop_tunnel

  mptcp_rows "$name"
  stop_net
}

# wireguard-go over one plain veth pair: the user-space single-path reference.
# TCP up and down, then UDP of 1372-byte datagrams (two IP fragments where the device's MTU is
# below 1400) up at half the path's TCP upload goodput, below what the path carries (ports PORT
# to PORT+2), printed and recorded; TCP goodput in TP_UP / TP_DOWN, the UDP datagrams lost in
# UDP_LOST (percent). Packets per second are estimated from the goodput and the TCP payload per
# segment (MSS): the client's device MTU DEVICE less 40 bytes of IPv4 and TCP headers.
measure_throughput() {
  local kind=$1 label=$2 host=$3 port=$4 device=$5 udp pps_up pps_down rate mtu mss
  iperf up "$host" "$port" 12 2
  TP_UP=$IPERF_MBIT
  iperf down "$host" $((port + 1)) 12 2
  TP_DOWN=$IPERF_MBIT
  rate=$(awk -v u="$TP_UP" 'BEGIN { r = int(u / 2); print (r < 1 ? 1 : r) }')
  IPERF_EXTRA=(-u -b "${rate}M" -l 1372)
  iperf up "$host" $((port + 2)) 12 2
  IPERF_EXTRA=()
  # The receiver's count: a sender at full speed loses most of what it sends.
  udp=$(jq -c --argjson r "$rate" '(((.end.sum.packets // 0) - (.end.sum.lost_packets // 0)) / (.end.sum.seconds // 1)) as $pps
               | {offered_mbit: $r, received_mbit: ($pps * 1372 * 8 / 1e6 | . * 100 | round / 100),
                  received_pps: ($pps | round), lost_pct: (.end.sum.lost_percent // 100 | . * 10 | round / 10)}' \
    "$WORK/server.json" 2>/dev/null || echo null)
  UDP_LOST=$(jq -n --argjson u "$udp" '$u.lost_pct // 100')
  mtu=$(ip -n "$CLIENT" -j link show "$device" | jq '.[0].mtu')
  mss=$((mtu - 40))
  pps_up=$(awk -v m="$TP_UP" -v s="$mss" 'BEGIN { printf "%d", m * 1e6 / 8 / s }')
  pps_down=$(awk -v m="$TP_DOWN" -v s="$mss" 'BEGIN { printf "%d", m * 1e6 / 8 / s }')
  echo "  $label TCP (device MTU $mtu): up $TP_UP Mbit/s (~$pps_up packets/s), down $TP_DOWN Mbit/s (~$pps_down packets/s)"
  echo "  $label UDP 1372-byte datagrams, up: $udp"
  record "$(jq -nc --arg k "$kind" --argjson u "$TP_UP" --argjson d "$TP_DOWN" --argjson pu "$pps_up" \
    --argjson pd "$pps_down" --argjson udp "$udp" --argjson mtu "$mtu" '{set: "throughput", kind: $k, device_mtu: $mtu,
    tcp_up_mbit: $u, tcp_down_mbit: $d, tcp_up_pps: $pu, tcp_down_pps: $pd, udp_up: $udp}')"
}

run_throughput() {
  for tool in wireguard-go wg taskset; do command -v "$tool" >/dev/null || die "$tool missing (scripts/install-deps.sh)"; done
  [ "$(nproc)" -ge 4 ] || die "--throughput pins four processes and needs four cores"
  local c0=${CORES[0]} c1=${CORES[1]} c2=${CORES[2]} c3=${CORES[3]}
  echo "== throughput: one plain veth link, wireguard-go, cc $CC"
  start_net --direct
  local server_ip
  server_ip=$(link_field 1 gateway_ip)
  ( umask 077; wg genkey >"$WORK/client.key"; wg genkey >"$WORK/server.key" )
  local client_pub server_pub
  client_pub=$(wg pubkey <"$WORK/client.key")
  server_pub=$(wg pubkey <"$WORK/server.key")
  export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
  ip netns exec "$CLIENT" taskset -c "$c0" wireguard-go -f "$WG_CLIENT" >/dev/null 2>&1 &
  ip netns exec "$SERVER" taskset -c "$c1" wireguard-go -f "$WG_SERVER" >/dev/null 2>&1 &
  local i
  for i in $(seq 1 50); do
    [ -S "/var/run/wireguard/$WG_CLIENT.sock" ] && [ -S "/var/run/wireguard/$WG_SERVER.sock" ] && break
    sleep 0.1
  done
  [ -S "/var/run/wireguard/$WG_SERVER.sock" ] || die "wireguard-go did not start"
  # Keys go by file, never on a command line.
  ip netns exec "$SERVER" wg set "$WG_SERVER" private-key "$WORK/server.key" listen-port 51821 \
    peer "$client_pub" allowed-ips 10.203.0.2/32
  ip netns exec "$CLIENT" wg set "$WG_CLIENT" private-key "$WORK/client.key" listen-port 51820 \
    peer "$server_pub" allowed-ips 10.203.0.1/32 endpoint "$server_ip:51821"
  ip -n "$SERVER" addr add 10.203.0.1/24 dev "$WG_SERVER"
  ip -n "$CLIENT" addr add 10.203.0.2/24 dev "$WG_CLIENT"
  ip -n "$SERVER" link set "$WG_SERVER" up
  ip -n "$CLIENT" link set "$WG_CLIENT" up
  PIN_SERVER=(taskset -c "$c2") PIN_CLIENT=(taskset -c "$c3")
  measure_throughput wireguard_go wireguard-go 10.203.0.1 5400 "$WG_CLIENT"
  local tcp_up=$TP_UP tcp_down=$TP_DOWN
  PIN_SERVER=() PIN_CLIENT=()

  # The tunnel over the same veth pair: peer and client pinned as wireguard-go's server and
  # client ends were, the iperf3 ends as before; UDP transport, then the default mode "auto"
  # (TCP first, with parallel sockets, which the peer groups).
  PEER_EXTRA=(--tun-offloads "$TUN_OFFLOADS") CLIENT_EXTRA=(--tun-offloads "$TUN_OFFLOADS" --transport-mode udp)
  PIN_PEER=(taskset -c "$c1") PIN_TUNNEL=(taskset -c "$c0")
  start_tunnel 1
  PIN_SERVER=(taskset -c "$c2") PIN_CLIENT=(taskset -c "$c3")
  measure_throughput tunnel tunnel 10.202.0.1 5410 brevanto0
  local t_up=$TP_UP t_down=$TP_DOWN t_udp_lost=$UDP_LOST
  PIN_SERVER=() PIN_CLIENT=()
  stop_tunnel
  PEER_EXTRA+=(--tcp "$SERVER_IP:4501") CLIENT_EXTRA=(--tun-offloads "$TUN_OFFLOADS" --transport-mode auto
    --tcp-server "$SERVER_IP:4501")
  start_tunnel 1
  PIN_SERVER=(taskset -c "$c2") PIN_CLIENT=(taskset -c "$c3")
  measure_throughput tunnel_auto "tunnel (auto)" 10.202.0.1 5420 brevanto0
  PIN_SERVER=() PIN_CLIENT=() PIN_PEER=() PIN_TUNNEL=() PEER_EXTRA=() CLIENT_EXTRA=()
  stop_tunnel
  local ok=1
  ge "$t_up" "$(awk -v w="$tcp_up" 'BEGIN { print 2 * w }')" || ok=0
  ge "$t_down" "$(awk -v w="$tcp_down" 'BEGIN { print 2 * w }')" || ok=0
  goal throughput_vs_wireguard_go "$ok" "tunnel TCP (UDP transport) at least twice wireguard-go's, both ways"
  goal tunnel_udp_delivery "$(awk -v l="$t_udp_lost" 'BEGIN { print (l <= 5 ? 1 : 0) }')" \
    "tunnel UDP 1372-byte datagrams below the path's rate: at least 95 % arrive"
  stop_net
}

MACHINE="$(uname -n), $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
echo "bench-bonding: $MACHINE, $(date -u +%Y-%m-%dT%H:%MZ), kernel $(uname -r), congestion control $CC," \
  "mode $MODE, tunnel tcp_cca ${TUNNEL_CCA:-auto (not set)}, load average $LOAD_START"
SERVER_IP=10.233.0.1 FAILOVER_ALL=0
case "$MODE" in
  throughput)
    SERVER_IP=10.232.0.1
    run_throughput ;;
  peer_client)
    [ "$THREE_ONLY" -eq 1 ] || run_set two_links 20:20 10:60
    [ "$QUICK" -eq 1 ] || run_set three_links 20:20 10:60 15:30:1 ;;
  host)
    # The set-up's tunnel server address, reached through the tunnel.
    TUNNEL_IP=10.202.0.1 FAILOVER_ALL=1
    [ "$THREE_ONLY" -eq 1 ] || run_host_set two_links 20:20 10:60
    [ "$QUICK" -eq 1 ] || run_host_set three_links 20:20 10:60 15:30:1 ;;
esac

if [ "$QUICK" -eq 1 ] && [ "$MODE" != throughput ]; then
  goal quick_duration "$(( $(date +%s) - STARTED <= 360 ? 1 : 0 ))" \
    "the quick form within 6 minutes ($(( $(date +%s) - STARTED )) s)"
fi

jq -s --arg mode "$MODE" --arg cc "$CC" --arg machine "$MACHINE" --arg date "$(date -u +%Y-%m-%dT%H:%MZ)" \
  --arg kernel "$(uname -r)" --arg load_start "$LOAD_START" --arg load_end "$(cut -d' ' -f1-3 /proc/loadavg)" \
  --arg tunnel_cca "${TUNNEL_CCA:-auto}" --arg netns_cca "${NETNS_CCA:-}" \
  --argjson tunnel_cca_set "$([ -n "$TUNNEL_CCA" ] && echo true || echo false)" \
  --argjson cc_seen "$(printf '%s\n' "${CC_SEEN[@]}" | jq -R . | jq -sc 'map(select(length > 0)) | unique')" \
  --argjson failed "$(printf '%s\n' "${FAILED_FLOWS[@]}" | jq -sc .)" \
  --argjson misses "$(printf '%s\n' "${MISSES[@]}" | jq -R . | jq -sc 'map(select(length > 0))')" \
  '{mode: $mode, machine: $machine, date: $date, kernel: $kernel, load_average_start: $load_start,
    load_average_end: $load_end, congestion_control: $cc, congestion_control_seen: $cc_seen,
    tunnel_tcp_cca: $tunnel_cca, namespace_default_cca: $netns_cca,
    engine_settings_changed: (if $tunnel_cca_set then ["connection_settings.tcp_cca"] else [] end), results: ., failed_flows: $failed, missed_goals: $misses}' "$RESULTS" >"$JSON_OUT"
echo "figures written to $JSON_OUT ($(( $(date +%s) - STARTED )) s)"

# Nothing of the run may stay in the machine's own routes, rules or resolv.conf (checked after
# the figures are written: on a shared machine another program's devices may be what changed).
machine_state >"$WORK/machine.after"
if ! diff "$WORK/machine.before" "$WORK/machine.after" >"$WORK/machine.diff"; then
  cat "$WORK/machine.diff" >&2
  die "the machine's own routes, rules or resolv.conf changed during the run"
fi
if [ "$CHECK" -eq 1 ] && [ "${#MISSES[@]}" -gt 0 ]; then
  echo "missed: ${MISSES[*]}" >&2
  exit 1
fi
