#!/usr/bin/env bash
# Bonding benchmark over emulated links (root, one command). Builds a client and a server
# namespace joined by emulated links (brevanto_test_bondnet), then measures with iperf3:
# raw TCP per link, the tunnel (brevanto_test_client to brevanto_test_peer) over each link
# alone and bonded over all, MPTCP over all links (mptcpize, one subflow per link), the
# failover of both when link 1 goes dark, and the emulator's own round trip. Everything it starts ends on
# any exit, Ctrl-C included; the namespaces go with brevanto_test_bondnet.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/bench-bonding.sh [--quick | --throughput] [--check] [--cc cubic|bbr|reno] [--json FILE] [--build-dir DIR]
  --quick       2 links only (under 3 minutes)
  --throughput  one plain veth link: the tunnel's and wireguard-go's TCP and UDP (1372-byte
                datagrams) goodput and packets per second, each end and each iperf3 pinned to a
                core of its own
  --check       exit 1 when a measured goal is missed
  --cc NAME     congestion control of the measured flows (default cubic, Debian's default;
                set per socket, so the machine's own default stays as it is)
  --json FILE   where the figures go (default bench-bonding.json)
  --build-dir   folder with brevanto_test_bondnet, brevanto_test_linkemu, brevanto_test_probe,
                brevanto_test_peer and brevanto_test_client (default build/bench, else build/test)
Link sets: 2 links (20 Mbit/s at 20 ms one way, 10 Mbit/s at 60 ms); 3 links (the same plus
15 Mbit/s at 30 ms with 1 % loss each way). Each flow runs 12 s; the first 2 s are omitted.
EOF
}

QUICK=0 THROUGHPUT=0 CHECK=0 CC=cubic JSON_OUT=bench-bonding.json BUILD=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=1 ;;
    --throughput) THROUGHPUT=1 ;;
    --check) CHECK=1 ;;
    --cc) CC="${2:?}"; shift ;;
    --json) JSON_OUT="${2:?}"; shift ;;
    --build-dir) BUILD="${2:?}"; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done

die() { echo "bench-bonding: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "run as root (namespaces, qdiscs)"
for tool in iperf3 jq mptcpize tc ip timeout; do command -v "$tool" >/dev/null || die "$tool missing (scripts/install-deps.sh)"; done
case "$CC" in cubic|bbr|reno) ;; *) die "--cc must be cubic, bbr or reno" ;; esac
grep -qw "$CC" /proc/sys/net/ipv4/tcp_available_congestion_control || modprobe "tcp_$CC" 2>/dev/null || true
if [ -z "$BUILD" ]; then
  for dir in build/bench build/test; do [ -x "$dir/brevanto_test_bondnet" ] && BUILD=$dir && break; done
fi
BONDNET="$BUILD/brevanto_test_bondnet"
LINKEMU="$BUILD/brevanto_test_linkemu"
PROBE="$BUILD/brevanto_test_probe"
PEER="$BUILD/brevanto_test_peer"
TUNNEL_CLIENT="$BUILD/brevanto_test_client"
for program in "$BONDNET" "$LINKEMU" "$PROBE" "$PEER" "$TUNNEL_CLIENT"; do [ -x "$program" ] || die "$program not built"; done

WORK=$(mktemp -d /tmp/bench-bonding.XXXXXX)
LIMIT=$((QUICK ? 480 : 1200))
STARTED=$(date +%s)
CHILDREN=()
NET_PID=""

# wireguard-go's control sockets live in the machine's /var/run/wireguard, so the names
# carry this run's pid and cleanup removes them.
WG_CLIENT="brvwgc$$" WG_SERVER="brvwgs$$"
WG_DIR_MADE=0
[ -d /var/run/wireguard ] || WG_DIR_MADE=1

cleanup() {
  local pid
  for pid in "${CHILDREN[@]}" $NET_PID; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${CHILDREN[@]}" $NET_PID; do wait "$pid" 2>/dev/null || true; done
  rm -f "/var/run/wireguard/$WG_CLIENT.sock" "/var/run/wireguard/$WG_SERVER.sock"
  [ "$WG_DIR_MADE" -eq 0 ] || rmdir /var/run/wireguard 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

budget() { [ $(( $(date +%s) - STARTED )) -lt "$LIMIT" ] || die "over the time budget of $LIMIT s"; }

# start_net RATE:DELAY[:LOSS] ... | --direct: builds the namespaces and reads what was made.
start_net() {
  local args=() shape
  for shape in "$@"; do
    if [ "$shape" = --direct ]; then args+=(--direct); else args+=(--link "$shape"); fi
  done
  "$BONDNET" "${args[@]}" --max-seconds "$LIMIT" >"$WORK/net.json" 2>"$WORK/net.err" &
  NET_PID=$!
  local i
  for i in $(seq 1 200); do
    grep -q '^{' "$WORK/net.json" 2>/dev/null && break
    kill -0 "$NET_PID" 2>/dev/null || die "network set-up failed: $(cat "$WORK/net.err")"
    sleep 0.1
  done
  grep -q '^{' "$WORK/net.json" || die "network set-up timed out"
  CLIENT=$(jq -r .client "$WORK/net.json")
  SERVER=$(jq -r .server "$WORK/net.json")
  LINKS=$(jq '.links | length' "$WORK/net.json")
}

stop_net() {
  kill -INT "$NET_PID" 2>/dev/null || true
  timeout 10 tail --pid="$NET_PID" -f /dev/null || kill -KILL "$NET_PID" 2>/dev/null || true
  wait "$NET_PID" 2>/dev/null || true
  NET_PID=""
}

link_field() { jq -r ".links[$(($1 - 1))].$2" "$WORK/net.json"; }
link_send() { "$LINKEMU" --control "$(link_field "$1" control)" --send "$2" >/dev/null; }

# iperf DIR TARGET PORT SECONDS OMIT [mptcp]: one TCP flow, client to server ("up") or back
# ("down"); leaves the receiver's JSON in $WORK/recv.json and its goodput (Mbit/s) in
# IPERF_MBIT. Runs in this shell, so that cleanup knows every process it starts.
iperf() {
  local dir=$1 target=$2 port=$3 seconds=$4 omit=$5 wrap=()
  [ "${6:-}" = mptcp ] && wrap=(mptcpize run)
  budget
  # Started straight from here (ip execs timeout), so that cleanup's signal reaches them.
  ip netns exec "$SERVER" timeout $((seconds + 20)) "${PIN_SERVER[@]}" "${wrap[@]}" iperf3 -s -1 -p "$port" -J \
    >"$WORK/server.json" 2>/dev/null &
  local server=$!
  CHILDREN+=("$server")
  sleep 0.3
  local reverse=()
  [ "$dir" = down ] && reverse=(-R)
  ip netns exec "$CLIENT" timeout $((seconds + 20)) "${PIN_CLIENT[@]}" "${wrap[@]}" iperf3 -c "$target" -p "$port" \
    -t "$seconds" -O "$omit" -i 1 -J -C "$CC" "${reverse[@]}" "${IPERF_EXTRA[@]}" >"$WORK/client.json" 2>/dev/null &
  local client=$!
  CHILDREN+=("$client")
  wait "$client" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  if [ "$dir" = up ]; then cp "$WORK/server.json" "$WORK/recv.json"; else cp "$WORK/client.json" "$WORK/recv.json"; fi
  IPERF_MBIT=$(jq '(.end.sum_received.bits_per_second // 0) / 1e6 | . * 100 | round / 100' "$WORK/client.json" 2>/dev/null || echo 0)
}

# Per-second receiver goodput (Mbit/s) of the last iperf run, as a JSON array.
per_second() { jq -c '[.intervals[] | .sum.bits_per_second / 1e6 | . * 100 | round / 100]' "$WORK/recv.json" 2>/dev/null || echo '[]'; }

enable_mptcp() {
  local i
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
}

# probe_delay FROM_NS TO_NS TARGET: one-way delay of a 1 Mbit/s probe of 1200-byte datagrams,
# 3 s; leaves {"p50":..,"p95":..,"p99":..} in PROBE_DELAY.
probe_delay() {
  budget
  ip netns exec "$2" timeout 20 "$PROBE" udp-recv --listen "$3:40600" --seconds 10 >"$WORK/probe.json" &
  local receiver=$!
  CHILDREN+=("$receiver")
  sleep 0.3
  ip netns exec "$1" timeout 20 "$PROBE" udp-send --to "$3:40600" --kbit 1000 --size 1200 --seconds 3 >/dev/null
  wait "$receiver" || true
  PROBE_DELAY=$(grep '^{' "$WORK/probe.json" | jq -c '.delay_ms | {p50, p95, p99}')
}

PIN_SERVER=() PIN_CLIENT=() IPERF_EXTRA=() PIN_PEER=() PIN_TUNNEL=()
RESULTS="$WORK/results.jsonl"
: >"$RESULTS"
MISSES=()
record() { echo "$1" >>"$RESULTS"; }
goal() { # NAME OK(0/1) TEXT
  if [ "$2" -eq 1 ]; then echo "  goal met:    $3"; else echo "  goal MISSED: $3"; MISSES+=("$1"); fi
}
ge() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }

# start_tunnel: the test peer in the server namespace and the test client in the client
# namespace, joined over every link that is not dark; waits (30 s at most) until the peer
# holds as many usable connections as links are lit ($1). The token is made here into a
# 0600 file of the run's 0700 folder.
TUNNEL_PIDS=()
start_tunnel() {
  local want=$1 i usable=0
  budget
  [ -f "$WORK/token" ] || (umask 077; head -c 24 /dev/urandom | base64 >"$WORK/token")
  mkdir -p "$WORK/tunnel"
  rm -f "$WORK/admin.sock"
  ip netns exec "$SERVER" "${PIN_PEER[@]}" "$PEER" --udp "$SERVER_IP:4500" --token-file "$WORK/token" --tun brevanto0 \
    --log-dir "$WORK/tunnel" --admin "$WORK/admin.sock" --mtu "$SERVER_IP" --max-seconds "$LIMIT" >"$WORK/peer.out" 2>&1 &
  TUNNEL_PIDS=($!)
  CHILDREN+=($!)
  sleep 0.5
  ip netns exec "$CLIENT" "${PIN_TUNNEL[@]}" "$TUNNEL_CLIENT" --server "$SERVER_IP:4500" --token-file "$WORK/token" --tun brevanto0 \
    --log-dir "$WORK/tunnel" --max-seconds "$LIMIT" >"$WORK/client.out" 2>&1 &
  TUNNEL_PIDS+=($!)
  CHILDREN+=($!)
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

run_set() {
  local name=$1; shift
  local shapes=("$@") rates=() delays=() i
  for shape in "${shapes[@]}"; do
    rates+=("$(cut -d: -f1 <<<"$shape")")
    delays+=("$(cut -d: -f2 <<<"$shape")")
  done
  echo "== $name: ${shapes[*]} (rate Mbit/s : one-way ms : loss %), cc $CC"
  start_net "${shapes[@]}"

  # The emulator alone: round trip of link 1 from the probe's one-way delays.
  local up down rtt
  probe_delay "$CLIENT" "$SERVER" "$(link_field 1 gateway_ip)"
  up=$PROBE_DELAY
  probe_delay "$SERVER" "$CLIENT" "$(link_field 1 client_ip)"
  down=$PROBE_DELAY
  rtt=$(jq -n --argjson u "$up" --argjson d "$down" '($u.p50 + $d.p50) * 100 | round / 100')
  echo "  link 1 round trip (probe p50 up + down): $rtt ms, configured $((2 * ${delays[0]})) ms"
  record "$(jq -nc --arg s "$name" --argjson r "$rtt" --argjson c "$((2 * ${delays[0]}))" --argjson u "$up" --argjson d "$down" \
    '{set: $s, kind: "emulator_rtt", rtt_ms: $r, configured_ms: $c, probe_up_ms: $u, probe_down_ms: $d}')"
  goal "${name}_rtt" "$(awk -v r="$rtt" -v c="$((2 * ${delays[0]}))" 'BEGIN { d = r - c; print (d >= -2 && d <= 2) }')" \
    "round trip within 2 ms of twice the one-way delay"

  local raw_sum_up=0 raw_sum_down=0 raw_up=() raw_down=()
  for i in $(seq 1 "${#shapes[@]}"); do
    local target u d
    target=$(link_field "$i" gateway_ip)
    iperf up "$target" $((5200 + i)) 12 2
    u=$IPERF_MBIT
    iperf down "$target" $((5210 + i)) 12 2
    d=$IPERF_MBIT
    raw_up+=("$u"); raw_down+=("$d")
    raw_sum_up=$(awk -v a="$raw_sum_up" -v b="$u" 'BEGIN { print a + b }')
    raw_sum_down=$(awk -v a="$raw_sum_down" -v b="$d" 'BEGIN { print a + b }')
    local share_up share_down
    share_up=$(awk -v g="$u" -v r="${rates[$((i - 1))]}" 'BEGIN { printf "%.1f", 100 * g / r }')
    share_down=$(awk -v g="$d" -v r="${rates[$((i - 1))]}" 'BEGIN { printf "%.1f", 100 * g / r }')
    echo "  raw TCP link $i: up $u Mbit/s ($share_up % of rate), down $d Mbit/s ($share_down %)"
    record "$(jq -nc --arg s "$name" --argjson l "$i" --argjson u "$u" --argjson d "$d" --argjson r "${rates[$((i - 1))]}" \
      '{set: $s, kind: "raw_tcp", link: $l, rate_mbit: $r, up_mbit: $u, down_mbit: $d}')"
    # Loss on a link holds TCP below the rate by design; the rate goal is for loss-free links.
    if [ "$(cut -d: -f3 <<<"${shapes[$((i - 1))]}:0")" = 0 ]; then
      goal "${name}_raw_link$i" "$(awk -v a="$share_up" -v b="$share_down" 'BEGIN { print (a >= 85 && a <= 97 && b >= 85 && b <= 97) }')" \
        "raw TCP on link $i at 85-97 % of the rate"
    fi
  done

  # The tunnel over each link alone (the others dark), then bonded over all of them.
  local tun_sum_up=0 tun_sum_down=0 j
  for i in $(seq 1 "${#shapes[@]}"); do
    for j in $(seq 1 "${#shapes[@]}"); do [ "$j" -eq "$i" ] || link_send "$j" "set both blackhole=1"; done
    start_tunnel 1
    local tu td
    iperf up 10.202.0.1 $((5400 + i)) 12 2
    tu=$IPERF_MBIT
    iperf down 10.202.0.1 $((5410 + i)) 12 2
    td=$IPERF_MBIT
    stop_tunnel
    for j in $(seq 1 "${#shapes[@]}"); do link_send "$j" "set both blackhole=0"; done
    tun_sum_up=$(awk -v a="$tun_sum_up" -v b="$tu" 'BEGIN { print a + b }')
    tun_sum_down=$(awk -v a="$tun_sum_down" -v b="$td" 'BEGIN { print a + b }')
    echo "  tunnel over link $i alone: up $tu Mbit/s, down $td Mbit/s"
    record "$(jq -nc --arg s "$name" --argjson l "$i" --argjson u "$tu" --argjson d "$td" \
      '{set: $s, kind: "tunnel_alone", link: $l, up_mbit: $u, down_mbit: $d}')"
  done
  start_tunnel "${#shapes[@]}"
  local bu bd idle beside
  probe_delay "$CLIENT" "$SERVER" 10.202.0.1
  idle=$PROBE_DELAY
  iperf up 10.202.0.1 5420 12 2
  bu=$IPERF_MBIT
  iperf down 10.202.0.1 5421 12 2
  bd=$IPERF_MBIT
  # The probe beside an upward flow.
  ( sleep 3; probe_delay "$CLIENT" "$SERVER" 10.202.0.1; echo "$PROBE_DELAY" >"$WORK/beside.json" ) &
  CHILDREN+=($!)
  iperf up 10.202.0.1 5422 12 0
  wait "${CHILDREN[-1]}" 2>/dev/null || true
  beside=$(cat "$WORK/beside.json" 2>/dev/null || echo null)
  local bsu bsd fastest diff
  bsu=$(awk -v g="$bu" -v s="$tun_sum_up" 'BEGIN { printf "%.1f", (s > 0 ? 100 * g / s : 0) }')
  bsd=$(awk -v g="$bd" -v s="$tun_sum_down" 'BEGIN { printf "%.1f", (s > 0 ? 100 * g / s : 0) }')
  echo "  bonded tunnel: up $bu Mbit/s ($bsu % of the tunnel sum $tun_sum_up), down $bd Mbit/s ($bsd % of $tun_sum_down)"
  fastest=$(printf '%s\n' "${delays[@]}" | sort -n | head -1)
  diff=$(( $(printf '%s\n' "${delays[@]}" | sort -n | tail -1) - fastest ))
  echo "  probe through the tunnel, one-way ms (link delay $fastest ms at the fastest): idle $idle, beside the flow $beside"
  record "$(jq -nc --arg s "$name" --argjson u "$bu" --argjson d "$bd" --argjson su "$bsu" --argjson sd "$bsd" \
    --argjson i "$idle" --argjson b "$beside" --argjson f "$fastest" \
    '{set: $s, kind: "tunnel_bonded", up_mbit: $u, down_mbit: $d, up_share_pct: $su, down_share_pct: $sd,
      probe_idle_ms: $i, probe_beside_ms: $b, fastest_link_delay_ms: $f}')"
  goal "${name}_tunnel_share" "$(awk -v a="$bsu" -v b="$bsd" 'BEGIN { print (a >= 95 && b >= 95) }')" \
    "bonded tunnel >= 95 % of the tunnel sum, both directions"
  goal "${name}_tunnel_delay" "$(jq -n --argjson b "$beside" --argjson f "$fastest" --argjson d "$diff" \
    'if $b == null then 0 elif ($b.p99 - $f) <= ($d + 10) then 1 else 0 end')" \
    "added one-way delay p99 beside the flow <= link delay difference ($diff ms) + 10 ms"
  if [ "${#shapes[@]}" -eq 2 ]; then
    local dir
    for dir in up down; do
      budget
      ( sleep 5.3; link_send 1 "set both blackhole=1" ) &
      CHILDREN+=($!)
      iperf "$dir" 10.202.0.1 $((5430 + ${#dir})) 12 0
      link_send 1 "set both blackhole=0"
      local seconds link2 recover floor
      seconds=$(per_second)
      if [ "$dir" = up ]; then link2=${raw_up[1]}; else link2=${raw_down[1]}; fi
      recover=$(jq -n --argjson p "$seconds" --argjson l "$link2" \
        '[range(5; $p | length) | select($p[.] >= 0.9 * $l)] | if length > 0 then .[0] - 5 + 1 else null end')
      floor=$(jq -n --argjson p "$seconds" '[$p[5:][]] | min // 0')
      echo "  tunnel failover $dir: per second $seconds; lowest after the cut $floor Mbit/s; seconds to 90 % of link 2: $recover"
      record "$(jq -nc --arg s "$name" --arg d "$dir" --argjson p "$seconds" --argjson r "$recover" --argjson f "$floor" \
        '{set: $s, kind: "tunnel_failover", direction: $d, per_second_mbit: $p, seconds_to_90pct: $r, lowest_mbit: $f}')"
      goal "${name}_tunnel_failover_floor_$dir" "$(awk -v f="$floor" 'BEGIN { print (f >= 0.1) }')" \
        "tunnel failover $dir: no second below 0.1 Mbit/s"
      goal "${name}_tunnel_failover_recovery_$dir" "$(jq -n --argjson r "$recover" 'if $r != null and $r <= 2 then 1 else 0 end')" \
        "tunnel failover $dir: 90 % of link 2 within 2 s"
    done
  fi
  stop_tunnel

  enable_mptcp
  local mu md
  iperf up "$SERVER_IP" 5300 12 2 mptcp
  mu=$IPERF_MBIT
  iperf down "$SERVER_IP" 5301 12 2 mptcp
  md=$IPERF_MBIT
  local su sd
  su=$(awk -v g="$mu" -v s="$raw_sum_up" 'BEGIN { printf "%.1f", (s > 0 ? 100 * g / s : 0) }')
  sd=$(awk -v g="$md" -v s="$raw_sum_down" 'BEGIN { printf "%.1f", (s > 0 ? 100 * g / s : 0) }')
  echo "  MPTCP: up $mu Mbit/s ($su % of raw sum $raw_sum_up), down $md Mbit/s ($sd % of $raw_sum_down)"
  record "$(jq -nc --arg s "$name" --argjson u "$mu" --argjson d "$md" --argjson su "$su" --argjson sd "$sd" \
    '{set: $s, kind: "mptcp", up_mbit: $u, down_mbit: $d, up_share_pct: $su, down_share_pct: $sd}')"

  if [ "${#shapes[@]}" -eq 2 ]; then
    # Failover: link 1 goes dark 5 s into a 12-s flow; the receiver's goodput per second.
    local dir
    for dir in up down; do
      budget
      ( sleep 5.3; link_send 1 "set both blackhole=1" ) &
      CHILDREN+=($!)
      iperf "$dir" "$SERVER_IP" $((5310 + ${#dir})) 12 0 mptcp
      link_send 1 "set both blackhole=0"
      local seconds link2 recover floor
      seconds=$(per_second)
      if [ "$dir" = up ]; then link2=${raw_up[1]}; else link2=${raw_down[1]}; fi
      recover=$(jq -n --argjson p "$seconds" --argjson l "$link2" \
        '[range(5; $p | length) | select($p[.] >= 0.9 * $l)] | if length > 0 then .[0] - 5 + 1 else null end')
      floor=$(jq -n --argjson p "$seconds" '[$p[5:][]] | min // 0')
      echo "  MPTCP failover $dir: per second $seconds; lowest after the cut $floor Mbit/s; seconds to 90 % of link 2: $recover"
      record "$(jq -nc --arg s "$name" --arg d "$dir" --argjson p "$seconds" --argjson r "$recover" --argjson f "$floor" \
        '{set: $s, kind: "mptcp_failover", direction: $d, per_second_mbit: $p, seconds_to_90pct: $r, lowest_mbit: $f}')"
    done
  fi
  stop_net
}

# wireguard-go over one plain veth pair: the user-space single-path reference.
run_throughput() {
  for tool in wireguard-go wg taskset; do command -v "$tool" >/dev/null || die "$tool missing (scripts/install-deps.sh)"; done
  [ "$(nproc)" -ge 4 ] || die "--throughput pins four processes and needs four cores"
  echo "== throughput: one plain veth link, wireguard-go, cc $CC"
  start_net --direct
  local client_ip server_ip
  client_ip=$(link_field 1 client_ip)
  server_ip=$(link_field 1 gateway_ip)
  ( umask 077; wg genkey >"$WORK/client.key"; wg genkey >"$WORK/server.key" )
  local client_pub server_pub
  client_pub=$(wg pubkey <"$WORK/client.key")
  server_pub=$(wg pubkey <"$WORK/server.key")
  export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
  ip netns exec "$CLIENT" taskset -c 0 wireguard-go -f "$WG_CLIENT" >/dev/null 2>&1 &
  CHILDREN+=($!)
  ip netns exec "$SERVER" taskset -c 1 wireguard-go -f "$WG_SERVER" >/dev/null 2>&1 &
  CHILDREN+=($!)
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
  PIN_SERVER=(taskset -c 2) PIN_CLIENT=(taskset -c 3)
  local tcp_up tcp_down udp
  iperf up 10.203.0.1 5400 12 2
  tcp_up=$IPERF_MBIT
  iperf down 10.203.0.1 5401 12 2
  tcp_down=$IPERF_MBIT
  IPERF_EXTRA=(-u -b 0 -l 1372)
  iperf up 10.203.0.1 5402 12 2
  # The receiver's count: a sender at full speed loses most of what it sends.
  udp=$(jq -c '(((.end.sum.packets // 0) - (.end.sum.lost_packets // 0)) / (.end.sum.seconds // 1)) as $pps
               | {received_mbit: ($pps * 1372 * 8 / 1e6 | . * 100 | round / 100), received_pps: ($pps | round),
                  lost_pct: (.end.sum.lost_percent // 0 | . * 10 | round / 10)}' "$WORK/server.json" 2>/dev/null || echo null)
  IPERF_EXTRA=() PIN_SERVER=() PIN_CLIENT=()
  # TCP packets per second from the goodput at the tunnel's 1420-byte MTU (1368 payload bytes).
  local pps_up pps_down
  pps_up=$(awk -v m="$tcp_up" 'BEGIN { printf "%d", m * 1e6 / 8 / 1368 }')
  pps_down=$(awk -v m="$tcp_down" 'BEGIN { printf "%d", m * 1e6 / 8 / 1368 }')
  echo "  wireguard-go TCP: up $tcp_up Mbit/s (~$pps_up packets/s), down $tcp_down Mbit/s (~$pps_down packets/s)"
  echo "  wireguard-go UDP 1372-byte datagrams, up: $udp"
  record "$(jq -nc --argjson u "$tcp_up" --argjson d "$tcp_down" --argjson pu "$pps_up" --argjson pd "$pps_down" \
    --argjson udp "$udp" '{set: "throughput", kind: "wireguard_go", tcp_up_mbit: $u, tcp_down_mbit: $d,
    tcp_up_pps: $pu, tcp_down_pps: $pd, udp_up: $udp}')"

  # The tunnel over the same veth pair: peer and client pinned to cores 1 and 0, the iperf3
  # ends to 2 and 3, as wireguard-go's were.
  PIN_PEER=(taskset -c 1) PIN_TUNNEL=(taskset -c 0)
  start_tunnel 1
  PIN_SERVER=(taskset -c 2) PIN_CLIENT=(taskset -c 3)
  local t_up t_down t_udp
  iperf up 10.202.0.1 5410 12 2
  t_up=$IPERF_MBIT
  iperf down 10.202.0.1 5411 12 2
  t_down=$IPERF_MBIT
  IPERF_EXTRA=(-u -b 0 -l 1372)
  iperf up 10.202.0.1 5412 12 2
  t_udp=$(jq -c '(((.end.sum.packets // 0) - (.end.sum.lost_packets // 0)) / (.end.sum.seconds // 1)) as $pps
               | {received_mbit: ($pps * 1372 * 8 / 1e6 | . * 100 | round / 100), received_pps: ($pps | round),
                  lost_pct: (.end.sum.lost_percent // 0 | . * 10 | round / 10)}' "$WORK/server.json" 2>/dev/null || echo null)
  IPERF_EXTRA=() PIN_SERVER=() PIN_CLIENT=() PIN_PEER=() PIN_TUNNEL=()
  stop_tunnel
  # At the tunnel's 1280-byte MTU a TCP segment carries 1240 payload bytes.
  local t_pps_up t_pps_down
  t_pps_up=$(awk -v m="$t_up" 'BEGIN { printf "%d", m * 1e6 / 8 / 1240 }')
  t_pps_down=$(awk -v m="$t_down" 'BEGIN { printf "%d", m * 1e6 / 8 / 1240 }')
  echo "  tunnel TCP: up $t_up Mbit/s (~$t_pps_up packets/s), down $t_down Mbit/s (~$t_pps_down packets/s)"
  echo "  tunnel UDP 1372-byte datagrams, up: $t_udp"
  record "$(jq -nc --argjson u "$t_up" --argjson d "$t_down" --argjson pu "$t_pps_up" --argjson pd "$t_pps_down" \
    --argjson udp "$t_udp" '{set: "throughput", kind: "tunnel", tcp_up_mbit: $u, tcp_down_mbit: $d,
    tcp_up_pps: $pu, tcp_down_pps: $pd, udp_up: $udp}')"
  local ok=1
  ge "$t_up" "$(awk -v w="$tcp_up" 'BEGIN { print 2 * w }')" || ok=0
  ge "$t_down" "$(awk -v w="$tcp_down" 'BEGIN { print 2 * w }')" || ok=0
  goal throughput_vs_wireguard_go "$ok" "tunnel TCP at least twice wireguard-go's, both ways"
  stop_net
}

echo "bench-bonding: $(uname -n), $(date -u +%Y-%m-%dT%H:%MZ), kernel $(uname -r), congestion control $CC"
if [ "$THROUGHPUT" -eq 1 ]; then
  SERVER_IP=10.232.0.1
  run_throughput
else
  SERVER_IP=10.233.0.1
  run_set two_links 20:20 10:60
  [ "$QUICK" -eq 1 ] || run_set three_links 20:20 10:60 15:30:1
fi

jq -s --argjson throughput "$THROUGHPUT" --arg cc "$CC" --arg host "$(uname -n)" --arg date "$(date -u +%Y-%m-%dT%H:%MZ)" --arg kernel "$(uname -r)" \
  --argjson misses "$(printf '%s\n' "${MISSES[@]}" | jq -R . | jq -sc 'map(select(length > 0))')" \
  '{host: $host, date: $date, kernel: $kernel, congestion_control: $cc, engine_settings_changed: [],
    tunnel_measured: true, results: ., missed_goals: $misses}' "$RESULTS" >"$JSON_OUT"
echo "figures written to $JSON_OUT ($(( $(date +%s) - STARTED )) s)"
if [ "$CHECK" -eq 1 ] && [ "${#MISSES[@]}" -gt 0 ]; then
  echo "missed: ${MISSES[*]}" >&2
  exit 1
fi
