#!/usr/bin/env bash
# The tray application's own figures, inside a test desktop with a panel:
# idle RSS and launch time beside a minimal tray program, and the CPU that
# a 20-second cleaning costs, kivora plus the X server.
# Usage: bench/app.sh build-dir   (run inside scripts/test-desktop.sh --panel)
set -uo pipefail
build=${1:?usage: $0 build-dir}
kivora="$build/kivora"
mkdir -p "$XDG_CONFIG_HOME/kivora"
printf '[Kivora]\nautoStart=false\n' >"$XDG_CONFIG_HOME/kivora/kivora.conf"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

launch_ms() {
    for _ in 1 2 3 4 5 6 7; do "$build/bench/launch_probe" "$@"; done | grep -v timeout | median
}

idle_rss_mb() {
    "$@" >/dev/null 2>&1 &
    local p=$!
    sleep 3
    awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$p/status"
    kill "$p"; wait "$p" 2>/dev/null
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

printf '%-44s %10s %10s %8s\n' "figure" "kivora" "reference" "ratio"
k=$(idle_rss_mb "$kivora"); r=$(idle_rss_mb "$build/bench/minimal_tray")
printf '%-44s %10s %10s %8.2f\n' "idle RSS (MB)" "$k" "$r" "$(echo "$k / $r" | bc -l)"
k=$(launch_ms "$kivora"); r=$(launch_ms "$build/bench/minimal_tray")
printf '%-44s %10s %10s %8.2f\n' "launch to status item registered (ms)" "$k" "$r" "$(echo "$k / $r" | bc -l)"

# CPU of a 20-second cleaning, from its start line to its end line: the
# program's user and system time and the X server's, as a share of one core
# (start-up, fonts and all, is not part of the cleaning).
hz=$(getconf CLK_TCK)
log="$XDG_RUNTIME_DIR/cleaning.log"
"$kivora" --clean-for 20 >"$log" 2>&1 &
k=$!
until grep -q "開始" "$log" 2>/dev/null; do sleep 0.01; done
k0=$(cpu_ticks "$k"); x0=$(cpu_ticks "$KIVORA_TEST_X_PID"); t0=$(date +%s%N)
# The process quits right after its end line: the last sample before it.
k1=$k0 x1=$x0 t1=$t0
until grep -q "解除" "$log" 2>/dev/null; do
    if c=$(cpu_ticks "$k" 2>/dev/null) && [ -n "$c" ]; then
        k1=$c; x1=$(cpu_ticks "$KIVORA_TEST_X_PID"); t1=$(date +%s%N)
    fi
    sleep 0.1
done
wait "$k"
wall=$(echo "($t1 - $t0) / 1000000000" | bc -l)
own=$(echo "($k1 - $k0) / $hz / $wall * 100" | bc -l)
xs=$(echo "($x1 - $x0) / $hz / $wall * 100" | bc -l)
printf '%-44s %9.1f%% %9s %8s\n' "CPU, 20 s cleaning: kivora" "$own" "" ""
printf '%-44s %9.1f%% %9s %8s\n' "CPU, 20 s cleaning: X server" "$xs" "" ""
printf '%-44s %9.1f%% %9s %8s\n' "CPU, 20 s cleaning: both" "$(echo "$own + $xs" | bc -l)" "" ""
