#!/usr/bin/env bash
# Host configuration of a tunnel that is up, in namespaces: the adapter's address and
# MTU, the routes into it, all traffic redirected with the pinned server and peer kept
# outside, IPv6 blocked but for a pinned IPv6 peer, DNS; a second client refuses while
# the first one lives; host_restore puts
# the host back exactly, and after a kill -9 the host keeps its way out and
# host_recover removes what is left.
# Exit 0 pass, 1 fail, 77 skipped (needs root and ip netns).
#   host_routes.sh [BUILD_DIR]   BUILD_DIR holds host/varaved-hosttest (build/release)
#
#   PREFIXhost                    PREFIXrtr                     PREFIXsrv
#   eth0 10.1.0.2/24 ---veth--- lan0 10.1.0.1                   eth0 198.51.100.1 (server)
#   default via 10.1.0.1          wan0 198.51.100.11 ---veth---      198.51.100.2 (peer)
#   varaved0: the adapter         (forwarding)                  default via 198.51.100.11
#   IPv6: 2001:db8:1::2/64        lan0 2001:db8:1::1            2001:db8:100::1 and ::2
#   default via 2001:db8:1::1     wan0 2001:db8:100::11         default via 2001:db8:100::11
#   (10.8.0.2/24, next hop 10.8.0.1; nothing answers behind it)
#
# The driver (varaved-hosttest serve) runs the host configuration in PREFIXhost with a
# clock of its own: "tick" moves it 5 s, so the 5-second gate passes without waiting.
# DNS goes to a resolv.conf of this run (VARAVED_RESOLV_CONF), the recovery record to
# this run's folder (VARAVED_HOST_RECORD).
set -uo pipefail
BUILD=$(cd "${1:-$(dirname "$0")/../../build/release}" && pwd) || exit 1
HOSTTEST=$BUILD/host/varaved-hosttest
PREFIX="vvr$$-"
H=${PREFIX}host
R=${PREFIX}rtr
S=${PREFIX}srv
DIR=""
driver_pid=""

available() {
  [[ $(id -u) -eq 0 ]] && command -v ip >/dev/null || return 1
  local probe="${PREFIX}probe"
  ip netns add "$probe" 2>/dev/null || return 1
  ip netns del "$probe"
}
if ! available; then
  echo "skipped: needs root and ip netns"
  exit 77
fi

teardown() {
  local status=$? ns
  trap - EXIT
  [[ -n ${driver_pid:-} ]] && kill -KILL "$driver_pid" 2>/dev/null
  while read -r ns _; do
    [[ $ns == "$PREFIX"* ]] || continue
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done < <(ip netns list 2>/dev/null)
  [[ -n ${DIR:-} ]] && rm -rf "$DIR"
  exit "$status"
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
[[ -x $HOSTTEST ]] || { echo "FAIL  $HOSTTEST is missing"; exit 1; }
DIR=$(mktemp -d "${TMPDIR:-/tmp}/varaved-host.XXXXXX")
export VARAVED_HOST_RECORD=$DIR/host-record VARAVED_RESOLV_CONF=$DIR/resolv.conf

fail() {
  printf 'FAIL  %s\n' "$1"
  [[ -n ${2:-} ]] && printf '%s\n' "$2" | sed 's/^/        /'
  exit 1
}
pass() { printf 'PASS  %s\n' "$1"; }

wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# --- the laboratory -------------------------------------------------------------------
for ns in "$H" "$R" "$S"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip -n "$R" link add lan0 type veth peer name eth0 netns "$H"
ip -n "$R" link add wan0 type veth peer name eth0 netns "$S"
ip -n "$R" addr add 10.1.0.1/24 dev lan0
ip -n "$R" addr add 198.51.100.11/24 dev wan0
ip -n "$R" link set lan0 up
ip -n "$R" link set wan0 up
ip netns exec "$R" sysctl -qw net.ipv4.ip_forward=1
ip -n "$H" addr add 10.1.0.2/24 dev eth0
ip -n "$H" link set eth0 up
ip -n "$H" route add default via 10.1.0.1
ip -n "$S" addr add 198.51.100.1/24 dev eth0
ip -n "$S" addr add 198.51.100.2/24 dev eth0
ip -n "$S" link set eth0 up
ip -n "$S" route add default via 198.51.100.11
ip -n "$R" addr add 2001:db8:1::1/64 dev lan0 nodad
ip -n "$R" addr add 2001:db8:100::11/64 dev wan0 nodad
ip netns exec "$R" sysctl -qw net.ipv6.conf.all.forwarding=1
ip -n "$H" addr add 2001:db8:1::2/64 dev eth0 nodad
ip -n "$H" -6 route add default via 2001:db8:1::1
ip -n "$S" addr add 2001:db8:100::1/64 dev eth0 nodad
ip -n "$S" addr add 2001:db8:100::2/64 dev eth0 nodad
ip -n "$S" -6 route add default via 2001:db8:100::11
printf 'nameserver 192.0.2.53\nsearch lab.example\noptions edns0\n' >"$VARAVED_RESOLV_CONF"
cp "$VARAVED_RESOLV_CONF" "$DIR/resolv.orig"
wait_for 10 ip netns exec "$H" ping -c1 -W1 198.51.100.1 >/dev/null ||
  fail "the laboratory: no ping from the host to the server"
wait_for 10 ip netns exec "$H" ping -6 -c1 -W1 2001:db8:100::1 >/dev/null ||
  fail "the laboratory: no IPv6 ping from the host to the server"

TUNNEL=(client=10.8.0.2 client_mask=255.255.255.0 gateway=10.9.3.4 gateway_mask=255.255.0.0
        next_hop=10.8.0.1 route=172.16.0.0/255.240.0.0 route=192.168.50.0/255.255.255.0
        server=198.51.100.1 peer=198.51.100.2)

# --- looking at the host ----------------------------------------------------------------
listing() { ip -n "$H" -4 route show table main; }
# The routes on the adapter as "destination next-hop" ("-" for none), sorted.
adapter_routes() {
  ip -n "$H" -4 route show dev "$TAP" | awk '{ print $1, ($2 == "via" ? $3 : "-") }' | LC_ALL=C sort
}
# Every route not on the adapter.
other_routes() {
  listing | awk -v tap="$TAP" '{ for (i = 1; i < NF; i++) if ($i == "dev" && $(i + 1) == tap) next; print }'
}
route_via() { ip -n "$H" route get "$1" | head -1 | grep -Eo 'via [0-9.]+ dev [^ ]+'; }
# IPv6 routes not on the adapter (its link-local route comes and goes with its link).
other_routes6() { ip -n "$H" -6 route show table main | grep -v " dev $TAP "; }
# "via HOP dev IF", or "blocked" when the host finds no route (an unreachable one).
route_via6() {
  local out
  out=$(ip -n "$H" -6 route get "$1" 2>&1) || { echo blocked; return; }
  grep -Eo 'via [0-9a-f:]+ dev [^ ]+' <<<"$out" | head -1
}
ping6_works() { ip netns exec "$H" ping -6 -c1 -W2 "$1" >/dev/null 2>&1; }
first_nameserver() { awk '$1 == "nameserver" { print $2; exit }' "$VARAVED_RESOLV_CONF"; }
link_mtu() { ip -n "$H" link show dev "$TAP" | grep -Eo 'mtu [0-9]+' | cut -d' ' -f2; }
adapter_address() { ip -n "$H" -4 addr show dev "$TAP" | awk '$1 == "inet" { print $2 }'; }
adapter_gone() { ! ip -n "$H" link show dev "$TAP" >/dev/null 2>&1; }
dns_as_before() { cmp -s "$VARAVED_RESOLV_CONF" "$DIR/resolv.orig" && [[ ! -e $VARAVED_RESOLV_CONF.varaved-kept ]]; }

# --- the driver -------------------------------------------------------------------------
start() {
  # exec: the coprocess is the driver itself, so a kill reaches the driver. Bash clears
  # DRIVER_PID when it reaps the coprocess, hence a copy of our own.
  coproc DRIVER { exec ip netns exec "$H" "$HOSTTEST" serve "$@" 2>&1; }
  driver_pid=${DRIVER_PID:-}
  exec {TO_DRIVER}>&"${DRIVER[1]}" {FROM_DRIVER}<&"${DRIVER[0]}"
  local word
  read -r -t 10 word TAP <&"$FROM_DRIVER" && [[ $word == adapter ]] || fail "the driver opened no adapter"
}
# Sends one command and waits for its answer (host_apply may wait for the address).
send() {
  local line
  echo "$1" >&"$TO_DRIVER"
  while read -r -t 90 line <&"$FROM_DRIVER"; do
    [[ $line == "ok $1" ]] && return 0
  done
  fail "the driver did not answer $1"
}
stop() {
  echo quit >&"$TO_DRIVER"
  wait "$driver_pid"
  local status=$?
  driver_pid=""
  exec {TO_DRIVER}>&- {FROM_DRIVER}<&-
  ((status == 0)) || fail "the driver ended with $status"
}

original=$(listing)
original6=$(ip -n "$H" -6 route show table main)

# --- default_route 0: the network route and the route list, nothing else -------------
start "${TUNNEL[@]}" mtu=1400 default_route=0 \
  route=10.20.0.0/255.0.255.0 route=300.1.1.0/255.255.255.0 route=10.30.0.0/bogus \
  route=10.40.0.1/255.255.0.0 route=/
send apply
send tick
send tick
expected=$'10.8.0.0/24 -\n10.9.0.0/16 10.8.0.1\n172.16.0.0/12 10.8.0.1\n192.168.50.0/24 10.8.0.1'
[[ $(adapter_routes) == "$expected" ]] ||
  fail "routes on the adapter are not the network route and the list's good entries" "$(listing)"
[[ $(other_routes) == "$original" ]] || fail "routes beside the adapter changed" "$(listing)"
[[ $(adapter_address) == 10.8.0.2/24 && $(link_mtu) == 1400 ]] ||
  fail "adapter address $(adapter_address), MTU $(link_mtu)"
dns_as_before || fail "DNS changed without redirection"
[[ $(other_routes6) == "$original6" ]] || fail "IPv6 routes changed without redirection"
pass "network route and route list (bad entries skipped) into the adapter, nothing else changed"

ip -n "$H" route del 10.9.0.0/16
send tick-now
[[ $(adapter_routes) != *10.9.0.0/16* ]] || fail "a pass within 5 s of the last did work"
send tick
[[ $(adapter_routes) == "$expected" ]] || fail "the deleted network route is not back after one tick" "$(listing)"
pass "a network route deleted by hand is back at the next tick, not before"

send restore
[[ $(listing) == "$original" ]] || fail "host_restore left the route table changed" "$(listing)"
dns_as_before && [[ ! -e $VARAVED_HOST_RECORD ]] || fail "host_restore left DNS or the record behind"
stop
pass "host_restore: route table and DNS as they were"

# --- values out of range are not applied ----------------------------------------------
#   mtu   client      client_mask    MTU after  address after
cases="575    10.8.0.2    255.255.255.0  1500       10.8.0.2/24
9001   10.8.0.2    255.255.255.0  1500       10.8.0.2/24
576    10.8.0.2    255.255.255.0  576        10.8.0.2/24
9000   10.8.0.2    255.255.255.0  9000       10.8.0.2/24
1400   10.8.0.300  255.255.255.0  1400       -
1400   10.8.0.2    255.0.255.0    1400       -"
while read -r mtu client mask want_mtu want_address; do
  start mtu="$mtu" client="$client" client_mask="$mask" next_hop=10.8.0.1
  send apply
  got_address=$(adapter_address)
  [[ $(link_mtu) == "$want_mtu" && ${got_address:--} == "$want_address" ]] ||
    fail "mtu=$mtu client=$client mask=$mask: MTU $(link_mtu), address ${got_address:--}"
  send restore
  stop
done <<<"$cases"
pass "MTU outside 576..9000, a bad address and a mask with holes are not applied"

# --- default_route 1: everything into the adapter but the pinned server and peer -------
start "${TUNNEL[@]}" mtu=1400 default_route=1
send apply
send tick
send tick
for pinned in 198.51.100.1 198.51.100.2; do
  [[ $(route_via $pinned) == "via 10.1.0.1 dev eth0" ]] ||
    fail "$pinned goes $(route_via $pinned), not through the old gateway" "$(listing)"
done
for other in 198.51.100.77 203.0.113.9 8.8.8.8; do
  [[ $(route_via $other) == "via 10.8.0.1 dev $TAP" ]] ||
    fail "$other goes $(route_via $other), not into the adapter" "$(listing)"
done
[[ $(other_routes) == *"default via 10.1.0.1 dev eth0"* ]] || fail "the host's default route is gone"
[[ $(first_nameserver) == 10.8.0.1 ]] || fail "DNS points at $(first_nameserver)"
ip netns exec "$H" ping -c1 -W2 198.51.100.1 >/dev/null || fail "the pinned server does not answer"
pass "pinned server and peer through the old gateway, all else into the adapter, DNS at the next hop"
[[ $(route_via6 2001:db8:100::1) == blocked ]] ||
  fail "IPv6 to 2001:db8:100::1 goes $(route_via6 2001:db8:100::1), outside the tunnel" "$(ip -n "$H" -6 route)"
! ping6_works 2001:db8:100::1 || fail "IPv6 still leaves by the host's own default route"
pass "IPv6 is blocked while all traffic goes into the tunnel"

# A second tunnel client on the same host (a window beside a varaved-cli connect) finds
# the live owner and leaves its routes, DNS and record alone.
before=$(listing)
second=$(ip netns exec "$H" "$HOSTTEST" recover 2>/dev/null)
status=$?
[[ $status == 3 && $second == "refused $driver_pid" ]] ||
  fail "a second client's recovery ran while the first one lives (exit $status: $second)"
[[ $(listing) == "$before" && $(first_nameserver) == 10.8.0.1 && -e $VARAVED_HOST_RECORD ]] ||
  fail "a second client changed the first one's routes, DNS or record" "$(listing)"
pass "a second client refuses while the first one lives, and changes nothing"

send restore
[[ $(listing) == "$original" ]] || fail "host_restore left the route table changed" "$(listing)"
[[ $(other_routes6) == "$original6" ]] || fail "host_restore left IPv6 routes changed" "$(ip -n "$H" -6 route)"
ping6_works 2001:db8:100::1 || fail "no IPv6 after host_restore"
dns_as_before && [[ ! -e $VARAVED_HOST_RECORD ]] || fail "host_restore left DNS or the record behind"
stop
pass "host_restore after redirection: route tables and DNS exactly as they were"

# --- kill -9 while redirected, then host_recover ---------------------------------------
# The gateway endpoint is an IPv6 address here: it keeps its way out past the block.
start "${TUNNEL[@]}" default_route=1 peer=2001:db8:100::2
send apply
send tick
[[ $(route_via 203.0.113.9) == "via 10.8.0.1 dev $TAP" ]] || fail "not redirected before the kill"
[[ $(route_via6 2001:db8:100::2) == "via 2001:db8:1::1 dev eth0" && $(route_via6 2001:db8:100::1) == blocked ]] ||
  fail "IPv6 peer $(route_via6 2001:db8:100::2), others $(route_via6 2001:db8:100::1)" "$(ip -n "$H" -6 route)"
ping6_works 2001:db8:100::2 || fail "the pinned IPv6 peer does not answer"
pass "an IPv6 gateway endpoint keeps a host route through the host's IPv6 gateway"
kill -KILL "$driver_pid"
wait "$driver_pid" 2>/dev/null
driver_pid=""
exec {TO_DRIVER}>&- {FROM_DRIVER}<&-
wait_for 10 adapter_gone || fail "the adapter outlived its process"
[[ $(route_via 198.51.100.77) == "via 10.1.0.1 dev eth0" ]] ||
  fail "after the kill 198.51.100.77 goes $(route_via 198.51.100.77)" "$(listing)"
ip netns exec "$H" ping -c1 -W2 198.51.100.1 >/dev/null || fail "after the kill the server does not answer"
[[ -e $VARAVED_HOST_RECORD ]] || fail "no recovery record was left"
pass "after kill -9 the host still reaches the server's network through its own gateway"

ip netns exec "$H" "$HOSTTEST" recover >/dev/null || fail "varaved-hosttest recover failed"
[[ $(listing) == "$original" ]] || fail "host_recover left the route table changed" "$(listing)"
[[ $(ip -n "$H" -6 route show table main) == "$original6" ]] ||
  fail "host_recover left IPv6 routes changed" "$(ip -n "$H" -6 route)"
ping6_works 2001:db8:100::1 || fail "no IPv6 after host_recover"
dns_as_before && [[ ! -e $VARAVED_HOST_RECORD ]] || fail "host_recover left DNS or the record behind"
pass "host_recover at the next start: route tables and DNS as they were"
echo "host_routes: all checks passed"
