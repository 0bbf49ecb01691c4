#!/usr/bin/env bash
# Readiness of the daemons for systemd's Type=notify units: each one, started with
# NOTIFY_SOCKET naming a socket of this test (as systemd names its own), says READY=1
# once it serves, shows its state in STATUS= lines and says STOPPING=1 on SIGTERM.
# Each runs with no more privilege than its unit gives it: the gateway as root holding
# CAP_NET_ADMIN alone, the rendezvous server as an unprivileged user without any.
# Exit 0 pass, 1 fail, 77 skipped (needs root, ip netns and nft).
#   readiness.sh [BUILD_DIR]   BUILD_DIR holds daemons/ (build/release)
#
#   rdv 198.51.100.1, .2: varaved-rendezvous --- bridge --- h1 198.51.100.51: varaved-gateway
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
lab_test_begin "${1:-}" daemons/gateway/varaved-gateway

failures=0
pass() { printf 'PASS  %s\n' "$1"; }
fail() {
  printf 'FAIL  %s\n' "$1"
  failures=$((failures + 1))
}

# A stand-in for systemd's notification socket: every datagram becomes one line of
# NAME.notices. It runs in a laboratory namespace so that the teardown ends it.
listen() {
  local name=$1
  lab_spawn rdv "$LAB_DIR/$name.listener.log" python3 -c '
import os, socket, sys
path, out = sys.argv[1], sys.argv[2]
listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
listener.bind(path + ".tmp")
os.chmod(path + ".tmp", 0o666)  # the unprivileged rendezvous server sends here too
os.rename(path + ".tmp", path)
with open(out, "a") as notices:
    while True:
        notices.write(listener.recv(4096).decode() + "\n")
        notices.flush()
' "$LAB_DIR/$name.sock" "$LAB_DIR/$name.notices"
  lab_wait_for 10 test -S "$LAB_DIR/$name.sock" || lab_die "the $name listener did not start"
}

notice_seen() { grep -qx "$2" "$LAB_DIR/$1.notices" 2>/dev/null; }

# check NAME SECONDS LINE DESCRIPTION: LINE (a whole-line pattern) arrives in time.
check() {
  if lab_wait_for "$2" notice_seen "$1" "$3"; then
    pass "$4"
  else
    fail "$4"
    sed 's/^/        /' "$LAB_DIR/$1.notices" 2>/dev/null
  fi
}

lab_wan
lab_rdv
lab_site 1 none

rendezvous=$LAB_BUILD/daemons/rendezvous/varaved-rendezvous
gateway=$LAB_BUILD/daemons/gateway/varaved-gateway
# What the units grant (CapabilityBoundingSet=, NoNewPrivileges=, DynamicUser=).
# shellcheck disable=SC2054 # the commas belong to setpriv's capability list
as_gateway_unit=(setpriv --bounding-set=-all,+net_admin --inh-caps=-all --no-new-privs)
as_rendezvous_unit=(setpriv --reuid=65534 --regid=65534 --clear-groups --bounding-set=-all
                    --inh-caps=-all --no-new-privs)
# The unprivileged server reaches its notification socket through the laboratory's folder.
chmod 0711 "$LAB_DIR"

# no_ready NAME DESCRIPTION: a daemon that could not start (already exited) said nothing
# of readiness.
no_ready() {
  if notice_seen "$1" READY=1; then fail "$2"; else pass "$2"; fi
}

# The negative cases first: a daemon that cannot serve never reports ready.
listen unbound
lab_exec rdv env NOTIFY_SOCKET="$LAB_DIR/unbound.sock" "$rendezvous" -a 198.51.100.9 \
  >"$LAB_DIR/unbound.log" 2>&1
no_ready unbound "a rendezvous server that cannot bind its address is not ready"
listen unconfigured
lab_exec h1 env NOTIFY_SOCKET="$LAB_DIR/unconfigured.sock" "$gateway" \
  --config "$LAB_DIR/missing.toml" >"$LAB_DIR/unconfigured.log" 2>&1
no_ready unconfigured "a gateway without its configuration file is not ready"

listen rendezvous
lab_spawn rdv "$LAB_DIR/rendezvous.log" env NOTIFY_SOCKET="$LAB_DIR/rendezvous.sock" \
  "${as_rendezvous_unit[@]}" "$rendezvous" -a 198.51.100.1 -a 198.51.100.2
rendezvous_pid=$LAB_PID
check rendezvous 10 'STATUS=port 8888, 2 addresses' "the rendezvous server shows its port and addresses"
check rendezvous 10 READY=1 "the rendezvous server is ready once it serves"

cat >"$LAB_DIR/gateway.toml" <<CONF
rendezvous = "198.51.100.1"
serial = "GW-READY"
key_file = "gateway.key"
address = "10.8.0.1"
netmask = "255.255.255.0"
pool_first = "10.8.0.10"
pool_last = "10.8.0.20"
[[account]]
name = "ready"
password = "ready-password"
CONF
listen gateway
lab_spawn h1 "$LAB_DIR/gateway.log" env NOTIFY_SOCKET="$LAB_DIR/gateway.sock" \
  "${as_gateway_unit[@]}" "$gateway" --config "$LAB_DIR/gateway.toml"
gateway_pid=$LAB_PID
check gateway 20 READY=1 "the gateway is ready once its adapter is open and its engine runs"
check gateway 20 'STATUS=serial GW-READY, rendezvous 198.51.100.1 state 1' \
  "the gateway shows its registration"

kill -TERM "$gateway_pid"
check gateway 20 STOPPING=1 "the gateway says it stops on SIGTERM"
kill -TERM "$rendezvous_pid"
check rendezvous 20 STOPPING=1 "the rendezvous server says it stops on SIGTERM"

if ((failures > 0)); then
  for log in rendezvous gateway unbound unconfigured; do
    printf -- '--- %s.log\n' "$log"
    cat "$LAB_DIR/$log.log" 2>/dev/null
  done
  exit 1
fi
echo "all readiness checks passed"
