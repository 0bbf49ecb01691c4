#!/usr/bin/env bash
# The order of layers.txt holds for the whole tree, and the check catches a lower module
# that includes a higher one (a deliberate violation in a scratch tree).
#   layers_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
check=$source_dir/scripts/check-layers
failures=0
fail() { printf 'FAIL  %s\n' "$*"; failures=$((failures + 1)); }

"$check" "$source_dir" || fail "the tree breaks the order of layers.txt"

work=$(mktemp -d "${TMPDIR:-/tmp}/varaved-layers.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/low" "$work/high/sub"
printf 'low: low\nhigh: high\n' >"$work/layers.txt"
printf '#pragma once\n' >"$work/low/low.h"
printf '#include "low/low.h"\n#include <vector>\n#include "own.h"\n' >"$work/high/sub/high.cpp"
"$check" "$work" >/dev/null || fail "an include of a lower module is refused"
printf '// fine so far\n#include "high/sub/high.h"\n' >>"$work/low/low.h"
output=$("$check" "$work") && fail "a lower module including a higher one passes"
[[ $output == *"low/low.h:3: low includes high/sub/high.h of high, a module above it"* ]] ||
  fail "the violation is not named with its file and line: $output"
printf 'broken line without a folder\n' >"$work/layers.txt"
"$check" "$work" >/dev/null 2>&1 && fail "a layers file without folders is taken"

((failures == 0)) && echo "layers: the tree and the deliberate violation checked"
exit $((failures > 0))
