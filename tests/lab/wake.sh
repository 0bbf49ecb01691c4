#!/usr/bin/env bash
# A client held for STOP_SECONDS (default 60; SIGSTOP, as a laptop's sleep holds it) and
# continued: its late control pass counts as a wake-up, the session checks its path
# inside the channel and, the gateway having let the silent connection go meanwhile,
# connects again at once. Ping through the tunnel must answer within 10 s of waking.
# Exit 0 pass, 1 fail, 77 skipped (needs root, ip netns).
#   wake.sh [BUILD_DIR [STOP_SECONDS]]
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
lab_test_begin "${1:-}" daemons/gateway/varaved-gateway
stop_seconds=${2:-60}

fail() { lab_fail "$1" gateway client; }

lab_wan
lab_rdv
lab_rdv_start
lab_site 1 masquerade
lab_site 2 masquerade
lab_gateway_file GW-WAKE
lab_gateway_start 1 || fail "the gateway did not register"

lab_client_connect 2 GW-WAKE || fail "the client did not connect"
client_pid=$LAB_PID
lab_wait_for 20 lab_exec h2 ping -c 1 -W 1 10.8.0.1 >/dev/null || fail "no answer through the tunnel"
printf 'PASS  connected; the client is held for %d s\n' "$stop_seconds"

kill -STOP "$client_pid"
sleep "$stop_seconds"
kill -CONT "$client_pid"
woke=$(date +%s%N)
answered=""
for ((try = 0; try < 30; try++)); do
  if lab_exec h2 ping -c 1 -W 1 10.8.0.1 >/dev/null 2>&1; then
    answered=$(date +%s%N)
    break
  fi
done
[[ -n $answered ]] || fail "no answer through the tunnel within 30 s of waking"
ms=$(((answered - woke) / 1000000))
grep -q 'awake again' "$LAB_DIR/client.log" || fail "the client did not notice the wake-up"
((ms <= 10000)) || fail "ping answered only $ms ms after waking"
printf 'PASS  ping answered %d ms after the client continued (%s)\n' "$ms" \
  "$(grep -o 'awake again[^:]*' "$LAB_DIR/client.log" | head -n 1)"
kill -TERM "$client_pid"
wait "$client_pid" 2>/dev/null
echo "wake: all checks passed"
