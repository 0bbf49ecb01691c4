#!/usr/bin/env bash
# How often hole punching between two hosts behind default Linux masquerading routers
# finds the direct path: 20 connections, each from a fresh client process (so with new
# NAT mappings on both sides), to a gateway in the laboratory (scripts/lab). Passes
# when at least 19 end on a direct path (kind 1 or 2) rather than on the relay.
# The same 20 attempts then run with the early low-TTL mapping openers switched off on
# both engines (VARAVED_PUNCH_LOW_TTL=0); those figures are reported only.
# Exit 0 pass, 1 fail, 77 skipped (needs root, ip netns and nft).
#   punch_rate.sh [BUILD_DIR]   BUILD_DIR holds daemons/, cli/ and tools/ (build/release)
set -uo pipefail
# shellcheck source=scripts/lab
source "$(dirname "$0")/../../scripts/lab"
lab_test_begin "${1:-}" tools/varaved-peertest
PEERTEST=$LAB_BUILD/tools/varaved-peertest
ATTEMPTS=20
NEEDED=19

lab_wan
lab_rdv
lab_rdv_start
lab_site 1 masquerade
lab_site 2 masquerade

# A gateway with the openers and one without.
lab_spawn h1 "$LAB_DIR/gw-openers.log" "$PEERTEST" -s 198.51.100.1 serve --fixed-id GW-OPENERS
lab_spawn h1 "$LAB_DIR/gw-plain.log" env VARAVED_PUNCH_LOW_TTL=0 \
  "$PEERTEST" -s 198.51.100.1 serve --fixed-id GW-PLAIN
for log in gw-openers gw-plain; do
  lab_wait_for 30 grep -qs '^registered yes' "$LAB_DIR/$log.log" ||
    lab_die "gateway $log did not register within 30 s: $(cat "$LAB_DIR/$log.log")"
done

# attempts LABEL PEER [ENV...]: ATTEMPTS fresh clients; one line per attempt in
# $LAB_DIR/LABEL.runs: "state path_kind seconds_to_state".
attempts() {
  local label=$1 peer=$2 i out
  shift 2
  for ((i = 1; i <= ATTEMPTS; i++)); do
    out=$(lab_exec h2 env "$@" timeout 60 "$PEERTEST" -s 198.51.100.1 connect --peer "$peer" 2>&1)
    awk '$1 == "state" { s = $2 } $1 == "path_kind" { k = $2 } $1 == "seconds_to_state" { t = $2 }
         END { print (s == "" ? "none" : s), (k == "" ? "-" : k), (t == "" ? "-" : t) }' <<<"$out" \
      >>"$LAB_DIR/$label.runs"
  done
}
direct() { awk '$1 == 1 && ($2 == 1 || $2 == 2)' "$LAB_DIR/$1.runs" | wc -l; }
relayed() { awk '$1 == 1 && $2 == 4' "$LAB_DIR/$1.runs" | wc -l; }
failed() { awk '$1 != 1' "$LAB_DIR/$1.runs" | wc -l; }
median() {
  awk '$1 == 1 { print $3 }' "$LAB_DIR/$1.runs" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else printf "%.3f\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
report() {
  printf '%-34s %2d of %d direct, %2d relay, %2d failed; median %s s to connect\n' "$2:" \
    "$(direct "$1")" "$ATTEMPTS" "$(relayed "$1")" "$(failed "$1")" "$(median "$1")"
}

attempts openers GW-OPENERS VARAVED_PUNCH_LOW_TTL=1
report openers "with the early mapping openers"
attempts plain GW-PLAIN VARAVED_PUNCH_LOW_TTL=0
report plain "without them (reported only)"

if (($(direct openers) >= NEEDED)); then
  printf 'PASS  %d of %d attempts direct (at least %d needed)\n' "$(direct openers)" "$ATTEMPTS" "$NEEDED"
  exit 0
fi
printf 'FAIL  only %d of %d attempts direct (at least %d needed); state, path kind, seconds:\n' \
  "$(direct openers)" "$ATTEMPTS" "$NEEDED"
sed 's/^/        /' "$LAB_DIR/openers.runs"
exit 1
