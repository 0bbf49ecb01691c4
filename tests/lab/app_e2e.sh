#!/usr/bin/env bash
# The window end to end: the real varaved-client, offscreen, started with saved settings
# that connect it on their own ("记住密码" and "自动连接" ticked), reaches the gateway
# daemon through the real tunnel, carries a ping to the gateway's LAN, keeps its routes
# when a varaved-cli connect on the same host is refused beside it, and on SIGTERM
# goes through the window's destruction, which takes the tunnel down and gives the host
# its routes back. Exit 0 pass, 1 fail, 77 skipped (needs root, ip netns and nft).
#   app_e2e.sh [BUILD_DIR]   BUILD_DIR holds app/, daemons/ and cli/ (build/release)
#
#   198.51.100.1/.2 rendezvous          public segment (bridge)
#         |                     |                              |
#   r1 198.51.100.11 (NAT)                               r2 198.51.100.12 (NAT)
#         | 10.1.0.0/24                                        | 10.2.0.0/24
#   h1 10.1.0.2 varaved-gateway  --- h1-2 10.1.0.3       h2 10.2.0.2 varaved-client
#      tap 10.8.0.1/24, forwarding     (LAN host,           (window, offscreen)
#                                       route 10.8.0.0/24 via 10.1.0.2)
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
if ! lab_available; then
  echo "skipped: the laboratory needs root, ip netns and nft"
  exit 77
fi
lab_init "va$$-" "${1:-}"
CLIENT=$LAB_BUILD/app/varaved-client
GATEWAY=$LAB_BUILD/daemons/gateway/varaved-gateway
CLI=$LAB_BUILD/cli/varaved-cli
for binary in "$CLIENT" "$GATEWAY" "$CLI"; do
  [[ -x $binary ]] || lab_die "$binary is missing (build the release preset)"
done

step() { printf '\n== %s\n' "$*"; }
# The window's own words about its status line and its end (VARAVED_APP_TRACE).
window_says() { grep -q "$1" "$LAB_DIR/window.log"; }
routed_through_tunnel() { lab_exec h2 ip route get 10.1.0.3 2>/dev/null | grep -q 'via 10.8.0.1'; }
adapters() { lab_exec h2 ip -o link show | awk -F': ' '{ print $2 }' | grep -c '^varaved' || true; }

lab_wan
lab_rdv
lab_rdv_start
lab_site 1 masquerade hosts=2
lab_site 2 masquerade
gateway_ns=$(lab_host 1)

step "gateway GW-LAB behind 198.51.100.11, LAN 10.1.0.0/24"
cat >"$LAB_DIR/gateway.toml" <<CONF
rendezvous = "198.51.100.1"
serial = "GW-LAB"
key_file = "gateway.key"
mtu = 1400
address = "10.8.0.1"
netmask = "255.255.255.0"
pool_first = "10.8.0.10"
pool_last = "10.8.0.50"
routes = ["10.1.0.0|255.255.255.0"]
[[account]]
name = "demo"
password = "demo-password"
CONF
lab_spawn h1 "$LAB_DIR/gateway.log" "$GATEWAY" --config "$LAB_DIR/gateway.toml"
lab_wait_for 20 grep -q 'rendezvous state 1' "$LAB_DIR/gateway.log" ||
  { cat "$LAB_DIR/gateway.log"; lab_die "the gateway did not register"; }
tap=$(sed -n 's/.*adapter \([^,]*\),.*/\1/p' "$LAB_DIR/gateway.log" | head -n 1)
ip -n "$gateway_ns" link set "$tap" mtu 1400 up
ip netns exec "$gateway_ns" sysctl -qw net.ipv4.ip_forward=1
ip -n "$(lab_host 1 2)" route add 10.8.0.0/24 via 10.1.0.2

step "no path to the LAN host before the tunnel is up"
if lab_exec h2 ping -c 1 -W 1 10.1.0.3 >/dev/null 2>&1; then lab_die "10.1.0.3 answered without a tunnel"; fi
routes_before=$(lab_exec h2 ip route show)
echo "no answer from 10.1.0.3 (as it should be)"

step "saved settings that connect at start"
# Everything the window keeps or touches stays in the laboratory's folder: its settings,
# its lock, the host record, the resolver file.
mkdir -p "$LAB_DIR/settings" "$LAB_DIR/config" "$LAB_DIR/home"
mkdir -m 700 "$LAB_DIR/run"
cat >"$LAB_DIR/settings/machine.settings" <<'HIVE'
[Software\\Zenotek\\VPNClient]
UUID=sz:GW-LAB
USER=sz:demo
PASS=sz:demo-password
SAVE=sz:1
AUTO=sz:1
DEFRT=sz:0
HIVE
chmod 600 "$LAB_DIR/settings/machine.settings"
cp /etc/resolv.conf "$LAB_DIR/resolv.conf" 2>/dev/null || : >"$LAB_DIR/resolv.conf"

step "the window starts offscreen behind 198.51.100.12 and connects on its own"
# In-process: /run is the machine's in every namespace, and a client service running on
# the machine must not be taken for this laboratory's (its socket path points nowhere).
lab_spawn h2 "$LAB_DIR/window.log" env QT_QPA_PLATFORM=offscreen \
  VARAVED_CONTROL_SOCKET="$LAB_DIR/no-service/control" \
  QT_LOGGING_RULES='qt.core.qobject.connect=false' \
  VARAVED_RENDEZVOUS=198.51.100.1 VARAVED_APP_TRACE=1 \
  VARAVED_SETTINGS_DIR="$LAB_DIR/settings" XDG_CONFIG_HOME="$LAB_DIR/config" \
  XDG_RUNTIME_DIR="$LAB_DIR/run" HOME="$LAB_DIR/home" \
  VARAVED_HOST_RECORD="$LAB_DIR/host-record" VARAVED_RESOLV_CONF="$LAB_DIR/resolv.conf" \
  "$CLIENT"
window_pid=$LAB_PID
lab_wait_for 90 window_says 'status line: IP:10\.8\.0\.' ||
  { cat "$LAB_DIR/window.log" "$LAB_DIR/gateway.log"; lab_die "the window did not connect"; }
grep 'status line' "$LAB_DIR/window.log"
window_says 'message:' && { cat "$LAB_DIR/window.log"; lab_die "the window showed a message"; }
lab_wait_for 20 routed_through_tunnel || lab_die "the gateway's route list was not installed"
[[ $(adapters) -ge 1 ]] || lab_die "no varaved adapter in the client's namespace"

step "ping the LAN host through the tunnel"
lab_wait_for 20 lab_exec h2 ping -c 1 -W 1 10.1.0.3 >/dev/null || lab_die "no answer through the tunnel"
lab_exec h2 ping -c 3 -i 0.2 10.1.0.3 | tail -n 2

step "a varaved-cli connect beside the window is refused and changes nothing"
routes_connected=$(lab_exec h2 ip route show)
status=0
timeout 30 ip netns exec "$(lab_host 2)" env VARAVED_HOST_RECORD="$LAB_DIR/host-record" \
  VARAVED_RESOLV_CONF="$LAB_DIR/resolv.conf" VARAVED_SETTINGS_DIR="$LAB_DIR/settings" \
  LANG=zh_CN.UTF-8 VARAVED_DEMO_PASSWORD=demo-password "$CLI" connect --server 198.51.100.1 --serial GW-LAB --account demo \
  --password-env VARAVED_DEMO_PASSWORD >"$LAB_DIR/second.log" 2>&1 || status=$?
cat "$LAB_DIR/second.log"
((status == 1)) && grep -q '另一个客户端' "$LAB_DIR/second.log" ||
  lab_die "the second client was not refused (exit $status)"
[[ $(lab_exec h2 ip route show) == "$routes_connected" && $(adapters) -eq 1 ]] ||
  lab_die "the refused client changed the window's routes or opened an adapter"
lab_exec h2 ping -c 1 -W 2 10.1.0.3 >/dev/null || lab_die "no answer through the tunnel after the refusal"

step "SIGTERM: the window ends through its destruction"
kill -TERM "$window_pid"
ended=0
for _ in $(seq 1 100); do
  if ! kill -0 "$window_pid" 2>/dev/null; then ended=1; break; fi
  sleep 0.1
done
((ended)) || lab_die "the window did not end within 10 s of SIGTERM"
wait "$window_pid"
status=$?
cat "$LAB_DIR/window.log"
((status == 0)) || lab_die "the window ended with status $status"
window_says 'tunnel client shut down' || lab_die "the window ended without shutting the tunnel down"
routed_through_tunnel && lab_die "the route through the tunnel is still there"
[[ $(adapters) -eq 0 ]] || lab_die "the adapter is still there"
routes_after=$(lab_exec h2 ip route show)
[[ $routes_after == "$routes_before" ]] ||
  lab_die "the routes differ from before: $(diff <(echo "$routes_before") <(echo "$routes_after"))"
if lab_exec h2 ping -c 1 -W 1 10.1.0.3 >/dev/null 2>&1; then lab_die "10.1.0.3 still answers"; fi
echo "host as before: routes restored, adapter gone, no path to 10.1.0.3"
echo
echo "app_e2e: all steps passed"
