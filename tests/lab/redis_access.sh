#!/usr/bin/env bash
# A rendezvous instance meets Redis as operators run it. One namespace; redis-server and
# the instance on its loopback.
#   a  requirepass and an ACL user: the instance logs in as the user (password from a
#      file, never on its command line), shares in the database and under the prefix
#      it was given, and nothing lands in database 0
#   b  a wrong password: the log says Redis refused us, with Redis's own reason
#   c  no password for a Redis that wants one: the same, with Redis's reason
#   d  maxmemory-policy volatile-lru: the instance does not share through it and says
#      why; with --redis-allow-eviction it shares, with a warning
# Exit 0 pass, 1 fail, 77 skipped (needs root, ip netns and redis-server).
#   redis_access.sh [BUILD_DIR]
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
for program in redis-server redis-cli; do
  command -v "$program" >/dev/null || {
    echo "skipped: $program is missing"
    exit 77
  }
done
lab_test_begin "${1:-}" daemons/rendezvous/varaved-rendezvous
RENDEZVOUS=$LAB_BUILD/daemons/rendezvous/varaved-rendezvous
PORT=6390
ADMIN_PASSWORD=admin-secret
USER_PASSWORD='user secret #1'

lab_add_ns store
lab_exec store ip link set lo up

redis_pid=""
# redis_start [ARG...]: a fresh Redis with the admin password and the arguments given.
redis_start() {
  [[ -n $redis_pid ]] && kill "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null
  lab_spawn store "$LAB_DIR/redis.log" redis-server --bind 127.0.0.1 --port "$PORT" \
    --save '' --appendonly no --dir "$LAB_DIR" --requirepass "$ADMIN_PASSWORD" "$@"
  redis_pid=$LAB_PID
  lab_wait_for 10 redis_answers || lab_fail "redis-server did not start" redis
}
redis() { lab_exec store redis-cli -p "$PORT" --no-auth-warning -a "$ADMIN_PASSWORD" "$@"; }
redis_answers() { [[ $(redis ping 2>/dev/null) == PONG ]]; }

instance_pid=""
# instance_start NAME [ARG...]: an instance logging to NAME.log.
instance_start() {
  local name=$1
  shift
  : >"$LAB_DIR/$name.log"
  lab_spawn store "$LAB_DIR/$name.log" "$RENDEZVOUS" -a 127.0.0.1 --port 29000 \
    --redis "127.0.0.1:$PORT" --instance "$name" "$@"
  instance_pid=$LAB_PID
}
instance_stop() {
  kill "$instance_pid" 2>/dev/null && wait "$instance_pid" 2>/dev/null
  instance_pid=""
}
# expect_log NAME PATTERN STEP: the instance's log shows PATTERN within 10 s.
expect_log() {
  lab_wait_for 10 grep -qE "$2" "$LAB_DIR/$1.log" || lab_fail "$3: the log lacks /$2/" "$1"
}

# --- a: an ACL user, a database, a prefix ---------------------------------------------
redis_start
redis ACL SETUSER vvuser on ">$USER_PASSWORD" '~ops:*' '&ops:*' +@all >/dev/null
printf '%s\n' "$USER_PASSWORD" >"$LAB_DIR/redis-password"
chmod 600 "$LAB_DIR/redis-password"
instance_start a --redis-user vvuser --redis-password-file "$LAB_DIR/redis-password" \
  --redis-db 3 --redis-prefix ops:east
expect_log a 'sharing endpoints as instance a' "a: logs in as an ACL user"
grep -q -- "$USER_PASSWORD" "/proc/$instance_pid/cmdline" && lab_fail "a: the password is on the command line" a
[[ $(redis -n 3 EXISTS ops:east:instances) == 1 ]] || lab_fail "a: no ops:east:instances in database 3" a
[[ $(redis -n 0 DBSIZE) == 0 ]] || lab_fail "a: keys landed in database 0: $(redis -n 0 KEYS '*' | head -3)" a
grep -q -- "$USER_PASSWORD" "$LAB_DIR/a.log" && lab_fail "a: the log holds the password" a
printf 'PASS  a: an ACL user with a password from a file, database 3, prefix ops:east\n'
instance_stop

# --- b, c: refused logins, with Redis's reason ----------------------------------------
VARAVED_REDIS_PASSWORD=wrong instance_start b --redis-user vvuser
expect_log b 'refuses this instance: .*WRONGPASS' "b: a wrong password"
grep -q 'sharing endpoints' "$LAB_DIR/b.log" && lab_fail "b: shares with a wrong password" b
printf 'PASS  b: a wrong password is reported with Redis'"'"'s reason\n'
instance_stop
instance_start c
expect_log c 'refuses this instance: .*NOAUTH' "c: no password"
printf 'PASS  c: a missing password is reported with Redis'"'"'s reason\n'
instance_stop

# --- d: a policy that evicts our records ----------------------------------------------
redis_start --maxmemory 64mb --maxmemory-policy volatile-lru
VARAVED_REDIS_PASSWORD=$ADMIN_PASSWORD instance_start d
expect_log d 'not used: its maxmemory-policy volatile-lru' "d: volatile-lru"
sleep 1
[[ $(redis EXISTS varaved:instances) == 0 ]] || lab_fail "d: shared through an evicting Redis" d
instance_stop
VARAVED_REDIS_PASSWORD=$ADMIN_PASSWORD instance_start e --redis-allow-eviction
expect_log e 'maxmemory-policy volatile-lru may evict' "d: allowed eviction warns"
expect_log e 'sharing endpoints as instance e' "d: allowed eviction shares"
printf 'PASS  d: volatile-lru is refused, and shared through only when allowed, with a warning\n'
instance_stop
