#!/usr/bin/env bash
# The client service end to end: varavedd runs as root on the client host with the
# command line its unit uses (socket and files moved into the laboratory's folder), an
# ordinary user in the service's group runs the window offscreen, connects through the
# service with the default route, pings the LAN host through the tunnel, and
# `varaved-cli status --json` shows the direct path and rising byte counters; a user
# outside the group is refused. After SIGKILL of varavedd a new start brings the tunnel
# last asked for (`up`) back within 30 s without any command, and `down` then gives the
# host its routes and DNS back exactly; after `down` a restart keeps the tunnel down.
# SIGUSR2 stops the service the orderly way. `varaved-cli cleanup` restores the host
# after SIGKILL of a foreground `varaved-cli connect`. Exit 0 pass, 1 fail, 77 skipped.
#   service.sh [BUILD_DIR]
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
lab_test_begin "${1:-}" service/varavedd app/varaved-client daemons/gateway/varaved-gateway
command -v useradd >/dev/null && command -v runuser >/dev/null && command -v jq >/dev/null ||
  { echo "skipped: needs useradd, runuser and jq"; exit 77; }
SERVICE=$LAB_BUILD/service/varavedd
GATEWAY=$LAB_BUILD/daemons/gateway/varaved-gateway

# The group and the two users exist for this run only, removed also on failure.
GROUP="vvsvc$$"
MEMBER="vvsvcm$$"
OUTSIDER="vvsvco$$"
remove_accounts() {
  userdel "$MEMBER" 2>/dev/null
  userdel "$OUTSIDER" 2>/dev/null
  groupdel "$GROUP" 2>/dev/null
}
finish() {
  remove_accounts
  (exit "$1")
  lab_teardown
}
trap 'finish $?' EXIT
groupadd --system "$GROUP" || lab_die "groupadd failed"
useradd --system --no-create-home --shell /usr/sbin/nologin -G "$GROUP" "$MEMBER" || lab_die "useradd failed"
useradd --system --no-create-home --shell /usr/sbin/nologin "$OUTSIDER" || lab_die "useradd failed"

step() { printf '\n== %s\n' "$*"; }
host_state() { lab_exec h2 ip route show; echo ---; cat "$LAB_DIR/resolv.conf"; }
# The kernel takes a dead process's adapter (and the routes on it) away on its own time.
host_as_before() { [[ $(host_state) == "$state_before" ]]; }
routed_through_tunnel() { lab_exec h2 ip route get 10.1.0.3 2>/dev/null | grep -q 'dev varaved'; }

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

step "varavedd as root on the client host"
# The programs the users run are copied where they can reach them; the socket's folder
# is open to all, the socket itself is root:$GROUP 0660.
chmod 711 "$LAB_DIR"
mkdir -m 755 "$LAB_DIR/bin" "$LAB_DIR/run"
cp "$LAB_BUILD/app/varaved-client" "$LAB_BUILD/cli/varaved-cli" "$LAB_DIR/bin/"
CLI=$LAB_DIR/bin/varaved-cli
printf 'nameserver 192.0.2.53\nsearch lab.example\n' >"$LAB_DIR/resolv.conf"
cat >"$LAB_DIR/varavedd.toml" <<'CONF'
rendezvous = "198.51.100.1"
CONF
export VARAVED_CONTROL_SOCKET=$LAB_DIR/run/control
# Root's files of the tunnel (pinned keys, the recovery record, the resolver file) stay
# in the laboratory.
service_env=(env VARAVED_CONTROL_SOCKET="$VARAVED_CONTROL_SOCKET" XDG_CONFIG_HOME="$LAB_DIR/root-config"
             VARAVED_HOST_RECORD="$LAB_DIR/host-record" VARAVED_RESOLV_CONF="$LAB_DIR/resolv.conf")
start_service() {
  lab_spawn h2 "$LAB_DIR/varavedd-$1.log" "${service_env[@]}" "$SERVICE" \
    --config "$LAB_DIR/varavedd.toml" --group "$GROUP" --state "$LAB_DIR/varavedd.state"
  service_pid=$LAB_PID
  lab_wait_for 20 test -S "$VARAVED_CONTROL_SOCKET" ||
    { cat "$LAB_DIR/varavedd-$1.log"; lab_die "varavedd did not open its socket"; }
}
state_before=$(host_state)
start_service 1
[[ $(stat -c '%U:%G %a' "$VARAVED_CONTROL_SOCKET") == "root:$GROUP 660" ]] ||
  lab_die "the socket is $(stat -c '%U:%G %a' "$VARAVED_CONTROL_SOCKET"), not root:$GROUP 660"

step "a user outside the group is refused"
as_user() { local user=$1; shift; runuser -u "$user" -- env VARAVED_CONTROL_SOCKET="$VARAVED_CONTROL_SOCKET" "$@"; }
status=0
as_user "$OUTSIDER" "$CLI" status >"$LAB_DIR/outsider.log" 2>&1 || status=$?
cat "$LAB_DIR/outsider.log"
((status == 2)) && grep -q 'not allowed' "$LAB_DIR/outsider.log" || lab_die "the outsider was not refused (exit $status)"
# With the file opened to all, the service's own check of the peer still refuses.
chmod 666 "$VARAVED_CONTROL_SOCKET"
status=0
as_user "$OUTSIDER" "$CLI" status >"$LAB_DIR/outsider.log" 2>&1 || status=$?
chmod 660 "$VARAVED_CONTROL_SOCKET"
cat "$LAB_DIR/outsider.log"
((status == 1)) && grep -q 'refused' "$LAB_DIR/outsider.log" ||
  lab_die "the service answered a user outside its group (exit $status)"

step "the group's member runs the window offscreen; it connects through the service"
home=$LAB_DIR/member
mkdir -p "$home/settings" "$home/config" "$home/run"
cat >"$home/settings/machine.settings" <<'HIVE'
[Software\\Zenotek\\VPNClient]
UUID=sz:GW-LAB
USER=sz:demo
PASS=sz:demo-password
SAVE=sz:1
AUTO=sz:1
DEFRT=sz:1
HIVE
chmod 600 "$home/settings/machine.settings"
chmod 700 "$home/run"
chown -R "$MEMBER" "$home"
lab_spawn h2 "$LAB_DIR/window.log" runuser -u "$MEMBER" -- env QT_QPA_PLATFORM=offscreen \
  QT_LOGGING_RULES='qt.core.qobject.connect=false' VARAVED_APP_TRACE=1 \
  VARAVED_CONTROL_SOCKET="$VARAVED_CONTROL_SOCKET" VARAVED_SETTINGS_DIR="$home/settings" \
  XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run" HOME="$home" \
  "$LAB_DIR/bin/varaved-client"
window_pid=$LAB_PID
lab_wait_for 90 grep -q 'status line: IP:10\.8\.0\.' "$LAB_DIR/window.log" ||
  { cat "$LAB_DIR/window.log" "$LAB_DIR/varavedd-1.log"; lab_die "the window did not connect"; }
grep -q 'the service at .* runs the tunnel' "$LAB_DIR/window.log" || lab_die "the window did not use the service"
grep -q 'message:' "$LAB_DIR/window.log" && { cat "$LAB_DIR/window.log"; lab_die "the window showed a message"; }
lab_wait_for 20 routed_through_tunnel || lab_die "no route through the tunnel"

step "ping through the tunnel; status shows the direct path and rising counters"
lab_wait_for 20 lab_exec h2 ping -c 1 -W 1 10.1.0.3 >/dev/null || lab_die "no answer through the tunnel"
as_user "$MEMBER" "$CLI" status --json >"$LAB_DIR/status1.json" || lab_die "status --json failed"
cat "$LAB_DIR/status1.json"
lab_exec h2 ping -c 5 -i 0.2 10.1.0.3 | tail -n 2
as_user "$MEMBER" "$CLI" status --json >"$LAB_DIR/status2.json" || lab_die "status --json failed"
jq -e '.state == 1 and .path == "direct" and .registered and .rtt_ms >= 0' "$LAB_DIR/status2.json" >/dev/null ||
  lab_die "status does not show a connected direct path"
for counter in bytes_sent bytes_received; do
  first=$(jq ".$counter" "$LAB_DIR/status1.json")
  second=$(jq ".$counter" "$LAB_DIR/status2.json")
  ((second > first)) || lab_die "$counter did not rise ($first, then $second)"
  echo "$counter: $first -> $second"
done
as_user "$MEMBER" "$CLI" status

step "a foreground varaved-cli connect is refused while the service holds the host"
status=0
timeout 30 ip netns exec "$(lab_host 2)" "${service_env[@]}" VARAVED_DEMO_PASSWORD=demo-password \
  "$LAB_BUILD/cli/varaved-cli" connect --server 198.51.100.1 --serial GW-LAB --account demo \
  --password-env VARAVED_DEMO_PASSWORD >"$LAB_DIR/second.log" 2>&1 || status=$?
cat "$LAB_DIR/second.log"
((status == 1)) && grep -q 'varavedd owns the tunnel' "$LAB_DIR/second.log" ||
  lab_die "the foreground client was not refused with the service named (exit $status)"

step "SIGKILL of varavedd, then a new start brings the tunnel back"
kill -TERM "$window_pid" 2>/dev/null
wait "$window_pid" 2>/dev/null
as_user "$MEMBER" "$CLI" up --serial GW-LAB --account demo --password demo-password --default-route ||
  lab_die "up through the service failed"
# `up` says connected once the routes are in, not seconds before.
routed_through_tunnel || lab_die "up said connected before the routes through the tunnel existed"
[[ $(host_state) != "$state_before" ]] || lab_die "the tunnel changed nothing on the host"
kill -KILL "$service_pid"
wait "$service_pid" 2>/dev/null
[[ $(host_state) != "$state_before" ]] || lab_die "the killed service left nothing to restore"
restarted=$SECONDS
start_service 2
tunnel_up() { as_user "$MEMBER" "$CLI" status --json 2>/dev/null | jq -e '.state == 1' >/dev/null; }
lab_wait_for 30 tunnel_up || lab_die "the tunnel was not back within 30 s of the new start"
lab_wait_for 10 lab_exec h2 ping -c 1 -W 1 10.1.0.3 >/dev/null || lab_die "no answer through the tunnel brought back"
echo "the tunnel was back $((SECONDS - restarted)) s after the new start, without any command"

step "a window started while the service runs the tunnel shows it, and follows down and up"
# No settings at all: nothing would connect on its own. In Chinese: the seed's words.
fresh=$LAB_DIR/fresh
mkdir -p "$fresh/settings" "$fresh/config" "$fresh/run"
chmod 700 "$fresh/run"
chown -R "$MEMBER" "$fresh"
lab_spawn h2 "$LAB_DIR/window2.log" runuser -u "$MEMBER" -- env QT_QPA_PLATFORM=offscreen \
  QT_LOGGING_RULES='qt.core.qobject.connect=false' VARAVED_APP_TRACE=1 LANG=zh_CN.UTF-8 \
  VARAVED_CONTROL_SOCKET="$VARAVED_CONTROL_SOCKET" VARAVED_SETTINGS_DIR="$fresh/settings" \
  XDG_CONFIG_HOME="$fresh/config" XDG_RUNTIME_DIR="$fresh/run" HOME="$fresh" \
  "$LAB_DIR/bin/varaved-client"
window_pid=$LAB_PID
lab_wait_for 20 grep -q 'status line: IP:10\.8\.0\.[0-9]* 网关:10\.8\.0\.1$' "$LAB_DIR/window2.log" ||
  { cat "$LAB_DIR/window2.log"; lab_die "the window did not show the running tunnel"; }
grep -q 'link line: 直连 · 已加密 · [0-9a-f:]\{23\}$' "$LAB_DIR/window2.log" ||
  { cat "$LAB_DIR/window2.log"; lab_die "the window did not show the path and the encryption"; }
grep 'line:' "$LAB_DIR/window2.log"
as_user "$MEMBER" env LANG=zh_CN.UTF-8 "$CLI" status | grep -q '^state: 已连接 (1)$' ||
  lab_die "varaved-cli status in a zh locale is not Chinese"
as_user "$MEMBER" env LANG=en_US.UTF-8 "$CLI" status | grep -q '^state: connected (1)$' ||
  lab_die "varaved-cli status in an English locale is not English"
as_user "$MEMBER" "$CLI" down >/dev/null || lab_die "down failed"
lab_wait_for 10 grep -q 'status line: $' "$LAB_DIR/window2.log" ||
  { cat "$LAB_DIR/window2.log"; lab_die "the window did not follow varaved-cli down"; }
mark=$(wc -l <"$LAB_DIR/window2.log")
as_user "$MEMBER" "$CLI" up --serial GW-LAB --account demo --password demo-password --default-route \
  >/dev/null || lab_die "up through the service failed"
shown_again() { tail -n "+$((mark + 1))" "$LAB_DIR/window2.log" | grep -q 'link line: 直连 · 已加密'; }
lab_wait_for 30 shown_again || { cat "$LAB_DIR/window2.log"; lab_die "the window did not follow varaved-cli up"; }
kill -TERM "$window_pid" 2>/dev/null
wait "$window_pid" 2>/dev/null
tunnel_up || lab_die "the window took down a tunnel it did not start"
echo "the window showed the tunnel, followed down and up, and left it up when it quit"

step "SIGHUP makes varavedd read its file again; a broken one is refused"
cp "$LAB_DIR/varavedd.toml" "$LAB_DIR/varavedd-good.toml"
printf 'rendezvous = 42\n' >"$LAB_DIR/varavedd.toml"
kill -HUP "$service_pid"
lab_wait_for 5 grep -q 'reload refused' "$LAB_DIR/varavedd-2.log" || lab_die "varavedd did not refuse a broken file"
cp "$LAB_DIR/varavedd-good.toml" "$LAB_DIR/varavedd.toml"
kill -HUP "$service_pid"
lab_wait_for 5 grep -q 'varavedd: reloaded' "$LAB_DIR/varavedd-2.log" || lab_die "varavedd did not reload"
kill -0 "$service_pid" 2>/dev/null || lab_die "varavedd ended on SIGHUP"
tunnel_up || lab_die "the tunnel went down on SIGHUP"
lab_exec h2 ping -c 3 -i 0.2 -W 1 10.1.0.3 >/dev/null || lab_die "no answer through the tunnel after SIGHUP"
grep 'reload refused' "$LAB_DIR/varavedd-2.log"
as_user "$MEMBER" "$CLI" down || lab_die "down failed"
lab_wait_for 10 host_as_before ||
  lab_die "the host differs from before: $(diff <(echo "$state_before") <(host_state))"
echo "routes and DNS as before the first start"
left=$(lab_exec h2 ip -4 -o addr show dev varaved0 2>/dev/null)
[[ -z $left ]] || lab_die "down left an address on the adapter: $left"
echo "down took the adapter's address off"

step "after down, a restart keeps the tunnel down"
kill -TERM "$service_pid"
wait "$service_pid"
[[ ! -e $VARAVED_CONTROL_SOCKET ]] || lab_die "varavedd left its socket behind"
start_service 3
sleep 5
tunnel_up && lab_die "the tunnel came back although down was asked last"
host_as_before || lab_die "the host changed although down was asked last"
grep -q 'stays down, as last asked' "$LAB_DIR/varavedd-3.log" || lab_die "varavedd did not say the tunnel stays down"
as_user "$MEMBER" "$CLI" up --serial GW-LAB --account demo --password demo-password --default-route ||
  lab_die "up through the service failed"
lab_wait_for 30 tunnel_up || lab_die "the tunnel did not come up"
# A signal nobody sends on purpose still ends the service the orderly way.
kill -USR2 "$service_pid"
wait "$service_pid" || lab_die "varavedd ended with status $? on SIGUSR2"
grep -q 'stopping: disconnecting and restoring the host' "$LAB_DIR/varavedd-3.log" ||
  lab_die "varavedd did not stop the orderly way on SIGUSR2"
lab_wait_for 10 host_as_before || lab_die "SIGUSR2 left the host changed"

step "varaved-cli cleanup after SIGKILL of a foreground varaved-cli connect"
lab_spawn h2 "$LAB_DIR/foreground.log" "${service_env[@]}" VARAVED_DEMO_PASSWORD=demo-password \
  "$LAB_BUILD/cli/varaved-cli" connect --server 198.51.100.1 --serial GW-LAB --account demo \
  --password-env VARAVED_DEMO_PASSWORD --default-route
foreground_pid=$LAB_PID
lab_wait_for 60 grep -q '^address ' "$LAB_DIR/foreground.log" ||
  { cat "$LAB_DIR/foreground.log"; lab_die "the foreground client did not connect"; }
lab_wait_for 20 test "$(host_state)" != "$state_before" || lab_die "the foreground client changed nothing"
kill -KILL "$foreground_pid"
wait "$foreground_pid" 2>/dev/null
[[ $(host_state) != "$state_before" ]] || lab_die "nothing was left to clean up"
ip netns exec "$(lab_host 2)" "${service_env[@]}" "$LAB_BUILD/cli/varaved-cli" cleanup || lab_die "cleanup failed"
lab_wait_for 10 host_as_before ||
  lab_die "cleanup left the host changed: $(diff <(echo "$state_before") <(host_state))"
echo
echo "service: all steps passed"
