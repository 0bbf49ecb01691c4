#!/usr/bin/env bash
# Peer connections between engines in the laboratory (scripts/lab), driven by
# varaved-peertest: the path chosen behind each kind of NAT, data over a direct, a
# relayed and a lossy path, and every way a connection fails, each brought about by
# its real cause. One laboratory, the checks run side by side.
# Exit 0 pass, 1 fail, 77 skipped (needs root, ip netns and nft).
#   connection.sh [BUILD_DIR]   BUILD_DIR holds daemons/, cli/ and tools/ (build/release)
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
lab_test_begin "${1:-}" tools/varaved-peertest
PEERTEST=$LAB_BUILD/tools/varaved-peertest
started=$SECONDS

# Signalling message types (bytes 2-3 of a 'V' packet).
SRV_CONNECT=0x1013
PEER_PUNCH=0x2000
PEER_PUNCH_ANSWER=0x2001

lab_wan
lab_rdv
lab_rdv_start
lab_rdv_add norelay 198.51.100.3 198.51.100.4 --no-relay
lab_rdv_add nolimit 198.51.100.5 198.51.100.6 --incoming-limit 0

lab_site 1 masquerade                  # GW-A
lab_site 2 masquerade                  # clients
lab_site 3 masquerade                  # a client whose SRV_CONNECT never leaves
lab_drop 3 out $SRV_CONNECT
lab_site 4 masquerade                  # GW-QUIET, whose SRV_CONNECT never leaves
lab_drop 4 out $SRV_CONNECT
lab_site 5 masquerade                  # GW-NOPUNCH and its client: punches are dropped
lab_drop 5 both $PEER_PUNCH $PEER_PUNCH_ANSWER
lab_site 6 masquerade
lab_drop 6 both $PEER_PUNCH $PEER_PUNCH_ANSWER
lab_site 7 masquerade                  # GW-KILLED
lab_site 8 masquerade                  # GW-FULL
lab_site 9 symmetric                   # GW-SYM
lab_site 10 symmetric
lab_site 11 masquerade loss=10
lab_site 12 masquerade hosts=2         # GW-LAN and a client on the same LAN

# gateway NAME HOST SERVER ID: serve in the background, log in $LAB_DIR/NAME.log.
declare -A gateway_pid
gateway() {
  lab_spawn "$2" "$LAB_DIR/$1.log" "$PEERTEST" -s "$3" serve --fixed-id "$4"
  gateway_pid[$1]=$LAB_PID
}
gateway_up() { grep -qs '^registered yes' "$LAB_DIR/$1.log"; }

# run_client NAME HOST SERVER ARGS...: connect; output in $LAB_DIR/NAME.out, exit
# status in $LAB_DIR/NAME.rc, seconds taken in $LAB_DIR/NAME.secs.
run_client() {
  local name=$1 host=$2 server=$3 started=$SECONDS status
  shift 3
  lab_exec "$host" timeout 150 "$PEERTEST" -s "$server" connect "$@" >"$LAB_DIR/$name.out" 2>&1
  status=$?
  echo $((SECONDS - started)) >"$LAB_DIR/$name.secs"
  echo $status >"$LAB_DIR/$name.rc"
}
# client NAME HOST SERVER ARGS...: run_client in the background.
pids=()
client() {
  run_client "$@" &
  pids+=($!)
}
# client_retried NAME TRIES HOST SERVER ARGS...: a fresh client until one connects, at
# most TRIES; the states of the attempts in $LAB_DIR/NAME.attempts.
client_retried() {
  local name=$1 tries=$2 try
  shift 2
  (
    for ((try = 1; try <= tries; try++)); do
      run_client "$name" "$@"
      value "$name" state >>"$LAB_DIR/$name.attempts"
      [[ $(value "$name" state) == 1 ]] && break
    done
  ) &
  pids+=($!)
}
rc() { cat "$LAB_DIR/$1.rc" 2>/dev/null || echo none; }
# value NAME KEY: the last value printed for KEY; values NAME KEY: all of them.
values() { awk -v key="$2" '$1 == key { $1 = ""; sub(/^ /, ""); print }' "$LAB_DIR/$1.out" 2>/dev/null; }
value() { values "$1" "$2" | tail -n 1; }

failures=0
pass() { printf 'PASS  %s\n' "$1"; }
fail() {
  printf 'FAIL  %s: %s\n' "$1" "$2"
  [[ -f $LAB_DIR/$3.out ]] && sed 's/^/        /' "$LAB_DIR/$3.out"
  failures=$((failures + 1))
}

gateway gw-a h1 198.51.100.1 GW-A
gateway gw-quiet h4 198.51.100.1 GW-QUIET
gateway gw-nopunch h5 198.51.100.3 GW-NOPUNCH
gateway gw-killed h7 198.51.100.1 GW-KILLED
gateway gw-full h8 198.51.100.5 GW-FULL
gateway gw-sym h9 198.51.100.1 GW-SYM
gateway gw-lan h12 198.51.100.1 GW-LAN
for name in "${!gateway_pid[@]}"; do
  lab_wait_for 30 gateway_up "$name" || {
    sed 's/^/        /' "$LAB_DIR/$name.log"
    lab_die "gateway $name did not register within 30 s"
  }
done
printf 'gateways registered after %d s\n' $((SECONDS - started))

client direct h2 198.51.100.1 --peer GW-A --messages 1000 --datagrams
client lan h12-2 198.51.100.1 --peer GW-LAN
client relay h10 198.51.100.1 --peer GW-SYM --messages 100
client unregistered h2 198.51.100.1 --peer NOBODY
client no-introduction h3 198.51.100.1 --peer GW-A
client no-punch h6 198.51.100.3 --peer GW-NOPUNCH
client no-answer h2 198.51.100.1 --peer GW-QUIET
client peer-gone h2 198.51.100.1 --peer GW-KILLED --hold 30
client peer-closed h2 198.51.100.1 --peer GW-A --close --hold 10
client limit h2 198.51.100.5 --peer GW-FULL --connections 6
# Under loss the setup itself may fail (a lost forwarded request is not sent again):
# the application tries anew, and the messages must then all arrive.
client_retried loss 5 h11 198.51.100.1 --peer GW-A --timeout 30 --messages 1000

# The killed gateway: once the client is connected it vanishes without a word.
connected() { grep -qs '^path_kind' "$LAB_DIR/$1.out"; }
finished() { [[ -f $LAB_DIR/$1.rc ]]; }
killed_at=""
gone_after=""
if lab_wait_for 60 connected peer-gone; then
  kill -KILL "${gateway_pid[gw-killed]}"
  { wait "${gateway_pid[gw-killed]}"; } 2>/dev/null
  killed_at=$SECONDS
  lab_wait_for 40 finished peer-gone && gone_after=$((SECONDS - killed_at))
fi
wait "${pids[@]}"

# --- direct, same LAN, relay ------------------------------------------------------------
name="masquerade to masquerade: direct public path in < 3 s"
seconds=$(value direct seconds_to_state)
if [[ $(value direct state) != 1 ]]; then
  fail "$name" "state $(value direct state)" direct
elif [[ $(value direct path_kind) != 2 || $(value direct path) != 198.51.100.11:* ]]; then
  fail "$name" "path kind $(value direct path_kind), $(value direct path)" direct
elif ! awk -v s="$seconds" 'BEGIN { exit !(s < 3) }'; then
  fail "$name" "$seconds s to connect" direct
else
  pass "$name ($seconds s, $(value direct path))"
fi
name="1000 messages and datagrams of 1 to 1492 bytes over the direct path"
if [[ $(rc direct) != 0 || $(value direct messages_ok) != "1000 of 1000" ]]; then
  fail "$name" "exit $(rc direct), messages_ok $(value direct messages_ok)" direct
elif [[ $(value direct datagram_1493) != -3 || $(value direct datagrams_corrupt) != 0 ]]; then
  fail "$name" "1493 bytes: $(value direct datagram_1493), corrupt $(value direct datagrams_corrupt)" direct
elif [[ $(value direct datagrams_sent) -lt 100 ||
  $(value direct datagrams_echoed) != "$(value direct datagrams_sent)" ]]; then
  fail "$name" "datagrams sent $(value direct datagrams_sent), echoed $(value direct datagrams_echoed)" direct
else
  pass "$name"
fi

name="same LAN behind one router: local path"
if [[ $(value lan state) != 1 || $(value lan path_kind) != 1 || $(value lan path) != 10.12.0.2:* ]]; then
  fail "$name" "state $(value lan state), path kind $(value lan path_kind), $(value lan path)" lan
else
  pass "$name ($(value lan path))"
fi

name="symmetric to symmetric: relay path, 100 messages"
if [[ $(value relay state) != 1 || $(value relay path_kind) != 4 || $(value relay path) != 198.51.100.[12]:* ]]; then
  fail "$name" "state $(value relay state), path kind $(value relay path_kind), $(value relay path)" relay
elif [[ $(rc relay) != 0 || $(value relay messages_ok) != "100 of 100" ]]; then
  fail "$name" "exit $(rc relay), messages_ok $(value relay messages_ok)" relay
else
  pass "$name ($(value relay seconds_to_state) s, $(value relay path))"
fi

name="10% loss on one site's link: 1000 messages"
if [[ $(rc loss) != 0 || $(value loss state) != 1 || $(value loss messages_ok) != "1000 of 1000" ]]; then
  fail "$name" "exit $(rc loss), state $(value loss state), messages_ok $(value loss messages_ok)" loss
else
  pass "$name ($(cat "$LAB_DIR/loss.secs") s, path kind $(value loss path_kind), $(value loss send_retrans_percent)% resent, setup states: $(paste -sd ' ' "$LAB_DIR/loss.attempts"))"
fi

# --- failures ---------------------------------------------------------------------------
# expect_state NAME CHECK STATE: the (last) connection ended in STATE.
expect_state() {
  local state
  state=$(value "$2" state)
  if [[ $state != "$3" ]]; then
    fail "$1" "state ${state:-none} (exit $(rc "$2"))" "$2"
  else
    pass "$1 (after $(value "$2" seconds_to_state) s)"
  fi
}
expect_state "-1: the addressee is not registered" unregistered -1
expect_state "-6: the server never acknowledges (SRV_CONNECT dropped)" no-introduction -6
expect_state "-7: no punch answered and no relay" no-punch -7
expect_state "-8: the gateway's request never comes (its SRV_CONNECT dropped)" no-answer -8

name="-3: the gateway is killed while connected"
if [[ -z $killed_at || $(value peer-gone state) != 1 ]]; then
  fail "$name" "never connected (state $(value peer-gone state))" peer-gone
elif [[ $(value peer-gone final_state) != -3 ]]; then
  fail "$name" "final state $(value peer-gone final_state)" peer-gone
else
  pass "$name (noticed after about $gone_after s)"
fi

name="-4: the gateway closes on request"
if [[ $(value peer-closed state) != 1 || $(value peer-closed final_state) != -4 ]]; then
  fail "$name" "state $(value peer-closed state), final state $(value peer-closed final_state)" peer-closed
else
  pass "$name"
fi

name="-9: a gateway told 0 incoming takes 5, the 6th is refused"
states=$(values limit state | paste -sd ' ')
if [[ $states != "1 1 1 1 1 -9" ]]; then
  fail "$name" "states $states" limit
else
  pass "$name (refused after $(value limit seconds_to_state) s)"
fi

printf 'connection: %d s in all\n' $((SECONDS - started))
if ((failures > 0)); then
  echo "connection: $failures check(s) failed"
  for log in "$LAB_DIR"/*.log; do
    echo "$(basename "$log"):"
    sed 's/^/        /' "$log"
  done
  exit 1
fi
echo "connection: all checks passed"
