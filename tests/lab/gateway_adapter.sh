#!/usr/bin/env bash
# The gateway's own adapter: named by the file, holding the gateway's address, across
# reloads and restarts. One namespace; the rendezvous server is never reached (the
# adapter is made before the gateway registers).
#   a  no interface key: "varavedgw0", with 10.8.0.1/24
#   b  interface = "vvgw-lab": that name; a reload with another address moves it
#   c  a restart: the same name and the address again
#   d  assign_address = false: the adapter has no IPv4 address
# Exit 0 pass, 1 fail, 77 skipped (needs root, ip netns).
#   gateway_adapter.sh [BUILD_DIR]
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
lab_test_begin "${1:-}" daemons/gateway/varaved-gateway

lab_add_ns h1
gateway_pid=""

# gateway_file [LINE...]: the file with the given lines added before the account.
gateway_file() {
  printf 'rendezvous = "127.0.0.1:9"\nserial = "GW-ADAPTER"\nkey_file = "gateway.key"\n'
  printf 'address = "10.8.0.1"\nnetmask = "255.255.255.0"\n'
  printf 'pool_first = "10.8.0.10"\npool_last = "10.8.0.20"\n'
  printf '%s\n' "$@"
  printf '[[account]]\nname = "lab"\npassword = "lab-password"\n'
}

gateway_start() {
  : >"$LAB_DIR/gateway.log"
  lab_spawn h1 "$LAB_DIR/gateway.log" "$LAB_BUILD/daemons/gateway/varaved-gateway" \
    --config "$LAB_DIR/gateway.toml" -v
  gateway_pid=$LAB_PID
  lab_wait_for 20 grep -q 'adapter [^,]*,' "$LAB_DIR/gateway.log" ||
    lab_fail "the gateway opened no adapter" gateway
}

gateway_stop() {
  kill "$gateway_pid" && wait "$gateway_pid"
  gateway_pid=""
}

# The adapter's IPv4 addresses, one "address/prefix" a line.
addresses_of() { lab_exec h1 ip -4 -o addr show dev "$1" | awk '{print $4}'; }

expect_adapter() {
  local step=$1 name=$2 want=$3
  grep -q "adapter $name," "$LAB_DIR/gateway.log" || lab_fail "$step: the adapter is not $name" gateway
  local have
  have=$(addresses_of "$name")
  [[ $have == "$want" ]] || lab_fail "$step: $name holds '${have}', not '$want'" gateway
  printf 'PASS  %s\n' "$step"
}

gateway_file >"$LAB_DIR/gateway.toml"
gateway_start
expect_adapter "a: the default name, with the gateway's address" varavedgw0 10.8.0.1/24
gateway_stop

gateway_file 'interface = "vvgw-lab"' >"$LAB_DIR/gateway.toml"
gateway_start
expect_adapter "b: the name from the file" vvgw-lab 10.8.0.1/24
sed -i 's/^address = .*/address = "10.9.0.1"/; s/^netmask = .*/netmask = "255.255.0.0"/' \
  "$LAB_DIR/gateway.toml"
kill -HUP "$gateway_pid"
lab_wait_for 10 grep -q 'reloaded' "$LAB_DIR/gateway.log" || lab_fail "b: no reload" gateway
expect_adapter "b: a reload moves the address" vvgw-lab 10.9.0.1/16

gateway_stop
lab_wait_for 10 bash -c "! ip -n $(lab_ns h1) link show vvgw-lab >/dev/null 2>&1" ||
  lab_fail "c: the adapter outlived the gateway" gateway
gateway_start
expect_adapter "c: after a restart, the same name and address" vvgw-lab 10.9.0.1/16
gateway_stop

gateway_file 'interface = "vvgw-lab"' 'assign_address = false' >"$LAB_DIR/gateway.toml"
gateway_start
expect_adapter "d: assign_address = false leaves the adapter bare" vvgw-lab ""
gateway_stop
echo "gateway_adapter: all passed"
