#!/usr/bin/env bash
# A gateway key rotated while clients use it. The operator runs --rotate-key (a short
# grace period here) and reloads the gateway: it announces the next key inside every
# channel, and the connected client pins it ahead. After the switch the gateway is
# restarted (its sessions drop): the connected client reconnects by itself under the new
# key without a refusal, and the rendezvous server still takes the gateway's serial. A
# client that was away the whole time (the service, varavedd, driven by varaved-cli) is
# refused (exit 13) with both fingerprints and accepts the new key with
# `varaved-cli up --gateway-key`.
# Exit 0 pass, 1 fail, 77 skipped (needs root, ip netns).
#   key_rotation.sh [BUILD_DIR]
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
lab_test_begin "${1:-}" daemons/gateway/varaved-gateway service/varavedd

fail() { lab_fail "$1" gateway present away; }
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

# The client that will be away is the service on h3: it pins the first key, then leaves.
mkdir -p "$LAB_DIR/away-run"
printf 'rendezvous = "198.51.100.1"\n' >"$LAB_DIR/varavedd.toml"
service_env=(env VARAVED_CONTROL_SOCKET="$LAB_DIR/away-run/control"
             XDG_CONFIG_HOME="$LAB_DIR/away-config" VARAVED_HOST_RECORD="$LAB_DIR/away-host-record"
             VARAVED_RESOLV_CONF="$LAB_DIR/away-resolv.conf")
lab_spawn h3 "$LAB_DIR/away.log" "${service_env[@]}" "$LAB_BUILD/service/varavedd" \
  --config "$LAB_DIR/varavedd.toml" --state "$LAB_DIR/varavedd.state"
lab_wait_for 20 test -S "$LAB_DIR/away-run/control" || fail "varavedd did not open its socket"
away_cli() { ip netns exec "$(lab_host 3)" "${service_env[@]}" "$LAB_BUILD/cli/varaved-cli" "$@"; }
away_up() { away_cli up --serial GW-ROTATE --account lab --password lab-password --wait 30 "$@"; }
away_up >"$LAB_DIR/away-up.txt" 2>&1 || fail "the later-absent client did not connect: $(cat "$LAB_DIR/away-up.txt")"
away_cli down >/dev/null || fail "the later-absent client did not go down"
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
status=0
away_up >"$LAB_DIR/away-up.txt" 2>&1 || status=$?
[[ $status == 13 ]] || fail "the client away the whole time: exit $status, not 13: $(cat "$LAB_DIR/away-up.txt")"
refusal=$(grep -m1 -o 'Pinned SHA256:[^ ]*, offered SHA256:[^ .]*' "$LAB_DIR/away.log")
[[ -n $refusal ]] || fail "the service's log does not name both fingerprints"
pass "the client away the whole time was refused (exit 13): $refusal"
away_up --gateway-key "$next_key" >"$LAB_DIR/away-up.txt" 2>&1 ||
  fail "up --gateway-key did not connect: $(cat "$LAB_DIR/away-up.txt")"
pass "it accepted the new key with varaved-cli up --gateway-key"
away_cli down >/dev/null
echo "key_rotation: all checks passed"
