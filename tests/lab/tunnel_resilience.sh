#!/usr/bin/env bash
# The tunnel under loss and across a gateway restart: the headless client sits behind a
# NAT whose port drops 5 % of the packets both ways; 20 MB sent through the tunnel to
# the gateway host arrive with the same SHA-256; then the gateway is killed (SIGKILL)
# and started again, and the client must be connected again within 60 s; last the
# client is killed and started again 1 s later, and is let in at once.
# Exit 0 pass, 1 fail, 77 skipped (needs root, ip netns and nft).
#   tunnel_resilience.sh [BUILD_DIR]   BUILD_DIR holds daemons/ and cli/ (build/release)
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
lab_test_begin "${1:-}" daemons/gateway/varaved-gateway

lab_wan
lab_rdv
lab_rdv_start
lab_site 1 masquerade
lab_site 2 masquerade loss=5

fail() {
  printf 'FAIL  %s\n' "$1"
  for log in gateway client; do
    printf -- '--- %s\n' "$log"
    sed 's/^/        /' "$LAB_DIR/$log.log"
  done
  exit 1
}

cat >"$LAB_DIR/gateway.toml" <<CONF
rendezvous = "198.51.100.1"
serial = "GW-LOSS"
key_file = "gateway.key"
address = "10.8.0.1"
netmask = "255.255.255.0"
pool_first = "10.8.0.10"
pool_last = "10.8.0.20"
[[account]]
name = "lab"
password = "lab-password"
CONF

# Starts the gateway and gives its new TAP interface the tunnel network's address.
gateway_start() {
  : >"$LAB_DIR/gateway.log"
  lab_spawn h1 "$LAB_DIR/gateway.log" "$LAB_BUILD/daemons/gateway/varaved-gateway" \
    --config "$LAB_DIR/gateway.toml"
  gateway_pid=$LAB_PID
  lab_wait_for 20 grep -q 'rendezvous state 1' "$LAB_DIR/gateway.log" || fail "the gateway did not register"
  local tap
  tap=$(sed -n 's/.*adapter \([^,]*\),.*/\1/p' "$LAB_DIR/gateway.log" | head -n 1)
  lab_exec h1 ip link set "$tap" up
}
connections() { grep -c '^IP:' "$LAB_DIR/client.log"; }
connected_again() { (($(connections) > before)); }

# The client's record of host changes and its resolv.conf stay in the laboratory's own
# folder: namespaces share /run and /etc with the machine.
client_start() {
  lab_spawn h2 "$LAB_DIR/$1.log" env VARAVED_HOST_RECORD="$LAB_DIR/host-record" \
    VARAVED_RESOLV_CONF="$LAB_DIR/resolv.conf" VARAVED_SETTINGS_DIR="$LAB_DIR/settings" \
    VARAVED_LAB_PASSWORD=lab-password \
    "$LAB_BUILD/cli/varaved-cli" connect --server 198.51.100.1 --serial GW-LOSS --account lab \
    --password-env VARAVED_LAB_PASSWORD
  client_pid=$LAB_PID
}

gateway_start
client_start client
lab_wait_for 60 grep -q '^IP:' "$LAB_DIR/client.log" || fail "the client did not connect"
printf 'PASS  connected through 5 %% loss\n'

# 20 MB from the client to a listener on the gateway's tunnel address.
head -c 20000000 /dev/urandom >"$LAB_DIR/sent.bin"
lab_tcp_receiver h1 "$LAB_DIR/listener.log" "$LAB_DIR/received.bin"
listener_pid=$LAB_PID
lab_wait_for 10 grep -q listening "$LAB_DIR/listener.log" || fail "the listener did not start"
started=$SECONDS
# shellcheck disable=SC2016 # $1 is the inner shell's
timeout 120 ip netns exec "$(lab_host 2)" bash -c 'cat "$1" >/dev/tcp/10.8.0.1/5001' _ "$LAB_DIR/sent.bin" ||
  fail "the transfer did not finish"
wait "$listener_pid" || fail "the listener failed: $(cat "$LAB_DIR/listener.log")"
sent=$(sha256sum <"$LAB_DIR/sent.bin" | cut -d' ' -f1)
received=$(sha256sum <"$LAB_DIR/received.bin" | cut -d' ' -f1)
[[ $sent == "$received" ]] || fail "20 MB arrived as $(stat -c %s "$LAB_DIR/received.bin") bytes with another SHA-256"
printf 'PASS  20 MB through the tunnel at 5 %% loss in %d s, SHA-256 %s\n' $((SECONDS - started)) "$sent"

before=$(connections)
kill -KILL "$gateway_pid"
wait "$gateway_pid" 2>/dev/null
gateway_start
restarted=$SECONDS
lab_wait_for 60 connected_again || fail "the client was not back within 60 s of the gateway's restart"
printf 'PASS  the client was back %d s after the gateway was killed and started again\n' $((SECONDS - restarted))
lab_wait_for 20 lab_exec h2 ping -c 1 -W 1 10.8.0.1 >/dev/null || fail "no answer through the new tunnel"
printf 'PASS  the gateway answers through the new tunnel\n'

# A client that dies and comes back while the gateway still holds its session: its new
# adapter has the old one's hardware address, so the new login takes the session over
# at once, long before the old connection could count as silent.
kill -KILL "$client_pid"
wait "$client_pid" 2>/dev/null
sleep 1
client_start client-again
lab_wait_for 40 grep -q '^IP:\|(-11)' "$LAB_DIR/client-again.log"
grep -q '^IP:' "$LAB_DIR/client-again.log" ||
  fail "the client started again 1 s after it died was not let in: $(cat "$LAB_DIR/client-again.log")"
printf 'PASS  a client started again 1 s after it died took its session over\n'
echo "tunnel_resilience: all checks passed"
