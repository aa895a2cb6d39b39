#!/usr/bin/env bash
# Runs Kivora: on the current desktop when there is one, otherwise inside a
# private virtual desktop.
set -uo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
kivora="$top/$build/kivora"
if [ -n "${DISPLAY:-}" ]; then
    exec "$kivora"
fi
echo "kivora: no display; running in a private virtual desktop" >&2
exec "$top/scripts/test-desktop.sh" -- "$kivora"
