#!/usr/bin/env bash
# The tunnel follows a client whose NAT moves to another public address (a laptop that
# joins another network, a carrier's NAT that rebinds) while ping goes through it 10
# times a second: the gateway, on a public address, moves the connection's path to the
# client's new address on the first datagram that opens under the session's keys, at
# once, without a new connection or login. The longest gap between answers must stay
# under 3 s. Then the idle client's host moves to another address of its LAN (as a laptop
# joins another network): it notices the change, tells the gateway where it is with a
# probe inside the channel, and the gateway reaches it (ping from the gateway's side)
# within 3 s, before the client sent anything else.
# Exit 0 pass, 1 fail, 77 skipped (needs root, ip netns).
#   roaming.sh [BUILD_DIR]
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
lab_test_begin "${1:-}" daemons/gateway/varaved-gateway

fail() { lab_fail "$1" gateway client; }

lab_wan
lab_rdv
lab_rdv_start
lab_site 1 none
lab_site 2 masquerade
lab_gateway_file GW-ROAM
lab_gateway_start 1 || fail "the gateway did not register"

lab_client_connect 2 GW-ROAM || fail "the client did not connect"
client_pid=$LAB_PID
lab_wait_for 20 lab_exec h2 ping -c 1 -W 1 10.8.0.1 >/dev/null || fail "no answer through the tunnel"
grep -q 'encryption: Noise' "$LAB_DIR/client.log" || fail "the session is not encrypted"

lab_spawn h2 "$LAB_DIR/ping.log" ping -D -i 0.1 -W 1 10.8.0.1
ping_pid=$LAB_PID
sleep 2
# The client's NAT leaves 198.51.100.12 for 198.51.100.112: masquerading forgets its
# mappings with the old address, and the client's datagrams leave from the new one.
router=$(lab_router 2)
ip netns exec "$router" sysctl -qw net.ipv4.conf.wan0.promote_secondaries=1
ip -n "$router" addr add 198.51.100.112/24 dev wan0
ip -n "$router" addr del 198.51.100.12/24 dev wan0
sleep 8
kill "$ping_pid" 2>/dev/null
wait "$ping_pid" 2>/dev/null
gap=$(sed -n 's/^\[\([0-9.]*\)\].*bytes from.*/\1/p' "$LAB_DIR/ping.log" |
  awk 'NR > 1 { gap = ($1 - last) * 1000; if (gap > most) most = gap } { last = $1 } END { printf "%d", most }')
grep -q 'the peer moved from .* to 198\.51\.100\.112' "$LAB_DIR/gateway.log" ||
  fail "the gateway did not move the path to the client's new address"
! grep -q 'connection 2 to' "$LAB_DIR/client.log" || fail "the client connected again instead of roaming"
((gap < 3000)) || fail "ping paused $gap ms across the move"
printf 'PASS  the client'"'"'s NAT moved to another address: the gateway followed (%s), no new connection, the longest gap %d ms\n' \
  "$(grep -o 'the peer moved from [^(]*' "$LAB_DIR/gateway.log" | head -n 1 | sed 's/ *$//')" "$gap"
# --- the idle client's host changes its address; the gateway's side pings first --------
host=$(lab_host 2)
ip -n "$host" addr add 10.2.0.9/24 dev eth0
ip netns exec "$host" sysctl -qw net.ipv4.conf.eth0.promote_secondaries=1
ip -n "$host" addr del 10.2.0.2/24 dev eth0
ip -n "$host" route replace default via 10.2.0.1 src 10.2.0.9
moved_at=$(date +%s%N)
answered=""
for ((try = 0; try < 10; try++)); do
  if lab_exec h1 ping -c 1 -W 1 10.8.0.10 >/dev/null 2>&1; then
    answered=$(date +%s%N)
    break
  fi
done
grep -q "the host's network changed" "$LAB_DIR/client.log" || fail "the client did not notice its new address"
[[ -n $answered ]] || fail "the gateway's side did not reach the client after its host moved"
ms=$(((answered - moved_at) / 1000000))
((ms < 3000)) || fail "the gateway reached the moved client only after $ms ms"
! grep -q 'connection 2 to' "$LAB_DIR/client.log" || fail "the client connected again instead of roaming"
printf 'PASS  the idle client'"'"'s host moved to another address: it told the gateway at once, the gateway'"'"'s ping answered after %d ms\n' "$ms"
kill -TERM "$client_pid"
wait "$client_pid" 2>/dev/null
echo "roaming: all checks passed"
