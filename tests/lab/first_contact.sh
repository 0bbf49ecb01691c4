#!/usr/bin/env bash
# First contacts with a gateway whose key the client has not pinned, watched from the
# client router's public port (scripts/lab): the password must never be readable there,
# neither in clear nor deciphered the legacy way.
#   a  the client's TUNNEL_HELLO dropped on the path for 3 s: it still logs in inside
#      the encrypted channel, once
#   b  FIRST_CONTACTS (default 3) first contacts at 30 % loss each way: every one ends
#      encrypted or refused, none in the legacy format
#   c  impostors on the gateway's host register the gateway's serial, one plainly, one
#      with a key of its own: the rendezvous server refuses both (the serial is bound to
#      the gateway's key), the gateway stays registered, the first contact meets it
#      encrypted, and the password stays unreadable
#   d  a legacy gateway that closes a connection on message types it does not know: the
#      client that has not allowed its legacy login is refused at once (exit 14); with
#      --allow-legacy it logs in at its first attempt (the times are printed), readably
# Exit 0 pass, 1 fail, 77 skipped (needs root, ip netns, nft, tcpdump).
#   first_contact.sh [BUILD_DIR]
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
# shellcheck source=tests/lab/eavesdrop.sh
source "$(dirname "$0")/eavesdrop.sh"
command -v tcpdump >/dev/null || { echo "skipped: tcpdump is missing (scripts/setup installs it)"; exit 77; }
lab_test_begin "${1:-}" daemons/gateway/varaved-gateway tools/varaved-forge tools/varaved-peertest
contacts=${FIRST_CONTACTS:-3}
account=lab-account-4d1
password=lab-password-77be
pattern=5ec2e7a11ed0c0de  # no ping carries it here: it must never be found
lab_wan
lab_rdv
lab_rdv_start
lab_site 1 masquerade
lab_site 2 masquerade


# Starts the gateway with `encryption = $1` and the environment in the rest.
gateway_start() {
  cat >"$LAB_DIR/gateway.toml" <<CONF
rendezvous = "198.51.100.1"
serial = "GW-FIRST"
encryption = "$1"
key_file = "gateway.key"
address = "10.8.0.1"
netmask = "255.255.255.0"
pool_first = "10.8.0.10"
pool_last = "10.8.0.20"
[[account]]
name = "$account"
password = "$password"
CONF
  : >"$LAB_DIR/gateway.log"
  lab_spawn h1 "$LAB_DIR/gateway.log" env "${@:2}" "$LAB_BUILD/daemons/gateway/varaved-gateway" \
    --config "$LAB_DIR/gateway.toml" -v
  gateway_pid=$LAB_PID
  lab_wait_for 20 grep -q 'rendezvous state 1' "$LAB_DIR/gateway.log" || fail "the gateway did not register"
}
gateway_stop() {
  kill -TERM "$gateway_pid"
  wait "$gateway_pid" 2>/dev/null
}

client_command=(env VARAVED_HOST_RECORD="$LAB_DIR/host-record" VARAVED_RESOLV_CONF="$LAB_DIR/resolv.conf"
  VARAVED_LAB_PASSWORD="$password" "$LAB_BUILD/cli/varaved-cli" connect --server 198.51.100.1
  --serial GW-FIRST --account "$account" --password-env VARAVED_LAB_PASSWORD
  --known-gateways "$LAB_DIR/known_gateways" -v)
# Runs a first contact (no pin) until the client prints its encryption or ends, at most
# $2 seconds, and sets `outcome`: "encrypted", "legacy", "refused N" or "none"; the log is
# $LAB_DIR/$1.log.
contact() {
  local log=$LAB_DIR/$1.log pid status
  outcome=none
  rm -f "$LAB_DIR/known_gateways"
  lab_spawn h2 "$log" "${client_command[@]}" "${@:3}"
  pid=$LAB_PID
  lab_wait_for "$2" grep -qsE '^(encryption:|disconnected)' "$log"
  if grep -q '^encryption: Noise_' "$log"; then
    outcome=encrypted
  elif grep -q '^encryption: none' "$log"; then
    outcome=legacy
  fi
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  status=$?
  if [[ $outcome == none && $status != 0 && $status != 143 ]]; then outcome="refused $status"; fi
}
seconds_since() { echo "$(( $(date +%s%N) / 1000000 - $1 ))"; }
now_ms() { echo "$(( $(date +%s%N) / 1000000 ))"; }

gateway_start preferred
capture_start r2 wan0 contacts udp

# --- a: the hello dropped on the path for 3 s ----------------------------------------
# A stream segment ('P' 1 PEER_DATA, 16 bytes of header) whose message is TUNNEL_HELLO.
ip netns exec "$(lab_router 2)" nft -f - <<'EOF'
table ip hello_drop {
  chain forward {
    type filter hook forward priority -5; policy accept;
    meta l4proto udp @th,64,8 0x50 @th,80,16 0x2007 @th,192,16 0x1020 counter drop
  }
}
EOF
started=$(now_ms)
(sleep 3 && ip netns exec "$(lab_router 2)" nft list table ip hello_drop >"$LAB_DIR/hello_drop.txt" &&
  ip netns exec "$(lab_router 2)" nft delete table ip hello_drop) &
dropper=$!
contact client-dropped 60
wait "$dropper"
dropped=$(sed -n 's/.*counter packets \([0-9]*\).*/\1/p' "$LAB_DIR/hello_drop.txt")
((${dropped:-0} >= 1)) || fail "the rule dropped no hello: $(cat "$LAB_DIR/hello_drop.txt")"
[[ $outcome == encrypted ]] || fail "with the hello dropped for 3 s the first contact ended: $outcome"
(($(grep -c '^IP:' "$LAB_DIR/client-dropped.log") == 1)) || fail "more than one login with the hello dropped"
pass "the hello dropped on the path for 3 s ($dropped copies): logged in encrypted, once, $(seconds_since "$started") ms after the start"

# --- b: first contacts at 30 % loss ----------------------------------------------------
lab_loss r2 30
declare -A outcomes=()
for ((i = 1; i <= contacts; i++)); do
  contact "client-loss-$i" 90
  outcomes[$outcome]=$((${outcomes[$outcome]:-0} + 1))
  [[ $outcome == legacy ]] && fail "first contact $i at 30 % loss went out in the legacy format"
done
ip netns exec "$(lab_ns wan)" nft delete table bridge loss_r2
summary=$(for key in "${!outcomes[@]}"; do printf '%s %s, ' "${outcomes[$key]}" "$key"; done)
((${outcomes[encrypted]:-0} >= 1)) || fail "no first contact at 30 % loss got through: ${summary%, }"
pass "$contacts first contacts at 30 % loss: ${summary%, }; none in the legacy format"
capture_stop
found=$(secrets_found contacts)
[[ $found == "no no no" ]] || fail "the account or the password is readable in the capture of parts a and b: $found"
pass "the capture of parts a and b holds neither the account nor the password ($found)"

# --- c: impostors behind the gateway's NAT claim the serial ---------------------------
# On the gateway's own host, from its public address: the serial is bound to the
# gateway's key at the rendezvous server, which refuses a plain registration and one
# that proves another key.
capture_start r2 wan0 impostor udp
states_before=$(grep -c 'rendezvous state' "$LAB_DIR/gateway.log")
for impostor in plain keyed; do
  proof=()
  [[ $impostor == keyed ]] && proof=(--prove-key "$LAB_DIR/impostor.key")
  lab_spawn h1 "$LAB_DIR/impostor-$impostor.log" "$LAB_BUILD/tools/varaved-peertest" \
    -s 198.51.100.1 serve --fixed-id GW-FIRST "${proof[@]}"
  impostor_pid=$LAB_PID
  lab_wait_for 30 grep -qs '^registered' "$LAB_DIR/impostor-$impostor.log" ||
    fail "the $impostor impostor heard nothing"
  wait "$impostor_pid" 2>/dev/null
  grep -q '^registered refused' "$LAB_DIR/impostor-$impostor.log" ||
    fail "the $impostor impostor took the serial bound to the gateway's key: $(head -n 1 "$LAB_DIR/impostor-$impostor.log")"
done
contact client-impostor 60
capture_stop
[[ $outcome == encrypted ]] || fail "a first contact after the impostors: $outcome"
states_after=$(grep -c 'rendezvous state' "$LAB_DIR/gateway.log")
((states_after == states_before)) || fail "the gateway's registration changed under the impostors: $(grep 'rendezvous state' "$LAB_DIR/gateway.log" | tr '\n' ' ')"
found=$(secrets_found impostor)
[[ $found == "no no no" ]] || fail "the impostors got the account or the password: $found"
pass "impostors on the gateway's host (plain and with a key of their own) refused the serial; the gateway stayed registered, the first contact ended $outcome, nothing readable ($found)"

# --- d: a legacy gateway that closes on unknown message types ------------------------
gateway_stop
gateway_start off VARAVED_GATEWAY_CLOSE_ON_UNKNOWN=1
capture_start r2 wan0 refused udp
started=$(now_ms)
contact client-refused 60
refused_ms=$(seconds_since "$started")
capture_stop
[[ $outcome == "refused 14" ]] || fail "a legacy gateway without --allow-legacy: $outcome, not refused 14"
grep -q -- '--allow-legacy' "$LAB_DIR/client-refused.log" || fail "the refusal does not say how to allow the gateway"
found=$(secrets_found refused)
[[ $found == "no no no" ]] || fail "the refused contact let the account or the password out: $found"
pass "a legacy gateway that closes on the hello: refused (exit 14) in $refused_ms ms, nothing readable ($found)"

capture_start r2 wan0 allowed udp
started=$(now_ms)
contact client-allowed 60 --allow-legacy
allowed_ms=$(seconds_since "$started")
capture_stop
[[ $outcome == legacy ]] || fail "with --allow-legacy the legacy gateway: $outcome"
(($(grep -c '^IP:' "$LAB_DIR/client-allowed.log") == 1)) || fail "more than one attempt with --allow-legacy"
grep -q 'connection [0-9]*: login of ".*" accepted (legacy' "$LAB_DIR/gateway.log" ||
  fail "the gateway did not log the legacy login"
found=$(secrets_found allowed)
[[ $found == "yes yes no" ]] || fail "the allowed legacy login is not the readable legacy format: $found"
pass "with --allow-legacy: logged in at the first attempt in $allowed_ms ms, in the legacy format as chosen ($found)"
gateway_stop
echo "first_contact: all checks passed"
