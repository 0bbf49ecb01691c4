#!/usr/bin/env bash
# Relay port pairs under a flood of introductions: a stranger on the public side who
# knows a gateway's serial asks for many introductions to it at once, and a client
# behind a symmetric NAT must still reach that gateway (also behind a symmetric NAT)
# through a relay pair. Exit 0 pass, 1 fail, 77 skipped (needs root, ip netns and nft).
#   relay_share.sh [BUILD_DIR]   BUILD_DIR holds daemons/, cli/ and tools/ (build/release)
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
lab_test_begin "${1:-}" tools/varaved-peertest tools/varaved-forge
PEERTEST=$LAB_BUILD/tools/varaved-peertest
FORGE=$LAB_BUILD/tools/varaved-forge
SERVER=198.51.100.1
SRV_REGISTER=0x1007
SRV_CONNECT=0x1013
FLOOD=12 # more introductions than the 8 pairs one endpoint may take part in

lab_wan
lab_rdv
lab_rdv_start
lab_site 1 symmetric # the gateway
lab_site 2 symmetric # its client
lab_site 3 none      # the stranger, 198.51.100.53

lab_spawn h1 "$LAB_DIR/gateway.log" "$PEERTEST" -s "$SERVER" serve --fixed-id GW-SYM
lab_wait_for 30 grep -qs '^registered yes' "$LAB_DIR/gateway.log" || {
  sed 's/^/        /' "$LAB_DIR/gateway.log"
  lab_die "the gateway did not register within 30 s"
}

# The stranger registers an id of its own, then asks for introductions to the gateway,
# each as a new connection.
lab_exec h3 "$FORGE" --to "$SERVER:8888" --type "$SRV_REGISTER" --text STRANGER >/dev/null ||
  lab_die "varaved-forge failed"
for ((connection = 1; connection <= FLOOD; connection++)); do
  lab_exec h3 "$FORGE" --to "$SERVER:8888" --type "$SRV_CONNECT" \
    --text "GW-SYM|0|STRANGER|$connection|23|4||1|||" >/dev/null || lab_die "varaved-forge failed"
done

lab_exec h2 timeout 60 "$PEERTEST" -s "$SERVER" connect --peer GW-SYM --messages 20 \
  >"$LAB_DIR/client.out" 2>&1
status=$?
value() { awk -v key="$1" '$1 == key { $1 = ""; sub(/^ /, ""); print }' "$LAB_DIR/client.out" | tail -n 1; }

name="a client behind a symmetric NAT connects through a relay after $FLOOD forged introductions"
if [[ $status == 0 && $(value state) == 1 && $(value path_kind) == 4 &&
  $(value messages_ok) == "20 of 20" ]]; then
  printf 'PASS  %s (%s s, %s)\n' "$name" "$(value seconds_to_state)" "$(value path)"
  exit 0
fi
printf 'FAIL  %s: exit %s, state %s, path kind %s\n' "$name" "$status" "$(value state)" \
  "$(value path_kind)"
sed 's/^/        /' "$LAB_DIR/client.out"
echo "rendezvous.log:"
sed 's/^/        /' "$LAB_DIR/rendezvous.log"
exit 1
