#!/usr/bin/env bash
# A gateway key rotated while clients use it. The operator runs --rotate-key (a short
# grace period here) and reloads the gateway: it announces the next key inside every
# channel, and the connected client pins it ahead. After the switch the gateway is
# restarted (its sessions drop): the connected client reconnects by itself under the new
# key without a refusal, and the rendezvous server still takes the gateway's serial. A
# client that was away the whole time is refused (exit 13) with both fingerprints and
# accepts the new key with --gateway-key.
# Exit 0 pass, 1 fail, 77 skipped (needs root, ip netns).
#   key_rotation.sh [BUILD_DIR]
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
lab_test_begin "${1:-}" daemons/gateway/varaved-gateway

fail() {
  printf 'FAIL  %s\n' "$1"
  for log in gateway present away; do
    printf -- '--- %s\n' "$log"
    tail -n 20 "$LAB_DIR/$log.log" 2>/dev/null | sed 's/^/        /'
  done
  exit 1
}
pass() { printf 'PASS  %s\n' "$1"; }
gateway=("$LAB_BUILD/daemons/gateway/varaved-gateway" --config "$LAB_DIR/gateway.toml")
public_key() { "${gateway[@]}" --show-key | sed -n 's/^public key: //p'; }

lab_wan
lab_rdv
lab_rdv_start
lab_site 1 none
lab_site 2 masquerade
lab_site 3 masquerade
lab_gateway_file GW-ROTATE
lab_gateway_start 1 || fail "the gateway did not register"
gateway_pid=$LAB_PID
first_key=$(public_key)

# The client that will be away: it pins the first key, then leaves.
lab_client_connect 3 GW-ROTATE away || fail "the later-absent client did not connect"
kill -TERM "$LAB_PID"
wait "$LAB_PID" 2>/dev/null
lab_client_connect 2 GW-ROTATE present || fail "the present client did not connect"
present_pid=$LAB_PID
grep -qx "GW-ROTATE $first_key" "$LAB_DIR/present-settings/known_gateways" ||
  fail "the present client did not pin the first key"

"${gateway[@]}" --rotate-key --grace 8 >"$LAB_DIR/rotation.txt" 2>&1 || fail "--rotate-key failed: $(cat "$LAB_DIR/rotation.txt")"
next_key=$(sed -n 's/^next key: //p' "$LAB_DIR/rotation.txt")
[[ -n $next_key && $next_key != "$first_key" ]] || fail "--rotate-key printed no new key"
kill -HUP "$gateway_pid"
lab_wait_for 10 grep -qx "GW-ROTATE next $next_key" "$LAB_DIR/present-settings/known_gateways" ||
  fail "the connected client did not pin the announced key ahead"
pass "announced after a reload; the connected client pinned it ahead: $(grep -o 'announced its next key [^ ]*' "$LAB_DIR/present.log")"

lab_wait_for 15 grep -q 'key rotation: switched' "$LAB_DIR/gateway.log" || fail "the gateway did not switch keys"
[[ $(public_key) == "$next_key" ]] || fail "the key file does not hold the new key after the switch"
kill -TERM "$gateway_pid"
wait "$gateway_pid" 2>/dev/null
mv "$LAB_DIR/gateway.log" "$LAB_DIR/gateway-before.log"
lab_gateway_start 1 || fail "the gateway did not register again after the switch (its serial is bound at the server)"
lab_wait_for 60 bash -c "(( \$(grep -c '^IP:' '$LAB_DIR/present.log') >= 2 ))" ||
  fail "the present client did not reconnect after the switch"
! grep -q '(-13)' "$LAB_DIR/present.log" || fail "the present client was refused the new key"
grep -qx "GW-ROTATE $next_key" "$LAB_DIR/present-settings/known_gateways" ||
  fail "the present client did not pin the new key"
pass "after the switch and a restart the present client reconnected under the new key without a refusal"

kill -TERM "$present_pid"
wait "$present_pid" 2>/dev/null
lab_client_start 3 GW-ROTATE away
wait "$LAB_PID"
status=$?
[[ $status == 13 ]] || fail "the client away the whole time: exit $status, not 13"
grep -q "Pinned SHA256:.*offered SHA256:" "$LAB_DIR/away.log" ||
  grep -q 'SHA256:.*SHA256:' "$LAB_DIR/away.log" || fail "the refusal does not name both fingerprints"
pass "the client away the whole time was refused (exit 13): $(grep -m1 -o 'Pinned SHA256:[^ ]*, offered SHA256:[^ .]*' "$LAB_DIR/away.log")"
lab_client_connect 3 GW-ROTATE away --gateway-key "$next_key" ||
  fail "the away client did not connect with --gateway-key"
pass "it accepted the new key with --gateway-key"
kill -TERM "$LAB_PID" 2>/dev/null
echo "key_rotation: all checks passed"
