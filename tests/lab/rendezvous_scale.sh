#!/usr/bin/env bash
# Three rendezvous instances A, B and C sharing what they know through one Redis server,
# each on a public address of its own (198.51.100.1, .2, .3; Redis on 198.51.100.9):
#   a. a gateway registered at B and a client registered at A connect directly, ping
#      and carry 4 MB through the tunnel with the same SHA-256; then the same with both
#      behind symmetric NATs, through a relay pair of A (the first requester's instance);
#      the gateway's NAT test at B is answered by another instance
#   b. a fixed id held at A is refused at C for an endpoint of another public address
#   c. B is killed (SIGKILL) while the first gateway, configured with A and B, is
#      registered at B: the gateway registers at another instance and a new client
#      configured with B and C reaches it within 90 s
#   d. Redis is stopped for 30 s: introductions within one instance go on meanwhile, and
#      those across instances work again within 10 s of its return; a stranger claiming
#      FIX-A (held at A) at C, seven times each while Redis is away, right after it is
#      back and after FIX-A's record was deleted, never gets it, and set-ups to FIX-A go
#      on; nobody gets a new fixed id while Redis is away
# Which instance an endpoint uses is steered honestly: on its host, the probes (and the
# list request) towards the other instances leave through an HTB class of 1200 bit/s, so
# they wait about 0.4 s each and the preferred instance answers first. The engine's log
# names the server it registered at, and the record the instances keep in Redis for its id
# names the instance that serves it.
# Exit 0 pass, 1 fail, 77 skipped (needs root, ip netns, nft, tc and redis-server).
#   rendezvous_scale.sh [BUILD_DIR]   BUILD_DIR holds daemons/, cli/ and tools/ (build/release)
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
for program in redis-server redis-cli tc; do
  command -v "$program" >/dev/null || {
    echo "skipped: $program is missing"
    exit 77
  }
done
lab_test_begin "${1:-}" daemons/gateway/varaved-gateway tools/varaved-peertest tools/varaved-forge
RENDEZVOUS=$LAB_BUILD/daemons/rendezvous/varaved-rendezvous
PEERTEST=$LAB_BUILD/tools/varaved-peertest
FORGE=$LAB_BUILD/tools/varaved-forge
declare -A ADDRESS=([A]=198.51.100.1 [B]=198.51.100.2 [C]=198.51.100.3)
declare -A INSTANCE_PID=()
REDIS=198.51.100.9
REDIS_PORT=6379
SRV_LIST_REQUEST=0x1002
SRV_REGISTER=0x1007
TRANSFER_BYTES=4000000

pass() { printf 'PASS  %s\n' "$1"; }
# Prints every log of the run and ends it.
fail() {
  printf 'FAIL  %s\n' "$1"
  local log
  for log in "$LAB_DIR"/*.log; do
    printf -- '--- %s\n' "$(basename "$log")"
    tail -n 60 "$log" | sed 's/^/        /'
  done
  exit 1
}

# --- the public side: three instances and Redis -----------------------------------------

# A namespace on the public segment with one address.
public_namespace() {
  local name=$1 address=$2
  lab_add_ns "$name"
  lab_plug "$name" "$name" eth0
  ip -n "$(lab_ns "$name")" addr add "$address/24" dev eth0
}

redis_start() {
  lab_spawn store "$LAB_DIR/redis.log" redis-server --bind "$REDIS" --port "$REDIS_PORT" \
    --save '' --appendonly no --protected-mode no --dir "$LAB_DIR"
  REDIS_PID=$LAB_PID
  lab_wait_for 10 redis_answers || fail "redis-server did not start"
}
redis_answers() { [[ $(lab_exec store redis-cli -h "$REDIS" -p "$REDIS_PORT" ping 2>/dev/null) == PONG ]]; }

instance_start() {
  local name=$1
  lab_spawn "rdv$name" "$LAB_DIR/instance-$name.log" "$RENDEZVOUS" -a "${ADDRESS[$name]}" \
    --redis "$REDIS:$REDIS_PORT" --instance "$name" --keepalive-interval 6 -v
  INSTANCE_PID[$name]=$LAB_PID
  lab_wait_for 10 grep -qs '^varaved-rendezvous: port' "$LAB_DIR/instance-$name.log" ||
    fail "instance $name did not start"
}

# The server list instance NAME hands out, asked from Redis's namespace (no steering).
list_of() {
  lab_exec store "$FORGE" --to "${ADDRESS[$1]}:8888" --type "$SRV_LIST_REQUEST" --text 1 --reply 1 |
    sed -n 's/^reply 0x1003 //p'
}
# Whether instance NAME lists exactly the instances given after it.
lists_exactly() {
  local name=$1 expected actual
  shift
  expected=$(printf '%s\n' "$@" | sort | paste -sd' ')
  actual=$(list_of "$name" | tr '|' '\n' | cut -d, -f1 | sort | paste -sd' ')
  [[ $actual == "$expected" ]]
}

# --- the sites ---------------------------------------------------------------------------

# steer I SLOW_ADDRESS...: on site I's host, probes and list requests to the addresses
# named go through a class of 1200 bit/s: the first of them leaves at once, every next
# one about 0.4 s after the one before, so the instances not named answer first.
steer() {
  local ns address
  ns=$(lab_host "$1")
  shift
  if ! ip netns exec "$ns" tc qdisc add dev eth0 root handle 1: htb default 10 ||
    ! ip netns exec "$ns" tc class add dev eth0 parent 1: classid 1:10 htb rate 10gbit quantum 60000 ||
    ! ip netns exec "$ns" tc class add dev eth0 parent 1: classid 1:20 htb rate 1200bit ceil 1200bit \
      burst 1 cburst 1 quantum 1514; then
    fail "tc on $ns"
  fi
  # 'V' at the start of the UDP payload (IP offset 28), type 0x1000 or 0x1002 behind it.
  for address in "$@"; do
    ip netns exec "$ns" tc filter add dev eth0 parent 1: protocol ip prio 1 u32 \
      match ip dst "$address/32" match ip dport 8888 0xffff \
      match u8 0x56 0xff at 28 match u16 0x1000 0xfffd at 30 flowid 1:20 || fail "tc filter on $ns"
  done
}

# The server the engine in LOG last registered at.
registered_at() {
  sed -n 's/.*registration: state 1 (registered), server \([0-9.]*\),.*/\1/p' "$1" | tail -n 1
}
registered_at_is() { [[ $(registered_at "$1") == "$2" ]]; }
# The id the engine in LOG registered with last.
registered_id() {
  sed -n 's/.*registration: state 1 (registered), server [^,]*, id \(.*\)$/\1/p' "$1" | tail -n 1
}
# The instance that serves endpoint ID by the record the instances keep in Redis.
owner_of() {
  lab_exec store redis-cli -h "$REDIS" -p "$REDIS_PORT" GET "varaved:ep:{$1}" 2>/dev/null |
    sed -n 's/.*"o":"\([^"]*\)".*/\1/p'
}
owner_is() { [[ $(owner_of "$1") == "$2" ]]; }
# The engine in LOG says it registered at instance NAME, and the instances' record of its
# id in Redis names NAME as its owner.
wait_registered_at() {
  local log=$1 name=$2 id
  lab_wait_for 40 registered_at_is "$log" "${ADDRESS[$name]}" ||
    fail "$(basename "$log" .log) did not register at instance $name (last: $(registered_at "$log"))"
  id=$(registered_id "$log")
  lab_wait_for 10 owner_is "$id" "$name" ||
    fail "the record of $id in Redis names \"$(owner_of "$id")\" as its instance, not $name"
}

# gateway_start SITE SERIAL "SERVER...": the gateway, told every server given.
gateway_start() {
  local site=$1 serial=$2 name=gateway-$2 server servers=""
  for server in $3; do servers+="${servers:+, }\"$server\""; done
  cat >"$LAB_DIR/$name.toml" <<CONF
rendezvous = [$servers]
serial = "$serial"
key_file = "$LAB_DIR/$name.key"
address = "10.8.0.1"
netmask = "255.255.255.0"
pool_first = "10.8.0.10"
pool_last = "10.8.0.20"
[[account]]
name = "lab"
password = "lab-password"
CONF
  lab_spawn "h$site" "$LAB_DIR/$name.log" "$LAB_BUILD/daemons/gateway/varaved-gateway" \
    --config "$LAB_DIR/$name.toml"
  lab_wait_for 20 grep -qs 'adapter [^,]*,' "$LAB_DIR/$name.log" || fail "$name opened no adapter"
  local tap
  tap=$(sed -n 's/.*adapter \([^,]*\),.*/\1/p' "$LAB_DIR/$name.log" | head -n 1)
  lab_exec "h$site" ip link set "$tap" up
}

# client_start SITE LOG SERIAL "SERVER...": the headless client, told every server given;
# its record of host changes, resolv.conf and settings stay in the laboratory's folder
# (namespaces share /run and /etc with the machine).
client_start() {
  local site=$1 log=$2 serial=$3 server servers=()
  for server in $4; do servers+=(--server "$server"); done
  lab_spawn "h$site" "$LAB_DIR/$log.log" env VARAVED_HOST_RECORD="$LAB_DIR/host-record-$site" \
    VARAVED_RESOLV_CONF="$LAB_DIR/resolv.conf-$site" VARAVED_SETTINGS_DIR="$LAB_DIR/settings-$site" \
    VARAVED_LAB_PASSWORD=lab-password \
    "$LAB_BUILD/cli/varaved-cli" connect "${servers[@]}" --serial "$serial" --account lab \
    --password-env VARAVED_LAB_PASSWORD
  CLIENT_PID=$LAB_PID
}

# The path the engine in LOG was connected by last: "direct via ADDRESS" or "relayed via
# ADDRESS", the address with or without its port.
connected_path() { sed -n 's/.*connection [0-9]* to [^:]*: connected \(.*\) in [0-9]* ms/\1/p' "$1" | tail -n 1; }
# Whether that path went through a relay at ADDRESS.
relayed_by() {
  local path
  path=$(connected_path "$1")
  [[ $path == "relayed via $2" || $path == "relayed via $2:"* ]]
}

# ping_and_transfer GATEWAY_SITE CLIENT_SITE: three echoes, then TRANSFER_BYTES from the
# client's host to a listener on the gateway's tunnel address; prints the SHA-256.
ping_and_transfer() {
  local gateway_site=$1 client_site=$2 sent received listener
  lab_exec "h$client_site" ping -c 3 -W 2 10.8.0.1 >/dev/null || return 1
  head -c "$TRANSFER_BYTES" /dev/urandom >"$LAB_DIR/sent.bin"
  lab_tcp_receiver "h$gateway_site" "$LAB_DIR/listener.out" "$LAB_DIR/received.bin"
  listener=$LAB_PID
  lab_wait_for 10 grep -q listening "$LAB_DIR/listener.out" || return 1
  # shellcheck disable=SC2016 # $1 is the inner shell's
  timeout 60 ip netns exec "$(lab_host "$client_site")" bash -c 'cat "$1" >/dev/tcp/10.8.0.1/5001' _ \
    "$LAB_DIR/sent.bin" || return 1
  wait "$listener" || return 1
  sent=$(sha256sum <"$LAB_DIR/sent.bin" | cut -d' ' -f1)
  received=$(sha256sum <"$LAB_DIR/received.bin" | cut -d' ' -f1)
  [[ $sent == "$received" ]] || return 1
  printf '%s' "$sent"
}

lab_wan
public_namespace store "$REDIS"
for name in A B C; do public_namespace "rdv$name" "${ADDRESS[$name]}"; done
redis_start
for name in A B C; do instance_start "$name"; done
lab_site 1 masquerade # gateway GW-1: at B, then C or A
lab_site 2 masquerade # its clients: at A
lab_site 3 symmetric  # gateway GW-SYM: at B
lab_site 4 symmetric  # its client: at A
lab_site 5 masquerade # FIX-A, a fixed id at A
lab_site 6 none       # FIX-C, a fixed id at C; the stranger, 198.51.100.56
# Every endpoint asks a non-preferred instance for the list, which also starts the class
# of the slow probes with a debt of one packet.
steer 1 "${ADDRESS[A]}" "${ADDRESS[C]}"
steer 2 "${ADDRESS[B]}" "${ADDRESS[C]}"
steer 3 "${ADDRESS[A]}" "${ADDRESS[C]}"
steer 4 "${ADDRESS[B]}" "${ADDRESS[C]}"
steer 5 "${ADDRESS[B]}" "${ADDRESS[C]}"
steer 6 "${ADDRESS[A]}" "${ADDRESS[B]}"

lab_wait_for 15 lists_exactly A "${ADDRESS[@]}" || fail "instance A does not list all three: $(list_of A)"
pass "every instance is in the server list: $(list_of A)"

# --- a. across instances: direct, then relayed ------------------------------------------
# A first: its list request starts the slow class of site 1 with a debt (see steer).
gateway_start 1 GW-1 "${ADDRESS[A]} ${ADDRESS[B]}"
wait_registered_at "$LAB_DIR/gateway-GW-1.log" B
# Every instance has one address, so the second server of the NAT test is always another
# instance: only its reply, handed over by B, tells a port-restricted NAT apart.
nat_class=$(sed -n 's/.*NAT class \(.*\)$/\1/p' "$LAB_DIR/gateway-GW-1.log" | tail -n 1)
[[ $nat_class == "4 (port-restricted cone)" ]] ||
  fail "GW-1 behind masquerade classified its NAT as \"$nat_class\": no test reply from another instance"
pass "GW-1's NAT test at B was answered by another instance: $nat_class"
client_start 2 client-2 GW-1 "${ADDRESS[C]}"
wait_registered_at "$LAB_DIR/client-2.log" A
client_2_pid=$CLIENT_PID
lab_wait_for 60 grep -q '^IP:' "$LAB_DIR/client-2.log" || fail "the client at A did not reach GW-1 at B"
path=$(connected_path "$LAB_DIR/client-2.log")
[[ $path == direct* ]] || fail "the client at A reached GW-1 at B by \"$path\", not directly"
sum=$(ping_and_transfer 1 2) || fail "no ping or transfer through the tunnel from A's client to B's gateway"
pass "GW-1 registered at B, its client at A: connected $path, ping, 4 MB with SHA-256 $sum"

gateway_start 3 GW-SYM "${ADDRESS[A]}"
wait_registered_at "$LAB_DIR/gateway-GW-SYM.log" B
client_start 4 client-4 GW-SYM "${ADDRESS[C]}"
client_4_pid=$CLIENT_PID
wait_registered_at "$LAB_DIR/client-4.log" A
lab_wait_for 90 grep -q '^IP:' "$LAB_DIR/client-4.log" || fail "the client at A did not reach GW-SYM at B"
path=$(connected_path "$LAB_DIR/client-4.log")
gateway_path=$(connected_path "$LAB_DIR/gateway-GW-SYM.log")
# The first requester's instance (A) holds the pair: both sides use its address.
relayed_by "$LAB_DIR/client-4.log" "${ADDRESS[A]}" || fail "the symmetric client's path is \"$path\", not A's relay"
relayed_by "$LAB_DIR/gateway-GW-SYM.log" "${ADDRESS[A]}" ||
  fail "GW-SYM at B reached its client by \"$gateway_path\", not A's relay"
sum=$(ping_and_transfer 3 4) || fail "no ping or transfer through the relayed tunnel"
pass "behind symmetric NATs (GW-SYM at B, client at A): $path, gateway $gateway_path, ping, 4 MB with SHA-256 $sum"
# shellcheck disable=SC2086 # two process ids
kill -TERM $client_2_pid $client_4_pid 2>/dev/null
wait "$client_2_pid" "$client_4_pid" 2>/dev/null

# --- b. a fixed id is one instance's -----------------------------------------------------
lab_spawn h5 "$LAB_DIR/fix-A.log" "$PEERTEST" -s "${ADDRESS[C]}" serve --fixed-id FIX-A
lab_spawn h6 "$LAB_DIR/fix-C.log" "$PEERTEST" -s "${ADDRESS[A]}" serve --fixed-id FIX-C
wait_registered_at "$LAB_DIR/fix-A.log" A
wait_registered_at "$LAB_DIR/fix-C.log" C
# The SRV_REGISTER_REPLY instance NAME gives the stranger on site 6 for ID.
register_at() {
  lab_exec h6 "$FORGE" --to "${ADDRESS[$1]}:8888" --type "$SRV_REGISTER" --text "$2" --reply 3 |
    sed -n 's/^reply 0x1008 //p'
}
# stranger_claims WHEN ID NAME: seven SRV_REGISTERs for ID at instance NAME from the
# stranger; fails when one is granted, else prints the answers ("none": unanswered).
stranger_claims() {
  local when=$1 id=$2 name=$3 try reply answers=""
  for try in 1 2 3 4 5 6 7; do
    reply=$(register_at "$name" "$id")
    [[ $reply == 1\|* ]] && fail "$when: the stranger was granted $id at $name (try $try: $reply)"
    answers+=" ${reply:-none}"
  done
  printf '%s' "$answers"
}
refused=$(register_at C FIX-A)
granted=$(register_at C FREE-ID)
[[ $refused == 0\|* && $granted == 1\|* ]] ||
  fail "SRV_REGISTER at C from 198.51.100.56: FIX-A (held at A) answered \"$refused\", a free id \"$granted\""
sleep 2
grep -q '^server_state' "$LAB_DIR/fix-A.log" && fail "FIX-A lost its registration at A"
pass "FIX-A, held at A, is refused at C from another address ($refused); a free id is granted ($granted)"

# --- c. an instance dies -----------------------------------------------------------------
killed=$SECONDS
kill -KILL "${INSTANCE_PID[B]}"
wait "${INSTANCE_PID[B]}" 2>/dev/null
lab_wait_for 15 lists_exactly A "${ADDRESS[A]}" "${ADDRESS[C]}" ||
  fail "A still lists B after its death: $(list_of A)"
pass "A's server list names only the live instances $(list_of A), $((SECONDS - killed)) s after B died"
moved() { [[ $(registered_at "$LAB_DIR/gateway-GW-1.log") =~ ^(${ADDRESS[A]}|${ADDRESS[C]})$ ]]; }
lab_wait_for 90 moved || fail "GW-1 did not leave the dead instance B within 90 s"
moved_after=$((SECONDS - killed))
for name in A C; do
  [[ $(registered_at "$LAB_DIR/gateway-GW-1.log") == "${ADDRESS[$name]}" ]] &&
    wait_registered_at "$LAB_DIR/gateway-GW-1.log" "$name"
done
client_start 2 client-2-again GW-1 "${ADDRESS[B]} ${ADDRESS[C]}"
lab_wait_for $((90 - (SECONDS - killed))) grep -q '^IP:' "$LAB_DIR/client-2-again.log" ||
  fail "no new client reached GW-1 within 90 s of B's death"
ping_and_transfer 1 2 >/dev/null || fail "no ping or transfer through the tunnel after B's death"
pass "B killed: GW-1 registered at $(registered_at "$LAB_DIR/gateway-GW-1.log") after ${moved_after} s, a new client at $(registered_at "$LAB_DIR/client-2-again.log") connected $(connected_path "$LAB_DIR/client-2-again.log") $((SECONDS - killed)) s after B died"

# --- d. Redis goes away for 30 s ---------------------------------------------------------
# Two engines on site 2 (at A) open set-ups one after another: to FIX-A (at A, local) and
# to FIX-C (at C, across instances).
for target in FIX-A FIX-C; do
  lab_spawn h2 "$LAB_DIR/setups-$target.log" "$PEERTEST" -s "${ADDRESS[C]}" connect --peer "$target" \
    --setups 100000 --setup-pause 0.5 --timeout 3
done
for target in FIX-A FIX-C; do
  wait_registered_at "$LAB_DIR/setups-$target.log" A
  lab_wait_for 30 grep -q '^setup_state 1 ' "$LAB_DIR/setups-$target.log" ||
    fail "no set-up to $target before Redis stopped"
done
redis_stopped=$EPOCHREALTIME
kill -TERM "$REDIS_PID"
wait "$REDIS_PID" 2>/dev/null
sleep 5
answers=$(stranger_claims "while Redis was away" FIX-A C)
pass "Redis away: the stranger's claims of FIX-A at C were answered:$answers"
granted=$(register_at A NEW-WHILE-AWAY)
[[ -z $granted ]] || fail "A answered a new fixed id while Redis was away: \"$granted\""
pass "A left a new fixed id unanswered while Redis was away"
sleep "$(awk -v t="$redis_stopped" -v now="$EPOCHREALTIME" 'BEGIN { r = t + 30 - now; printf "%.3f", (r > 0 ? r : 0) }')"
redis_start
redis_back=$EPOCHREALTIME
answers=$(stranger_claims "right after Redis came back" FIX-A C)
pass "Redis back: the stranger's claims of FIX-A at C were answered:$answers"
# Set-ups that ended connected between two moments (wall-clock seconds).
connected_between() {
  awk -v from="$2" -v to="$3" '$1 == "setup_state" && $2 == 1 && $3 > from && $3 < to { n++ } END { print n + 0 }' \
    "$LAB_DIR/setups-$1.log"
}
first_connected_after() {
  awk -v from="$2" '$1 == "setup_state" && $2 == 1 && $3 > from { print $3 - from; exit }' "$LAB_DIR/setups-$1.log"
}
cross_resumed() { [[ -n $(first_connected_after FIX-C "$redis_back") ]]; }
lab_wait_for 20 cross_resumed
# A set-up takes at most 3 s, so one that ended connected 4 s after Redis stopped asked
# while it was away.
asked_after=$(awk -v t="$redis_stopped" 'BEGIN { printf "%.3f", t + 4 }')
local_during=$(connected_between FIX-A "$asked_after" "$redis_back")
cross_during=$(connected_between FIX-C "$asked_after" "$redis_back")
resumed=$(first_connected_after FIX-C "$redis_back")
((local_during > 0)) || fail "no introduction within instance A while Redis was away"
pass "Redis away for 30 s: $local_during set-ups within A connected meanwhile ($cross_during across instances)"
if [[ -z $resumed ]] || ! awk -v s="$resumed" 'BEGIN { exit !(s <= 10) }'; then
  fail "introductions across instances did not resume within 10 s of Redis's return (${resumed:-none within 20 s})"
fi
pass "introductions across instances (A to C) resumed $(printf '%.1f' "$resumed") s after Redis came back"
for name in A C; do
  grep -q 'Redis at .* unreachable' "$LAB_DIR/instance-$name.log" ||
    fail "instance $name's log does not say Redis was unreachable"
  grep -q 'Redis at .* reachable again' "$LAB_DIR/instance-$name.log" ||
    fail "instance $name's log does not say Redis was back"
done
pass "instances A and C logged Redis's absence and its return"
lab_exec store redis-cli -h "$REDIS" -p "$REDIS_PORT" DEL "varaved:ep:{FIX-A}" >/dev/null
deleted=$EPOCHREALTIME
answers=$(stranger_claims "after FIX-A's record was deleted" FIX-A C)
pass "FIX-A's record deleted: the stranger's claims of FIX-A at C were answered:$answers"
reached_fix_a() { [[ -n $(first_connected_after FIX-A "$deleted") ]]; }
lab_wait_for 10 reached_fix_a || fail "no set-up reached FIX-A after the stranger's claims"
grep -q '^server_state' "$LAB_DIR/fix-A.log" && fail "FIX-A lost its registration at A"
pass "set-ups to FIX-A went on, and FIX-A kept its registration at A"
echo "rendezvous_scale: all checks passed"
