#!/usr/bin/env bash
# Every text the window shows has its Chinese words: lupdate reads the window's sources
# into a copy of the catalogue, and lrelease must find no text unfinished.
#   translations_test.sh LUPDATE LRELEASE SOURCE_DIR
set -euo pipefail
lupdate=$1 lrelease=$2 source=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/varaved-translations.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$source/app/i18n/varaved_zh_CN.ts" "$work/catalogue.ts"
"$lupdate" "$source"/app/include/app/*.h "$source"/app/*.cpp -ts "$work/catalogue.ts" -no-obsolete \
  -locations none >"$work/lupdate.log" 2>&1 || { cat "$work/lupdate.log"; exit 1; }
report=$("$lrelease" "$work/catalogue.ts" -qm "$work/catalogue.qm" 2>&1)
echo "$report"
[[ $report == *"(0 finished and 0 unfinished)"* ]] && { echo "no texts found"; exit 1; }
[[ $report == *" finished and 0 unfinished)"* && $report != *untranslated* ]] || {
  echo "texts without Chinese words (add them to app/i18n/varaved_zh_CN.ts):"
  grep -B2 'type="unfinished"' "$work/catalogue.ts" | grep '<source>' || true
  exit 1
}
