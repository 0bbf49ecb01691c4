#!/usr/bin/env bash
# How often a connection set-up succeeds at 10 % packet loss: a client behind a NAT
# whose link loses 10 % of the packets both ways opens ATTEMPTS connections to a
# gateway behind another NAT, one after another, each closed once it has connected or
# failed. Passes when at most 1 % of them (and at most one) fail.
# Exit 0 pass, 1 fail, 77 skipped (needs root, ip netns and nft).
#   setup_rate.sh [BUILD_DIR] [ATTEMPTS]   BUILD_DIR holds daemons/, cli/ and tools/
#                                          (build/release); ATTEMPTS defaults to 100
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
lab_test_begin "${1:-}" tools/varaved-peertest
PEERTEST=$LAB_BUILD/tools/varaved-peertest
ATTEMPTS=${2:-100}
ALLOWED_FAILURES=$((ATTEMPTS / 100 > 1 ? ATTEMPTS / 100 : 1))

lab_wan
lab_rdv
lab_rdv_start
lab_site 1 masquerade
lab_site 2 masquerade loss=10

lab_spawn h1 "$LAB_DIR/gateway.log" "$PEERTEST" -s 198.51.100.1 serve --fixed-id GW-A
lab_wait_for 30 grep -qs '^registered yes' "$LAB_DIR/gateway.log" ||
  lab_die "the gateway did not register within 30 s: $(cat "$LAB_DIR/gateway.log")"

started=$SECONDS
lab_exec h2 timeout $((60 + ATTEMPTS * 15)) "$PEERTEST" -s 198.51.100.1 connect --peer GW-A \
  --setups "$ATTEMPTS" >"$LAB_DIR/client.out" 2>&1
connected=$(awk '$1 == "setups_connected" { print $2 }' "$LAB_DIR/client.out")
states=$(awk '$1 == "setup_state" { print $2 }' "$LAB_DIR/client.out" | sort | uniq -c |
  awk '{ printf "%s%s x %s", (NR > 1 ? ", " : ""), $1, $2 }')
printf 'set-ups at 10%% loss: %s of %d connected in %d s (states: %s)\n' "${connected:-none}" \
  "$ATTEMPTS" $((SECONDS - started)) "${states:-none}"
if [[ -n $connected ]] && ((ATTEMPTS - connected <= ALLOWED_FAILURES)); then
  printf 'PASS  at most %d of %d set-ups may fail\n' "$ALLOWED_FAILURES" "$ATTEMPTS"
  exit 0
fi
printf 'FAIL  more than %d of %d set-ups failed\n' "$ALLOWED_FAILURES" "$ATTEMPTS"
sed 's/^/        /' "$LAB_DIR/client.out"
exit 1
