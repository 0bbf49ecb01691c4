#!/usr/bin/env bash
# Offloads on and off at each end: the gateway and the headless client each run with
# the adapter's segmentation offload and the sockets' UDP offloads (segmented sends,
# merged receives), or with both off (VARAVED_TAP_OFFLOAD=0 VARAVED_UDP_OFFLOAD=0), in
# all four combinations with encrypted frames, and once more with the legacy frames and
# offloads at both ends. Each time a ping crosses the tunnel and 100 MB go each way with
# the same SHA-256: client to gateway (the client cuts super-frames, the gateway merges
# them) and gateway to client (the other way round).
# Exit 0 pass, 1 fail, 77 skipped (needs root, ip netns and nft).
#   offload_interop.sh [BUILD_DIR]   BUILD_DIR holds daemons/ and cli/ (build/release)
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
lab_test_begin "${1:-}" daemons/gateway/varaved-gateway

lab_wan
lab_rdv
lab_rdv_start
lab_site 1 masquerade
lab_site 2 masquerade

fail() {
  printf 'FAIL  %s\n' "$1"
  for log in gateway client; do
    [[ -f $LAB_DIR/$log.log ]] || continue
    printf -- '--- %s\n' "$log"
    sed 's/^/        /' "$LAB_DIR/$log.log"
  done
  exit 1
}

offloads_off=(VARAVED_TAP_OFFLOAD=0 VARAVED_UDP_OFFLOAD=0)

# Starts the gateway with offloads $1 (on/off) and encryption $2.
gateway_start() {
  cat >"$LAB_DIR/gateway.toml" <<CONF
rendezvous = "198.51.100.1"
serial = "GW-OFFLOAD"
key_file = "gateway.key"
encryption = "$2"
mtu = 1400
address = "10.8.0.1"
netmask = "255.255.255.0"
pool_first = "10.8.0.10"
pool_last = "10.8.0.20"
[[account]]
name = "lab"
password = "lab-password"
CONF
  local environment=()
  [[ $1 == off ]] && environment=("${offloads_off[@]}")
  : >"$LAB_DIR/gateway.log"
  lab_spawn h1 "$LAB_DIR/gateway.log" env "${environment[@]}" \
    "$LAB_BUILD/daemons/gateway/varaved-gateway" --config "$LAB_DIR/gateway.toml"
  gateway_pid=$LAB_PID
  lab_wait_for 20 grep -q 'rendezvous state 1' "$LAB_DIR/gateway.log" || fail "the gateway did not register"
  grep -q "offloads $1" "$LAB_DIR/gateway.log" || fail "the gateway's offloads are not $1"
  local tap
  tap=$(sed -n 's/.*adapter \([^,]*\),.*/\1/p' "$LAB_DIR/gateway.log" | head -n 1)
  lab_exec h1 ip link set "$tap" mtu 1400 up
}
gateway_stop() {
  kill -TERM "$gateway_pid"
  wait "$gateway_pid" 2>/dev/null
}

# Starts the client with offloads $1 and waits for its address; $2 is the gateway's
# encryption (its legacy login allowed where it is "off").
client_start() {
  local environment=() legacy=()
  [[ $1 == off ]] && environment=("${offloads_off[@]}")
  [[ ${2:-} == off ]] && legacy=(--allow-legacy)
  rm -rf "$LAB_DIR/settings"
  : >"$LAB_DIR/client.log"
  lab_spawn h2 "$LAB_DIR/client.log" env "${environment[@]}" \
    VARAVED_HOST_RECORD="$LAB_DIR/host-record" VARAVED_RESOLV_CONF="$LAB_DIR/resolv.conf" \
    VARAVED_SETTINGS_DIR="$LAB_DIR/settings" VARAVED_LAB_PASSWORD=lab-password \
    "$LAB_BUILD/cli/varaved-cli" connect --server 198.51.100.1 --serial GW-OFFLOAD --account lab \
    --password-env VARAVED_LAB_PASSWORD "${legacy[@]}"
  client_pid=$LAB_PID
  lab_wait_for 60 grep -q '^IP:' "$LAB_DIR/client.log" || fail "the client did not connect"
  client_address=$(sed -n 's/^IP:\([0-9.]*\) .*/\1/p' "$LAB_DIR/client.log" | head -n 1)
}
client_stop() {
  kill -TERM "$client_pid"
  wait "$client_pid" 2>/dev/null
}

# Receives one TCP stream on $2:$3 in namespace h$1 into file $4. Each listener has a log
# of its own: an earlier one's "listening" must not pass for this one's.
listen() {
  listener_log=$LAB_DIR/listener-$((++listeners)).log
  # shellcheck disable=SC2016 # the variables are perl's own
  lab_spawn "h$1" "$listener_log" perl -MIO::Socket::INET -e '
    my $server = IO::Socket::INET->new(LocalAddr => $ARGV[0], LocalPort => $ARGV[1],
                                       Listen => 1, ReuseAddr => 1) or die "listen: $!";
    print "listening\n";
    STDOUT->flush();
    my $peer = $server->accept() or die "accept: $!";
    open(my $out, ">:raw", $ARGV[2]) or die "open: $!";
    my $data;
    print $out $data while sysread($peer, $data, 65536);
    close($out) or die "close: $!";' "$2" "$3" "$4"
  listener_pid=$LAB_PID
  lab_wait_for 10 grep -q listening "$listener_log" || fail "the listener did not start"
}
listeners=0

# 100 MB from namespace h$1 to $3 in h$2, compared by SHA-256.
transfer() {
  local from=$1 to=$2 address=$3 what=$4
  rm -f "$LAB_DIR/received.bin"
  listen "$to" "$address" 5001 "$LAB_DIR/received.bin"
  # shellcheck disable=SC2016 # $1 and $2 are the inner shell's
  timeout 120 ip netns exec "$(lab_host "$from")" bash -c 'cat "$1" >"/dev/tcp/$2/5001"' _ \
    "$LAB_DIR/sent.bin" "$address" || fail "$what: the transfer did not finish"
  wait "$listener_pid" || fail "$what: the listener failed: $(cat "$listener_log")"
  local received
  received=$(sha256sum <"$LAB_DIR/received.bin" | cut -d' ' -f1)
  [[ $received == "$sent" ]] ||
    fail "$what: $(stat -c %s "$LAB_DIR/received.bin") bytes arrived with another SHA-256"
}

head -c 100000000 /dev/urandom >"$LAB_DIR/sent.bin"
sent=$(sha256sum <"$LAB_DIR/sent.bin" | cut -d' ' -f1)

# gateway offloads, client offloads, gateway encryption
cases=("on on preferred" "on off preferred" "off on preferred" "off off preferred" "on on off")
running_gateway=""
for case in "${cases[@]}"; do
  read -r gateway_offloads client_offloads encryption <<<"$case"
  what="gateway offloads $gateway_offloads, client offloads $client_offloads, encryption $encryption"
  if [[ $running_gateway != "$gateway_offloads $encryption" ]]; then
    [[ -n $running_gateway ]] && gateway_stop
    gateway_start "$gateway_offloads" "$encryption"
    running_gateway="$gateway_offloads $encryption"
  fi
  client_start "$client_offloads" "$encryption"
  lab_wait_for 20 lab_exec h2 ping -c 1 -W 1 10.8.0.1 >/dev/null || fail "$what: no ping through the tunnel"
  transfer 2 1 10.8.0.1 "$what, client to gateway"
  transfer 1 2 "$client_address" "$what, gateway to client"
  printf 'PASS  %s: ping, and 100 MB each way with SHA-256 %s\n' "$what" "${sent:0:16}"
  client_stop
done
echo "offload_interop: all checks passed"
