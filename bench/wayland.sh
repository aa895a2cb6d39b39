#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CPU of a quiet cleaning under headless sway, the curtain program and the
# compositor together, in % of a core over 20 s from the cleaning's second
# second, beside a GTK program woken as often that does nothing, on the same
# compositor. One line: "wayland-quiet-cpu measured reference".
# Usage: bench/wayland.sh build-dir   (inside scripts/wayland-desktop.sh)
set -uo pipefail
build=${1:?usage: $0 build-dir}
work=$(mktemp -d "$XDG_RUNTIME_DIR/wayland.XXXXXX")
hz=$(getconf CLK_TCK)
await() { until grep -q "$2" "$1" 2>/dev/null; do kill -0 "$3" 2>/dev/null || { cat "$1" >&2; exit 1; }; sleep 0.01; done; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
sample() { echo "$(cpu_ticks "$1") $(cpu_ticks "$KIVORA_TEST_SWAY_PID") $(date +%s%N)"; }
# From the line `from` in the log, a second later, to the line `to`.
between() {
    local pid=$1 log=$2 from=$3 to=$4 first last s
    await "$log" "$from" "$pid"
    sleep 1
    first=$(sample "$pid"); last=$first
    until grep -q "$to" "$log" 2>/dev/null; do
        s=$(sample "$pid" 2>/dev/null) && [ "$(echo "$s" | wc -w)" -eq 3 ] && last=$s
        sleep 0.1
    done
    set -- $first $last
    awk -v hz="$hz" -v k=$(($4 - $1)) -v x=$(($5 - $2)) -v t=$(($6 - $3)) \
        'BEGIN { printf "%.2f", (k + x) / hz / (t / 1e9) * 100 }'
}
"$build/bench/wayland_cleaning" 22 >"$work/clean.log" 2>&1 &
p=$!
measured=$(between "$p" "$work/clean.log" "開始" "解除")
wait "$p"
"$build/bench/minimal_tray" --tick 21 >"$work/tick.log" 2>&1 &
p=$!
reference=$(between "$p" "$work/tick.log" "ticking" "done")
wait "$p"
rm -rf "$work"
echo "wayland-quiet-cpu $measured $reference"
