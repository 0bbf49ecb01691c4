#!/usr/bin/env bash
# Forged packets from a stranger on the public side (scripts/lab): with a raw socket it
# sends, from the rendezvous server's own addresses and port, to every port of the
# gateway's and the client's NAT (so through every mapping towards the server) bursts
# of bare PEER_CLOSE packets, of connect replies that refuse connections 1 to 3, and of
# registration refusals that name a wait of 2^31 s. A live tunnel between the two must
# survive, both endpoints must stay registered (the client's generated id included),
# and a new client must still reach the gateway afterwards.
# Exit 0 pass, 1 fail, 77 skipped (needs root, ip netns and nft).
#   forged.sh [BUILD_DIR]   BUILD_DIR holds daemons/, cli/ and tools/ (build/release)
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
lab_test_begin "${1:-}" tools/varaved-peertest tools/varaved-forge
PEERTEST=$LAB_BUILD/tools/varaved-peertest
FORGE=$LAB_BUILD/tools/varaved-forge
SERVER=198.51.100.1
SERVER_ADDRESSES=(198.51.100.1 198.51.100.2)
NATS=(198.51.100.11 198.51.100.12)  # the public addresses of sites 1 and 2

lab_wan
lab_rdv
lab_rdv_start
lab_site 1 masquerade  # the gateway
lab_site 2 masquerade  # the client, and an endpoint with a generated id
lab_site 3 none        # the stranger, 198.51.100.53

lab_spawn h1 "$LAB_DIR/gateway.log" "$PEERTEST" -s $SERVER serve --fixed-id GW-A
lab_spawn h2 "$LAB_DIR/generated.log" "$PEERTEST" -s $SERVER serve
for log in gateway generated; do
  lab_wait_for 30 grep -qs '^registered yes' "$LAB_DIR/$log.log" ||
    lab_die "$log did not register within 30 s: $(cat "$LAB_DIR/$log.log")"
done
lab_spawn h2 "$LAB_DIR/tunnel.out" "$PEERTEST" -s $SERVER connect --peer GW-A --hold 600
tunnel_pid=$LAB_PID
lab_wait_for 30 grep -qs '^path_kind' "$LAB_DIR/tunnel.out" ||
  lab_die "the client did not connect: $(cat "$LAB_DIR/tunnel.out")"

failures=0
check() {
  if eval "$2"; then printf 'PASS  %s\n' "$1"; else printf 'FAIL  %s\n' "$1"; failures=$((failures + 1)); fi
}
# forge TYPE ARGS...: one burst to every port of both NATs, from both addresses of the
# server (an endpoint uses the one that answered its probe first).
forge() {
  local nat from
  for nat in "${NATS[@]}"; do
    for from in "${SERVER_ADDRESSES[@]}"; do
      lab_exec h3 "$FORGE" --to "$nat" --ports 2000-65000 --from "$from:8888" --rounds 2 \
        --type "$@" >/dev/null || lab_die "varaved-forge failed"
    done
  done
}
# shellcheck disable=SC2317 # called through check's eval
tunnel_alive() { sleep 2 && ! grep -qs '^final_state' "$LAB_DIR/tunnel.out"; }

forge 0x2004 --empty
check "the tunnel survived forged PEER_CLOSE packets" tunnel_alive
for id in 1 2 3; do forge 0x1015 --text "0|$id"; done
check "the tunnel survived forged connect refusals" tunnel_alive
forge 0x1008 --text '0|0|2147483647|0|0|0|0'
sleep 3  # a refused endpoint prints its new state
kill -TERM "$tunnel_pid" 2>/dev/null
wait "$tunnel_pid" 2>/dev/null
check "the tunnel is still connected at the end" "grep -qx 'final_state 1' '$LAB_DIR/tunnel.out'"
for log in gateway generated; do
  check "the $log endpoint stayed registered through forged refusals" \
    "! grep -q '^server_state -' '$LAB_DIR/$log.log'"
done
# The bursts left an unanswered flow from the server's address to every port in each
# NAT's connection tracking, which can keep a new flow to the server from getting a
# public port; they expire after 30 s.
sleep 31
lab_exec h2 timeout 60 "$PEERTEST" -s $SERVER connect --peer GW-A >"$LAB_DIR/after.out" 2>&1
check "a new client still reaches the gateway" "grep -qx 'state 1' '$LAB_DIR/after.out'"
if ((failures > 0)); then
  for file in gateway.log generated.log tunnel.out after.out; do
    printf '  %s:\n' "$file"
    sed 's/^/        /' "$LAB_DIR/$file"
  done
  exit 1
fi
exit 0
