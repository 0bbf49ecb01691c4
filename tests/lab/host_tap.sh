#!/usr/bin/env bash
# The virtual adapter (a TAP interface) in a namespace of its own, checked by
# varaved-hosttest tap: opening, frames both ways, MAC, media state, the first address,
# a close that ends a waiting read, and no adapter without CAP_NET_ADMIN.
# Exit 0 pass, 1 fail, 77 skipped (needs root and ip netns).
#   host_tap.sh [BUILD_DIR]   BUILD_DIR holds host/varaved-hosttest (build/release)
set -uo pipefail
BUILD=$(cd "${1:-$(dirname "$0")/../../build/release}" && pwd) || exit 1
HOSTTEST=$BUILD/host/varaved-hosttest
NS="vvt$$-tap"

available() {
  [[ $(id -u) -eq 0 ]] && command -v ip >/dev/null || return 1
  ip netns add "$NS" 2>/dev/null || return 1
}
if ! available; then
  echo "skipped: needs root and ip netns"
  exit 77
fi
teardown() {
  ip netns pids "$NS" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  ip netns del "$NS" 2>/dev/null
}
trap teardown EXIT
[[ -x $HOSTTEST ]] || { echo "FAIL  $HOSTTEST is missing"; exit 1; }

ip -n "$NS" link set lo up
# Without IPv6 the interface sends nothing of its own (no solicitations), so every
# frame the checks see is one they made.
ip netns exec "$NS" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
if ip netns exec "$NS" "$HOSTTEST" tap; then
  echo "host_tap: all checks passed"
else
  echo "host_tap: FAILED"
  exit 1
fi
