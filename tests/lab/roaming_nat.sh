#!/usr/bin/env bash
# Roaming when both ends are behind NATs that filter by address and port (Linux
# masquerading), with ping 10 times a second through the encrypted tunnel. Neither end
# can reach the other's new address until that address is known and punched, so each end
# that hears nothing while traffic should flow asks the rendezvous server where the peer
# is; the server passes the question on with where it saw the asker, both punch, and the
# first authentic datagram from the new address moves the path.
# The gateway's NAT rebinds its mappings to new ports: the longest gap stays under 5 s,
# without a new connection or login. Then the client's NAT moves to another address,
# which the in-session search cannot follow here (see below): the tunnel is made anew
# within 15 s. (A client's NAT that moves before a gateway on a public address is
# roaming.sh.)
# Exit 0 pass, 1 fail, 77 skipped (needs root, ip netns).
#   roaming_nat.sh [BUILD_DIR]
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
lab_test_begin "${1:-}" daemons/gateway/varaved-gateway

fail() { lab_fail "$1" gateway client; }

# The longest pause between answers of a `ping -D` log, in ms, up to the ping's end.
longest_gap() {
  { sed -n 's/^\[\([0-9.]*\)\].*bytes from.*/\1/p' "$1"; cat "$1.end"; } |
    awk 'NR > 1 { gap = ($1 - last) * 1000; if (gap > most) most = gap } { last = $1 } END { printf "%d", most }'
}

# For a failure's message: how many answers came after the change, the first how long
# after it (in ms), so that a late return and a path that never carried again differ.
answers_after_change() {
  sed -n 's/^\[\([0-9.]*\)\].*bytes from.*/\1/p' "$1" |
    awk -v change="$(cat "$1.change")" '$1 > change { if (!n++) first = ($1 - change) * 1000 }
      END { if (n) printf "%d answers after the change, the first after %d ms", n, first
            else printf "no answer after the change" }'
}

# Ping through the tunnel for 2 s, run the change, ping $3 (10) seconds more.
ping_across() {
  local log=$1 change=$2 after=${3:-10} pid
  lab_spawn h2 "$log" ping -D -i 0.1 -W 1 10.8.0.1
  pid=$LAB_PID
  sleep 2
  date +%s.%N >"$log.change"
  $change
  sleep "$after"
  date +%s.%N >"$log.end"
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

lab_wan
lab_rdv
lab_rdv_start
lab_site 1 masquerade
lab_site 2 masquerade
# The gateway's NAT maps UDP to ports 40000-49999 now and to 20000-29999 after it
# rebinds, so that a rebinding surely means new ports (a Linux router keeps a port where
# it can).
gateway_router=$(lab_router 1)
gateway_nat_ports() {
  ip netns exec "$gateway_router" nft flush chain ip nat postrouting
  ip netns exec "$gateway_router" nft add rule ip nat postrouting oifname wan0 \
    meta l4proto udp masquerade to ":$1"
  ip netns exec "$gateway_router" nft add rule ip nat postrouting oifname wan0 masquerade
}
gateway_nat_ports 40000-49999
lab_gateway_file GW-ROAM-NAT
lab_gateway_start 1 || fail "the gateway did not register"
# The gateway sends nothing of its own between its NAT's rebinding and its search:
# anything it sent then would reach the client's NAT before the client's punch, that NAT
# would give the punch another port, and the session would be made anew instead (see the
# engine's punch.cpp). So its host sends nothing through the tunnel (no IPv6, no ARP
# probes), and the rebinding follows one of its keep-alives.
lab_exec h1 sysctl -qw "net.ipv6.conf.$LAB_TAP.disable_ipv6=1"

lab_client_connect 2 GW-ROAM-NAT || fail "the client did not connect"
client_pid=$LAB_PID
lab_wait_for 20 lab_exec h2 ping -c 1 -W 1 10.8.0.1 >/dev/null || fail "no answer through the tunnel"
grep -q 'encryption: Noise' "$LAB_DIR/client.log" || fail "the session is not encrypted"
client_mac=$(lab_exec h2 cat /sys/class/net/varaved0/address)
lab_exec h1 ip neigh replace 10.8.0.10 lladdr "$client_mac" dev "$LAB_TAP" nud permanent

# --- the gateway's NAT rebinds: new public ports for every mapping ----------------------
rebind_gateway_nat() {
  # Right after one of the gateway's keep-alives (28 bytes of UDP), so that the next is
  # 6 s away: see the adapter's note above.
  timeout 10 ip netns exec "$gateway_router" tcpdump -c 1 -i wan0 -nn \
    'udp and src host 198.51.100.11 and ip[2:2] = 56' >/dev/null 2>&1
  # Taking the address away and back makes masquerading forget every mapping it made.
  gateway_nat_ports 20000-29999
  ip -n "$gateway_router" addr del 198.51.100.11/24 dev wan0
  ip -n "$gateway_router" addr add 198.51.100.11/24 dev wan0
}
ping_across "$LAB_DIR/ping-gateway.log" rebind_gateway_nat
gap=$(longest_gap "$LAB_DIR/ping-gateway.log")
moved=$(grep -o 'the peer moved from [0-9.:]* to 198\.51\.100\.11:2[0-9]*' "$LAB_DIR/client.log" | head -n 1)
[[ -n $moved ]] || fail "the client did not move the path to the gateway's new port"
! grep -q 'connection 2 to' "$LAB_DIR/client.log" || fail "the client connected again instead of roaming"
((gap < 5000)) ||
  fail "ping paused $gap ms across the gateway's rebinding ($(answers_after_change "$LAB_DIR/ping-gateway.log"))"
printf 'PASS  the gateway'"'"'s NAT rebound to new ports: the client followed (%s), no new connection, the longest gap %d ms\n' \
  "$moved" "$gap"

# --- the client's NAT moves to another public address ------------------------------------
# Its packets from the new address reach the gateway's NAT before the gateway, told by
# the server, punches there, so that NAT gives the punch another port and the first
# holes do not meet: the searches go on, and where they cannot bring the ends together
# the connection times out and the tunnel is made anew at once; within 15 s either way.
client_router=$(lab_router 2)
move_client_nat() {
  ip netns exec "$client_router" sysctl -qw net.ipv4.conf.wan0.promote_secondaries=1
  ip -n "$client_router" addr add 198.51.100.112/24 dev wan0
  ip -n "$client_router" addr del 198.51.100.12/24 dev wan0
}
ping_across "$LAB_DIR/ping-client.log" move_client_nat 20
gap=$(longest_gap "$LAB_DIR/ping-client.log")
((gap < 15000)) ||
  fail "ping paused $gap ms across the client's move ($(answers_after_change "$LAB_DIR/ping-client.log"))"
how="roamed"
! grep -q 'connection 2 to' "$LAB_DIR/client.log" || how="made anew"
printf 'PASS  the client'"'"'s NAT moved to another address: the session %s, the longest gap %d ms\n' \
  "$how" "$gap"
kill -TERM "$client_pid"
wait "$client_pid" 2>/dev/null
echo "roaming_nat: all checks passed"
