#!/usr/bin/env bash
# Daemons read their files again instead of restarting. A client pings the gateway's
# tunnel address 10 times a second throughout.
#   a  the gateway's file gains an account; SIGHUP: the gateway keeps running, the live
#      session's longest gap between answers stays under 2 s, and a second client logs
#      in with the new account
#   b  a broken gateway file; SIGHUP: refused with its line at error level, the gateway
#      keeps running on the configuration it had
#   c  the first client's account removed; SIGHUP: its session ends and its next login
#      is refused, while the second client's session goes on
#   d  the rendezvous server's file changed, then broken; SIGHUP each time: the first is
#      taken, the second refused with its line
# Exit 0 pass, 1 fail, 77 skipped (needs root, ip netns).
#   reload.sh [BUILD_DIR]
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
lab_test_begin "${1:-}" daemons/gateway/varaved-gateway

fail() {
  printf 'FAIL  %s\n' "$1"
  for log in gateway client-a client-b rendezvous; do
    [[ -f $LAB_DIR/$log.log ]] || continue
    printf -- '--- %s\n' "$log"
    tail -n 40 "$LAB_DIR/$log.log" | sed 's/^/        /'
  done
  exit 1
}
pass() { printf 'PASS  %s\n' "$1"; }

lab_wan
lab_rdv
cat >"$LAB_DIR/rendezvous.conf" <<'CONF'
keepalive-interval = 20
CONF
lab_rdv_start --config "$LAB_DIR/rendezvous.conf"
lab_site 1 masquerade
lab_site 2 masquerade
lab_site 3 masquerade

# The gateway's file with the accounts named.
gateway_file() {
  cat <<CONF
rendezvous = "198.51.100.1"
serial = "GW-RELOAD"
key_file = "gateway.key"
address = "10.8.0.1"
netmask = "255.255.255.0"
pool_first = "10.8.0.10"
pool_last = "10.8.0.20"
CONF
  local account
  for account in "$@"; do printf '[[account]]\nname = "%s"\npassword = "%s-password"\n' "$account" "$account"; done
}
gateway_file alice >"$LAB_DIR/gateway.toml"
lab_spawn h1 "$LAB_DIR/gateway.log" "$LAB_BUILD/daemons/gateway/varaved-gateway" \
  --config "$LAB_DIR/gateway.toml" -v
gateway_pid=$LAB_PID
lab_wait_for 20 grep -q 'rendezvous state 1' "$LAB_DIR/gateway.log" || fail "the gateway did not register"
tap=$(sed -n 's/.*adapter \([^,]*\),.*/\1/p' "$LAB_DIR/gateway.log" | head -n 1)
lab_exec h1 ip link set "$tap" up
reload_gateway() {
  kill -HUP "$gateway_pid"
  lab_wait_for 5 grep -q "$1" "$LAB_DIR/gateway.log" || fail "the gateway did not log \"$1\" after SIGHUP"
  kill -0 "$gateway_pid" 2>/dev/null || fail "the gateway ended on SIGHUP"
}

# client_start NAME SITE ACCOUNT: a headless client, its host files in the laboratory.
client_start() {
  lab_spawn "h$2" "$LAB_DIR/$1.log" env VARAVED_HOST_RECORD="$LAB_DIR/$1-record" \
    VARAVED_RESOLV_CONF="$LAB_DIR/$1-resolv.conf" VARAVED_SETTINGS_DIR="$LAB_DIR/$1-settings" \
    VARAVED_LAB_PASSWORD="$3-password" \
    "$LAB_BUILD/cli/varaved-cli" connect --server 198.51.100.1 --serial GW-RELOAD --account "$3" \
    --password-env VARAVED_LAB_PASSWORD
}
# The longest time in ms between two answers of a `ping -D` log.
longest_gap_ms() {
  sed -n 's/^\[\([0-9.]*\)\].*bytes from.*/\1/p' "$1" |
    awk 'NR > 1 { gap = ($1 - last) * 1000; if (gap > most) most = gap } { last = $1 } END { printf "%d", most }'
}

client_start client-a 2 alice
client_a=$LAB_PID
lab_wait_for 60 grep -q '^IP:' "$LAB_DIR/client-a.log" || fail "alice's client did not connect"
lab_wait_for 20 lab_exec h2 ping -c 1 -W 1 10.8.0.1 >/dev/null || fail "no answer through alice's tunnel"
lab_spawn h2 "$LAB_DIR/ping-a.log" ping -D -i 0.1 -W 1 10.8.0.1
ping_a=$LAB_PID

# --- a: an account added -------------------------------------------------------------
sleep 2
gateway_file alice bob >"$LAB_DIR/gateway.toml"
reload_gateway 'reloaded .*: 2 accounts; 0 sessions'
client_start client-b 3 bob
client_b=$LAB_PID
lab_wait_for 60 grep -q '^IP:' "$LAB_DIR/client-b.log" || fail "bob's client did not log in after the reload"
lab_wait_for 20 lab_exec h3 ping -c 1 -W 1 10.8.0.1 >/dev/null || fail "no answer through bob's tunnel"
sleep 2
gap=$(longest_gap_ms "$LAB_DIR/ping-a.log")
((gap < 2000)) || fail "alice's session stopped answering for $gap ms across the reload"
pass "an account added by SIGHUP: bob logged in; alice's pings never paused longer than $gap ms"

# --- b: a broken file -------------------------------------------------------------------
cp "$LAB_DIR/gateway.toml" "$LAB_DIR/gateway-good.toml"
printf 'mtu = "large"\n' >>"$LAB_DIR/gateway.toml"
reload_gateway 'is refused; the configuration running stays'
grep -q '<3>.*line' "$LAB_DIR/gateway.log" || fail "the broken file's line is not logged at error level"
lab_exec h3 ping -c 3 -i 0.2 -W 1 10.8.0.1 >/dev/null || fail "bob's tunnel stopped after a broken file"
pass "a broken file refused at error level: $(grep -m1 '<3>.*line' "$LAB_DIR/gateway.log" | cut -c1-100)"

# --- c: an account removed --------------------------------------------------------------
gateway_file bob >"$LAB_DIR/gateway.toml"
reload_gateway 'account "alice" was removed'
wait "$client_a" 2>/dev/null
status=$?
((status != 0)) || fail "alice's client went on after her account was removed"
lab_exec h3 ping -c 5 -i 0.2 -W 1 10.8.0.1 >/dev/null || fail "bob's session ended with alice's"
kill "$ping_a" 2>/dev/null
pass "an account removed by SIGHUP: its session ended, its client stopped (exit $status), bob's session went on"
kill -TERM "$client_b"
wait "$client_b" 2>/dev/null

# --- d: the rendezvous server --------------------------------------------------------
printf 'keepalive-interval = 30\nlist = [198.51.100.1, 198.51.100.2]\n' >"$LAB_DIR/rendezvous.conf"
kill -HUP "$LAB_RDV_PID"
lab_wait_for 5 grep -q 'reloaded: list "198.51.100.1|198.51.100.2"' "$LAB_DIR/rendezvous.log" ||
  fail "the rendezvous server did not reload its file"
printf 'keepalive-interval = often\n' >"$LAB_DIR/rendezvous.conf"
kill -HUP "$LAB_RDV_PID"
lab_wait_for 5 grep -q 'reload refused.*line 1' "$LAB_DIR/rendezvous.log" ||
  fail "the rendezvous server did not refuse a broken file with its line"
kill -0 "$LAB_RDV_PID" || fail "the rendezvous server ended on SIGHUP"
pass "the rendezvous server took its changed file on SIGHUP and refused a broken one with its line"
kill -TERM "$gateway_pid"
wait "$gateway_pid" 2>/dev/null
echo "reload: all checks passed"
