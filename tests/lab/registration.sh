#!/usr/bin/env bash
# Registration with the rendezvous server from hosts behind each kind of NAT, all at
# once in one laboratory (scripts/lab). Exit 0 pass, 1 fail, 77 skipped (needs root,
# ip netns and nft).
#   registration.sh [BUILD_DIR]   BUILD_DIR holds daemons/ and cli/ (build/release)
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
lab_test_begin "${1:-}"

lab_wan
lab_rdv
lab_rdv_start
# A second server that lists only itself: its clients cannot run the NAT test.
lab_exec rdv ip addr add 198.51.100.3/24 dev eth0
lab_spawn rdv "$LAB_DIR/single.log" "$LAB_BUILD/daemons/rendezvous/varaved-rendezvous" \
  -a 198.51.100.3 -l 198.51.100.3
lab_wait_for 10 grep -qs '^varaved-rendezvous: port' "$LAB_DIR/single.log" ||
  lab_die "the single-list server did not start"

lab_site 1 masquerade
lab_site 2 none
lab_site 3 onetoone
lab_site 4 symmetric
lab_site 5 drop-nat-test
lab_site 6 ipv6
lab_site 7 masquerade
lab_site 8 masquerade
lab_site 9 masquerade

failures=0
pass() { printf 'PASS  %s\n' "$1"; }
fail() {
  printf 'FAIL  %s: %s\n' "$1" "$2"
  [[ -n ${3:-} && -f $3 ]] && sed 's/^/        /' "$3"
  failures=$((failures + 1))
}

# netcheck NAME SITE ARGS...: runs in the background, output in $LAB_DIR/NAME.out and
# exit status in $LAB_DIR/NAME.rc.
pids=()
netcheck() {
  local name=$1 site=$2
  shift 2
  (
    lab_cli "$site" netcheck --timeout 20 "$@" >"$LAB_DIR/$name.out" 2>&1
    echo $? >"$LAB_DIR/$name.rc"
  ) &
  pids+=($!)
}
out() { cat "$LAB_DIR/$1.out"; }
rc() { cat "$LAB_DIR/$1.rc" 2>/dev/null || echo none; }

netcheck masquerade 1 --server 198.51.100.1
netcheck none 2 --server 198.51.100.1
netcheck onetoone 3 --server 198.51.100.2
netcheck symmetric 4 --server 198.51.100.1
netcheck drop-nat-test 5 --server 198.51.100.1
netcheck ipv6 6 --server '[2001:db8:100::1]:8888'
netcheck single 7 --server 198.51.100.3
# The first gateway stays registered while a second one claims its id.
(
  lab_cli 8 netcheck --server 198.51.100.1 --fixed-id GW-1 --watch 60 >"$LAB_DIR/gw1.out" 2>&1
  echo $? >"$LAB_DIR/gw1.rc"
) &
gw1=$!
if lab_wait_for 20 grep -q '] state 1,' "$LAB_DIR/gw1.out"; then
  netcheck gw1-again 9 --server 198.51.100.2 --fixed-id GW-1
fi
wait "${pids[@]}"
ip netns pids "$(lab_host 8)" | xargs -r kill -TERM
wait "$gw1"

# A generated id behind masquerade.
name="generated id behind masquerade"
if [[ $(rc masquerade) != 0 ]] || ! out masquerade | grep -q '^server state: 1 '; then
  fail "$name" "not registered (exit $(rc masquerade))" "$LAB_DIR/masquerade.out"
elif ! out masquerade | grep -Eq '^id: [0-9a-f]{32} \(generated\)$'; then
  fail "$name" "no 32-digit lower-case hex id" "$LAB_DIR/masquerade.out"
elif ! out masquerade | grep -Eq '^server in use: 198\.51\.100\.[12]$'; then
  fail "$name" "no server in use" "$LAB_DIR/masquerade.out"
else
  pass "$name"
fi

# nat_check NAME CODE PUBLIC: registered, that NAT code, seen from PUBLIC.
nat_check() {
  local name=$1 code=$2 public=$3 label="NAT $2 from $1"
  if [[ $(rc "$name") != 0 ]]; then
    fail "$label" "not registered (exit $(rc "$name"))" "$LAB_DIR/$name.out"
  elif ! out "$name" | grep -q "^NAT: $code: "; then
    fail "$label" "$(out "$name" | grep '^NAT:')" "$LAB_DIR/$name.out"
  elif ! out "$name" | grep -q "^public address: $public port "; then
    fail "$label" "public address is not $public" "$LAB_DIR/$name.out"
  else
    pass "$label"
  fi
}
nat_check none 1 198.51.100.52
nat_check onetoone 2 198.51.100.33
nat_check masquerade 4 198.51.100.11
nat_check symmetric 5 198.51.100.14
nat_check drop-nat-test -4 198.51.100.15
nat_check ipv6 6 2001:db8:100::56
nat_check single -1 198.51.100.17

name="fixed id GW-1 registers"
if [[ $(rc gw1) != 0 ]] || ! out gw1 | grep -q '^server state: 1 '; then
  fail "$name" "exit $(rc gw1), not registered at the end" "$LAB_DIR/gw1.out"
else
  pass "$name"
fi
name="fixed id GW-1 from another address is refused"
if [[ $(rc gw1-again) != 2 ]] || ! grep -qs '^server state: -2 ' "$LAB_DIR/gw1-again.out"; then
  fail "$name" "exit $(rc gw1-again), not refused" "$LAB_DIR/gw1-again.out"
else
  pass "$name"
fi

if ((failures > 0)); then
  echo "registration: $failures check(s) failed"
  echo "rendezvous server:"
  sed 's/^/        /' "$LAB_DIR/rendezvous.log"
  exit 1
fi
echo "registration: all checks passed"
