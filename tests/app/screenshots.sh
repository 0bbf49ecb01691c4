#!/usr/bin/env bash
# Pictures of the window layer for the README, taken on Xvfb with the Noto CJK fonts;
# with openbox installed the windows get their title bars too.
#   tests/app/screenshots.sh [BUILD_DIR] [OUTPUT_FOLDER]   (build/release, docs)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build/release}" && pwd)
output=$(cd "${2:-$here/../../docs}" && pwd)
program=$build/tests/app/app_screenshots
[[ -x $program ]] || { echo "screenshots: $program is missing" >&2; exit 1; }
command -v xvfb-run >/dev/null || { echo "screenshots: xvfb-run is missing (apt-get install xvfb xauth)" >&2; exit 1; }
[[ -n $(fc-list 'Noto Sans CJK SC') ]] || { echo "screenshots: fonts-noto-cjk is missing" >&2; exit 1; }
export QT_QPA_PLATFORM=xcb QT_FONT_DPI=96 QT_LOGGING_RULES='qt.core.qobject.connect=false'
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" bash -c '
  if command -v openbox >/dev/null; then openbox & sleep 1; fi
  "$0" "$1"' "$program" "$output"
