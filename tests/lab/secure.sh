#!/usr/bin/env bash
# The encrypted tunnel against an eavesdropper and an attacker on the public side.
#   a  a capture on the client router's public port: a legacy gateway (encryption "off")
#      is refused (exit 14) by a client that has not allowed its legacy login, and nothing
#      of the account or the password is read from the capture; once allowed
#      (--allow-legacy) the account, the password and a ping's payload are read from it;
#      with the default (encrypted) none of them is, neither in clear nor deciphered the
#      legacy way
#   b  from a host on the public segment, with the client's public endpoint as forged
#      source: captured sealed datagrams replayed, one with a bit flipped, one under
#      another key, forged TUNNEL_HELLO and TUNNEL_HELLO_REPLY datagrams; and on
#      connections of its own a short hello, a second hello, a forged channel message
#      and a login in clear. The gateway counts the replays, the forgeries and the failed
#      handshake, answers nothing but the first hello, the tunnel stays up and nothing
#      reaches the gateway's LAN (the same replays into a legacy tunnel do); a PEER_CLOSE
#      forged from each end's public endpoint to the other's ends nothing (each side asks
#      the other inside the channel), and the client's own end is a goodbye in the channel
#   c  a new gateway key: the rendezvous server refuses the serial to it until the
#      operator frees the binding (--forget-binding and SIGHUP); then the client refuses
#      it (exit 13) until it is pinned with --gateway-key; the
#      pinned gateway back on "off" is refused (exit 14); a legacy gateway works with a
#      client that allowed it (part a)
#   d  VARAVED_REKEY_SECONDS=10 on both sides and sessions renewed every RENEW_SECONDS
#      (environment, default 10; a fresh handshake inside the connection), iperf3 through
#      the tunnel for REKEY_SECONDS (default 25): every renewal in both logs, no
#      reconnection, no one-second interval near zero
# Exit 0 pass, 1 fail, 77 skipped (needs root, ip netns, nft, tcpdump, iperf3, jq).
#   secure.sh [BUILD_DIR [REKEY_SECONDS]]
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
# shellcheck source=tests/lab/eavesdrop.sh
source "$(dirname "$0")/eavesdrop.sh"
for tool in tcpdump iperf3 jq; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (scripts/setup installs it)"; exit 77; }
done
lab_test_begin "${1:-}" daemons/gateway/varaved-gateway tools/varaved-forge tools/varaved-peertest
rekey_seconds=${2:-25}
renew_seconds=${RENEW_SECONDS:-10}
account=lab-account-7f3
password=lab-password-c91e
pattern=5ec2e7a11ed0c0de  # the pings' payload
lab_wan
lab_rdv
lab_rdv_start --bindings "$LAB_DIR/bindings"
lab_site 1 masquerade hosts=2
lab_site 2 masquerade
lab_site 3 none  # the attacker, 198.51.100.53
lan_host=$(lab_host_name 1 2)
lab_exec h1 sysctl -qw net.ipv4.ip_forward=1
ip -n "$(lab_host 1 2)" route add 10.8.0.0/24 via 10.1.0.2


# Starts the gateway with `encryption = $1` and the environment in the rest.
gateway_start() {
  sed "s/^encryption = .*/encryption = \"$1\"/" "$LAB_DIR/gateway.template" >"$LAB_DIR/gateway.toml"
  : >"$LAB_DIR/gateway.log"
  lab_spawn h1 "$LAB_DIR/gateway.log" env "${@:2}" "$LAB_BUILD/daemons/gateway/varaved-gateway" \
    --config "$LAB_DIR/gateway.toml" -vv
  gateway_pid=$LAB_PID
  lab_wait_for 20 grep -q 'rendezvous state 1' "$LAB_DIR/gateway.log" || fail "the gateway did not register"
  local tap
  tap=$(sed -n 's/.*adapter \([^,]*\),.*/\1/p' "$LAB_DIR/gateway.log" | head -n 1)
  lab_exec h1 ip link set "$tap" up
}
# Even at -vv no log names the password (each gateway log is checked before the next start).
no_password_in_logs() {
  ! grep -l -- "$password" "$LAB_DIR"/gateway.log "$LAB_DIR"/client*.log ||
    fail "the password is in the logs above"
}
gateway_stop() {
  kill -TERM "$gateway_pid"
  wait "$gateway_pid" 2>/dev/null
  no_password_in_logs
}
cat >"$LAB_DIR/gateway.template" <<CONF
rendezvous = "198.51.100.1"
serial = "GW-SEC"
encryption = "preferred"
key_file = "gateway.key"
address = "10.8.0.1"
netmask = "255.255.255.0"
pool_first = "10.8.0.10"
pool_last = "10.8.0.20"
routes = ["10.1.0.0|255.255.255.0"]
[[account]]
name = "$account"
password = "$password"
CONF

# The client on h2 in the background (client_start LOG ARGS...), or in the foreground
# until it ends (client_run LOG ARGS...: its exit status).
client_command=(env VARAVED_HOST_RECORD="$LAB_DIR/host-record" VARAVED_RESOLV_CONF="$LAB_DIR/resolv.conf"
  VARAVED_LAB_PASSWORD="$password" "$LAB_BUILD/cli/varaved-cli" connect --server 198.51.100.1
  --serial GW-SEC --account "$account" --password-env VARAVED_LAB_PASSWORD
  --known-gateways "$LAB_DIR/known_gateways" -vv)
client_start() {
  lab_spawn h2 "$LAB_DIR/$1.log" "${client_command[@]}" "${@:2}"
  client_pid=$LAB_PID
  lab_wait_for 60 grep -q '^encryption:' "$LAB_DIR/$1.log" || fail "the client ($1) did not connect"
  lab_wait_for 20 lab_exec h2 ping -c 1 -W 1 10.1.0.3 >/dev/null || fail "no path to the LAN ($1)"
}
client_stop() {
  kill -TERM "$client_pid"
  wait "$client_pid" 2>/dev/null
}
client_run() {
  timeout 120 ip netns exec "$(lab_host 2)" "${client_command[@]}" "${@:2}" >"$LAB_DIR/$1.log" 2>&1
}


# The attacker on h3 aims at what the client sent in capture $1: its datagrams of tunnel
# type $2 (peer datagram 'P' 1 0x2010, 8 bytes, then the tunnel message or sealed frame)
# into `replays`, and `forge` sends from the client's public endpoint to the gateway's.
attacker_aim() {
  udp_payloads "$1" | grep "^198\.51\.100\.12\..* 50012010........$2" >"$LAB_DIR/$1.sent" ||
    fail "no datagram of type $2 from the client in the capture"
  local source destination
  read -r source destination _ < <(tail -n 1 "$LAB_DIR/$1.sent")
  forge=(lab_exec h3 "$LAB_BUILD/tools/varaved-forge" --to "${destination%.*}:${destination##*.}"
    --from "${source%.*}:${source##*.}")
  mapfile -t replays < <(awk -v s="$source" -v d="$destination" '$1 == s && $2 == d { print $3 }' \
    "$LAB_DIR/$1.sent")
}
# Whether a ping with the pattern is in the LAN capture $1.
reached_lan() {
  tcpdump -r "$LAB_DIR/$1.pcap" -nn -x 2>/dev/null |
    awk '!/^[0-9]/ { for (i = 2; i <= NF; i++) printf "%s", $i }' | grep -q "$pattern"
}

# --- a and c: the legacy gateway: refused until the user allows it --------------------
gateway_start off
capture_start r2 wan0 unallowed udp
client_run client-unallowed
status=$?
capture_stop
[[ $status == 14 ]] || fail "a legacy gateway not allowed: exit $status, not 14"
grep -q -- "--allow-legacy" "$LAB_DIR/client-unallowed.log" || fail "no advice how to allow the legacy login"
found=$(secrets_found unallowed)
[[ $found == "no no no" ]] || fail "refused legacy gateway: account, password, ping payload found: $found"
pass "a legacy gateway not allowed is refused (exit 14), nothing readable in the capture ($found)"
capture_start r2 wan0 legacy udp
client_start client-legacy --allow-legacy
lab_exec h2 ping -c 3 -i 0.2 -p "$pattern" 10.1.0.3 >/dev/null || fail "ping through the legacy tunnel"
capture_stop
# The control for part b: the legacy format takes the same replays.
attacker_aim legacy 1012
capture_start "$lan_host" eth0 lan-legacy icmp
"${forge[@]}" "${replays[@]/#/--bytes=}" >/dev/null || fail "forge: legacy replays"
capture_stop
reached_lan lan-legacy || fail "replayed legacy pings did not reach the LAN"
pass "legacy: ${#replays[@]} replayed frames taken, the pings among them reached the LAN"
client_stop
grep -q '^encryption: none: NOT ENCRYPTED' "$LAB_DIR/client-legacy.log" || fail "no legacy encryption line"
[[ $(cat "$LAB_DIR/known_gateways") == "GW-SEC legacy" ]] || fail "the choice was not recorded as 'GW-SEC legacy'"
pass "a legacy gateway works with a client that allowed it (recorded as 'GW-SEC legacy')"
found=$(secrets_found legacy)
[[ $found == "yes yes yes" ]] || fail "legacy capture: account, password, ping payload found: $found"
pass "legacy: account, password and ping payload read from the capture ($found)"

# --- a: the encrypted tunnel, the client pins the key --------------------------------
gateway_stop
rm "$LAB_DIR/known_gateways"  # the user takes the legacy choice back
gateway_start preferred
gateway_key=$(lab_exec h1 "$LAB_BUILD/daemons/gateway/varaved-gateway" --config "$LAB_DIR/gateway.toml" \
  --show-key | sed -n 's/^public key: //p')
[[ ${#gateway_key} == 44 ]] || fail "--show-key printed no key"
capture_start r2 wan0 encrypted udp
client_start client
lab_exec h2 ping -c 3 -i 0.2 -p "$pattern" 10.1.0.3 >/dev/null || fail "ping through the encrypted tunnel"
capture_stop
grep -q '^encryption: Noise_NX_25519_ChaChaPoly_SHA256, gateway key ' "$LAB_DIR/client.log" ||
  fail "no encryption line"
grep -qx "GW-SEC $gateway_key" "$LAB_DIR/known_gateways" || fail "the gateway's key was not pinned"
pass "encrypted, and the key of --show-key pinned on first contact"
found=$(secrets_found encrypted)
[[ $found == "no no no" ]] || fail "encrypted capture: account, password, ping payload found: $found"
pass "encrypted: neither account, password nor ping payload in the capture ($found)"

# --- b: replayed, altered and forged datagrams from the public side ------------------
security_lines_above() { (($(grep -c '^security:' "$LAB_DIR/gateway.log") > $1)); }
security_line() {
  local before
  before=$(grep -c '^security:' "$LAB_DIR/gateway.log")
  kill -USR1 "$gateway_pid"
  lab_wait_for 5 security_lines_above "$before" || fail "no security line on SIGUSR1"
  grep '^security:' "$LAB_DIR/gateway.log" | tail -n 1
}
counter() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<"$2"; }
# The client's sealed datagrams: "SOURCE DESTINATION PAYLOAD" (peer datagram 'P' 1 0x2010,
# 8 bytes, then the sealed frame of type 0x1023).
attacker_aim encrypted 1023
random_hex() { head -c "$1" /dev/urandom | od -An -v -tx1 | tr -d ' \n'; }
frame=${replays[0]:16}  # the sealed frame without the peer datagram's header
# A flipped bit in the counter (header byte 8: 2^24 ahead of any counter of this test),
# so that the window takes it as new and only the tag can tell.
flipped=${frame:0:16}$(printf '%02x' $((0x${frame:16:2} ^ 0x01)))${frame:18}
other_key=${frame:0:8}0000000100000001$(random_hex $((${#frame} / 2 - 12)))
hello=1020000000210028$(random_hex 32)0100000000000000  # offers ChaCha20-Poly1305
reply=1021000000600060$(random_hex 96)

before=$(security_line)
capture_start "$lan_host" eth0 lan icmp
"${forge[@]}" "${replays[@]/#/--bytes=}" >/dev/null || fail "forge: replays"
"${forge[@]}" --datagram "$flipped" --datagram "$other_key" >/dev/null || fail "forge: altered frames"
"${forge[@]}" --datagram "$hello" --datagram "$reply" >/dev/null || fail "forge: handshake messages"
# A stranger's own connections: a hello one byte short (a failed handshake); a hello,
# a second hello (which must not swap the keys), a forged message of the channel and a
# login in clear: one reply to the first hello and nothing else.
stranger() { lab_exec h3 timeout 90 "$LAB_BUILD/tools/varaved-peertest" -s 198.51.100.1 connect --peer GW-SEC "$@"; }
stranger --send "10200000001f0020$(random_hex 32)" >"$LAB_DIR/stranger1.log" || fail "stranger: no connection"
stranger --send "$hello" --send "$hello" --send "1022000000400040$(random_hex 64)" \
  --send "1010000000480048$(hex "$account" | cut -c1-64)$(random_hex 40)" >"$LAB_DIR/stranger2.log" ||
  fail "stranger: no connection"
[[ $(grep -c '^received' "$LAB_DIR/stranger2.log") == 1 && $(grep -c '^received 1021' "$LAB_DIR/stranger2.log") == 1 ]] ||
  fail "not one TUNNEL_HELLO_REPLY and nothing else: $(grep '^received' "$LAB_DIR/stranger2.log")"
after=$(security_line)
lab_exec h2 ping -c 3 -i 0.2 10.1.0.3 >/dev/null || fail "the tunnel is down after the attack"
capture_stop
printf '      before: %s\n      after:  %s\n' "$before" "$after"
rise() { echo $(($(counter "$1" "$after") - $(counter "$1" "$before"))); }
(($(rise replayed) + $(rise stale) >= ${#replays[@]})) || fail "replays not counted"
(($(rise forged) >= 2)) || fail "altered frames not counted as forged"
(($(rise handshakes_failed) >= 2)) || fail "the short hello and the second hello not counted as failed handshakes"
(($(rise channel_refused) >= 2)) || fail "the forged channel message and the plain login not counted"
(($(rise malformed) >= 2)) || fail "handshake messages sent as datagrams into the session not counted"
(($(counter frames_opened "$after") > $(counter frames_opened "$before"))) || fail "no frame opened"
# The capture saw the tunnel's own pings after the attack, so an empty one cannot pass.
tcpdump -r "$LAB_DIR/lan.pcap" -nn icmp 2>/dev/null | grep -q 'echo request' ||
  fail "the LAN capture holds none of the tunnel's pings"
if reached_lan lan; then fail "a replayed ping reached the gateway's LAN"; fi
pass "${#replays[@]} replays, a flipped bit, another key, a short and a second hello, a forged channel message, a plain login and forged handshake datagrams counted and unanswered; the tunnel is up; nothing reached the LAN"

# A PEER_CLOSE forged from each end's public endpoint to the other's: each side asks the
# other inside the channel, gets its answer, and the tunnel goes on.
read -r client_end gateway_end _ < <(tail -n 1 "$LAB_DIR/encrypted.sent")
close_from() {
  lab_exec h3 "$LAB_BUILD/tools/varaved-forge" --to "${2%.*}:${2##*.}" --from "${1%.*}:${1##*.}" \
    --type 0x2004 --empty >/dev/null || fail "forge: PEER_CLOSE"
}
close_from "$gateway_end" "$client_end"
close_from "$client_end" "$gateway_end"
lab_exec h2 ping -c 25 -i 0.2 -W 1 10.1.0.3 >"$LAB_DIR/ping-close.log" || fail "ping after the forged closes"
grep -q ' 0% packet loss' "$LAB_DIR/ping-close.log" || fail "pings lost after the forged closes: $(tail -n 2 "$LAB_DIR/ping-close.log")"
(($(grep -c '^IP:' "$LAB_DIR/client.log") == 1)) || fail "the client reconnected after a forged PEER_CLOSE"
grep -q 'PEER_CLOSE in its name was not its own' "$LAB_DIR/client.log" || fail "the client did not ask the gateway"
grep -q "PEER_CLOSE in the client's name was not the client's" "$LAB_DIR/gateway.log" || fail "the gateway did not ask the client"
pass "PEER_CLOSE forged on the tunnel's 4-tuple both ways ($client_end, $gateway_end): asked about inside the channel, ignored, 25 pings in 5 s all answered"
client_stop
grep -q 'the client said goodbye' "$LAB_DIR/gateway.log" || fail "the client ended without a goodbye in the channel"
pass "the client's end reached the gateway as a goodbye inside the channel"

# --- c: a changed gateway key, then a downgrade ------------------------------------
gateway_stop
rm "$LAB_DIR/gateway.key"
grep -q '^GW-SEC ' "$LAB_DIR/bindings" || fail "the rendezvous server did not keep the serial's binding"
# The serial is bound to the old key: the new one is refused until the operator frees it.
: >"$LAB_DIR/gateway.log"
lab_spawn h1 "$LAB_DIR/gateway.log" "$LAB_BUILD/daemons/gateway/varaved-gateway" \
  --config "$LAB_DIR/gateway.toml" -v
gateway_pid=$LAB_PID
lab_wait_for 20 grep -q 'rendezvous state -2' "$LAB_DIR/gateway.log" ||
  fail "a new gateway key took the serial bound to the old one: $(grep 'rendezvous state' "$LAB_DIR/gateway.log" | tail -n 1)"
gateway_stop
lab_exec rdv "$LAB_BUILD/daemons/rendezvous/varaved-rendezvous" -a 198.51.100.1 \
  --bindings "$LAB_DIR/bindings" --forget-binding GW-SEC >/dev/null || fail "--forget-binding failed"
kill -HUP "$LAB_RDV_PID"
lab_wait_for 5 grep -q 'reloaded: .*, 0 fixed ids bound' "$LAB_DIR/rendezvous.log" || fail "the rendezvous server did not reload"
pass "a new gateway key is refused the serial (state -2) until the operator frees it"
gateway_start preferred VARAVED_REKEY_SECONDS=10
new_key=$(lab_exec h1 "$LAB_BUILD/daemons/gateway/varaved-gateway" --config "$LAB_DIR/gateway.toml" \
  --show-key | sed -n 's/^public key: //p')
[[ -n $new_key && $new_key != "$gateway_key" ]] || fail "no new key after the key file was replaced"
client_run client-changed
status=$?
[[ $status == 13 ]] || fail "a changed gateway key: exit $status, not 13"
grep -q -- "--gateway-key" "$LAB_DIR/client-changed.log" || fail "no advice how to accept the new key"
pass "a changed gateway key is refused (exit 13): $(grep -m1 -i 'gateway-key' "$LAB_DIR/client-changed.log")"

# --- d: the new key accepted deliberately, keys replaced under load -----------------
client_command=(env VARAVED_REKEY_SECONDS=10 VARAVED_RENEW_SECONDS="$renew_seconds" "${client_command[@]:1}")
client_start client-rekey --gateway-key "$new_key"
grep -qx "GW-SEC $new_key" "$LAB_DIR/known_gateways" || fail "--gateway-key did not replace the pin"
pass "the new key accepted with --gateway-key"
lab_spawn "$lan_host" "$LAB_DIR/iperf-server.log" iperf3 -s -1
lab_wait_for 5 grep -q listening "$LAB_DIR/iperf-server.log" || sleep 1
lab_exec h2 iperf3 -c 10.1.0.3 -t "$rekey_seconds" -i 1 --json >"$LAB_DIR/iperf.json" ||
  fail "iperf3 through the tunnel failed: $(jq -r .error "$LAB_DIR/iperf.json")"
rates=$(jq -r '[.intervals[].sum.bits_per_second / 1e6 | floor] | @sh' "$LAB_DIR/iperf.json")
median=$(jq '[.intervals[].sum.bits_per_second] | sort | .[length / 2 | floor]' "$LAB_DIR/iperf.json")
lowest=$(jq '[.intervals[].sum.bits_per_second] | min' "$LAB_DIR/iperf.json")
echo "      Mbit/s each second: $rates"
echo "      $(security_line)"
(($(grep -c '^IP:' "$LAB_DIR/client-rekey.log") == 1)) || fail "the client reconnected under rekeying"
lab_exec h2 ping -c 3 -i 0.2 10.1.0.3 >/dev/null || fail "no ping after the load"
renewals=$(grep -c 'session renewed (fresh keys' "$LAB_DIR/client-rekey.log")
gateway_renewals=$(grep -c 'session renewed (fresh keys)' "$LAB_DIR/gateway.log")
((renewals >= rekey_seconds / renew_seconds - 1)) || fail "$renewals renewals in $rekey_seconds s (every $renew_seconds s)"
((gateway_renewals == renewals)) || fail "the client logged $renewals renewals, the gateway $gateway_renewals"
jq -e "$lowest >= $median / 5" <<<null >/dev/null || fail "a one-second interval near zero"
pass "$rekey_seconds s of iperf3, $renewals sessions renewed (every $renew_seconds s, in both logs): no reconnection, no interval below a fifth of the median"
client_stop

gateway_stop
gateway_start off
client_run client-downgrade
status=$?
[[ $status == 14 ]] || fail "a pinned gateway without encryption: exit $status, not 14"
pass "the pinned gateway back on the legacy format is refused (exit 14)"
gateway_stop
grep -q "login of \"$account\" at gateway GW-SEC accepted" "$LAB_DIR"/client*.log ||
  fail "no login line in the clients' logs"
pass "no password in the gateway's and the clients' logs at -vv"
echo "secure: all checks passed"
