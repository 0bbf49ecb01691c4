#!/usr/bin/env bash
# The engine recovers from a rendezvous server that goes away and comes back: a host
# behind masquerade stays registered, the server is stopped, the engine resets itself
# (a new local port), the server is started again and the same engine registers anew.
# Exit 0 pass, 1 fail, 77 skipped (needs root, ip netns and nft).
#   recovery.sh [BUILD_DIR]   BUILD_DIR holds daemons/ and cli/ (build/release)
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
lab_test_begin "${1:-}"

server_args=(--keepalive-interval 6)
lab_wan
lab_rdv
lab_rdv_start "${server_args[@]}"
lab_site 1 masquerade

watch=$LAB_DIR/watch.out
lab_spawn h1 "$watch" "$LAB_BUILD/cli/varaved-cli" netcheck --server 198.51.100.1 --watch 150

fail() {
  printf 'FAIL  %s\n' "$1"
  sed 's/^/        /' "$watch"
  exit 1
}
# The watch lines after line $mark: "[  t s] state S, NAT N, local port P, ...".
mark=0
since_mark() { tail -n +$((mark + 1)) "$watch" | grep '^\['; }
set_mark() { mark=$(wc -l <"$watch"); }
registered_since_mark() { since_mark | grep -q '] state 1,'; }
port_of() { sed -n 's/.*, local port \([0-9]*\),.*/\1/p'; }
other_port_since_mark() { since_mark | port_of | grep -qvx "$first_port"; }
dropped_since_mark() { since_mark | grep -q "] state 0, .*, local port $first_port,"; }

lab_wait_for 20 registered_since_mark || fail "not registered within 20 s"
first_port=$(since_mark | grep '] state 1,' | tail -1 | port_of)
printf 'PASS  registered, local port %s\n' "$first_port"

set_mark
lab_rdv_stop
stopped=$SECONDS
lab_wait_for 80 other_port_since_mark || fail "no reset to a new local port within 80 s of the server stopping"
dropped_since_mark || fail "reset without first leaving state 1"
printf 'PASS  engine left state 1 and reset to local port %s, %d s after the server stopped\n' \
  "$(since_mark | port_of | grep -vx "$first_port" | head -1)" $((SECONDS - stopped))

set_mark
lab_rdv_start "${server_args[@]}"
started=$SECONDS
lab_wait_for 40 registered_since_mark || fail "not registered again within 40 s of the server's restart"
printf 'PASS  registered again %d s after the server restarted\n' $((SECONDS - started))
cat "$watch"
echo "recovery: all checks passed"
