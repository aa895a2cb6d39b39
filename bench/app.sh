#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tray application's own figures on the test desktop it runs in, each
# beside a reference measured on the same desktop. One line a figure:
# "name measured reference".
# Usage: bench/app.sh build-dir figure...   (inside scripts/test-desktop.sh --panel)
#   idle      idle RSS (MB) and launch to status item registered (ms), beside
#             a minimal GTK tray program
#   first     idle RSS (MB) when kivora is the display's first GTK client, as
#             at login
#   quiet     CPU of a cleaning with no button held, kivora and X server, in
#             % of a core over 20 s from its second second, beside a GTK
#             program woken as often that does nothing; and the CPU (ms) of
#             its first second, where the curtains go up
#   hold      CPU while a button is held, over five holds that each end their
#             cleaning, beside a quiet cleaning
#   cleaning  the most RSS (MB) of a tray instance during a cleaning, beside
#             the same instance idle
set -uo pipefail
build=${1:?usage: $0 build-dir figure...}
shift
kivora="$build/kivora"
conf="$XDG_CONFIG_HOME/kivora/kivora.conf"
mkdir -p "$XDG_CONFIG_HOME/kivora"
printf '[Kivora]\nautoStart=false\n' >"$conf"
work=$(mktemp -d "$XDG_RUNTIME_DIR/app.XXXXXX")

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
rss_mb() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
await() { until grep -q "$2" "$1" 2>/dev/null; do sleep 0.01; done; }

launch_ms() {
    for _ in 1 2 3 4 5 6 7; do "$build/bench/launch_probe" "$@"; done | grep -v timeout | median
}

idle_rss_mb() {
    "$@" >/dev/null 2>&1 &
    local p=$!
    sleep 3
    rss_mb "$p"
    kill "$p"; wait "$p" 2>/dev/null
}

hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# "program ticks, X server ticks, ns": a moment of a process's life.
sample() { echo "$(cpu_ticks "$1") $(cpu_ticks "$KIVORA_TEST_X_PID") $(date +%s%N)"; }

# CPU ticks of a process and of the X server, and the wall time in ns, from
# the line `from` in its log (- for now), `skip` seconds later, to the line
# `to`: "ticks xticks ns". The process may quit right after `to`: the last
# sample before it counts.
between() {
    local pid=$1 log=$2 from=$3 to=$4 skip=${5:-0}
    [ "$from" = - ] || await "$log" "$from"
    sleep "$skip"
    local first last s
    first=$(sample "$pid"); last=$first
    until grep -q "$to" "$log" 2>/dev/null; do
        s=$(sample "$pid" 2>/dev/null) && [ "$(echo "$s" | wc -w)" -eq 3 ] && last=$s
        sleep 0.1
    done
    set -- $first $last
    echo "$(($4 - $1)) $(($5 - $2)) $(($6 - $3))"
}

# The share of a core that "ticks xticks ns" (summed) comes to, in %.
percent() { awk -v hz="$hz" '{ k += $1; x += $2; t += $3 } END { printf "%.2f", (k + x) / hz / (t / 1e9) * 100 }'; }

# The first second of a cleaning, where a fresh process maps its curtains,
# the server fills them and the fonts are first loaded, is kept apart.
quiet_cpu() {
    "$kivora" --clean-for 21 >"$work/quiet.log" 2>&1 &
    local p=$!
    await "$work/quiet.log" "開始"
    local s0 s1
    s0=$(sample "$p"); sleep 1; s1=$(sample "$p")
    between "$p" "$work/quiet.log" - "解除" | percent
    wait "$p"
    set -- $s0 $s1
    echo "$((($4 - $1 + $5 - $2) * 1000 / hz))" >"$work/start.ms"
}

ticker_cpu() {
    "$build/bench/minimal_tray" --tick 21 >"$work/tick.log" 2>&1 &
    local p=$!
    between "$p" "$work/tick.log" "ticking" "done" 1 | percent
    wait "$p"
}

# Each cleaning ends by the hold, 3 s after the press; the button is let go
# after its end line, as a person lets go once the curtain lifts.
hold_cpu() {
    for i in 1 2 3 4 5; do
        "$kivora" --clean-for 60 >"$work/hold$i.log" 2>&1 &
        local p=$!
        await "$work/hold$i.log" "開始"
        sleep 1
        xdotool mousedown 1
        between "$p" "$work/hold$i.log" - "解除"
        xdotool mouseup 1
        wait "$p"
    done | percent
}

cleaning_rss() {
    printf '[Kivora]\nautoStart=false\nduration=10\n' >"$conf"
    "$kivora" >"$work/tray.log" 2>&1 &
    local p=$! most=0 r
    sleep 3
    local idle
    idle=$(rss_mb "$p")
    # Opening it again starts a cleaning in the running instance.
    "$kivora" >/dev/null 2>&1
    await "$work/tray.log" "開始"
    until grep -q "解除" "$work/tray.log"; do
        r=$(rss_mb "$p")
        most=$(awk -v a="$most" -v b="$r" 'BEGIN { print (b > a) ? b : a }')
        sleep 0.1
    done
    kill "$p"; wait "$p" 2>/dev/null
    printf '[Kivora]\nautoStart=false\n' >"$conf"
    echo "$most $idle"
}

for figure in "$@"; do
    case "$figure" in
        idle)
            echo "idle-rss $(idle_rss_mb "$kivora") $(idle_rss_mb "$build/bench/minimal_tray")"
            echo "launch $(launch_ms "$kivora") $(launch_ms "$build/bench/minimal_tray")" ;;
        first)
            "$build/bench/forget_visuals"
            echo "first-rss $(idle_rss_mb "$kivora")" ;;
        quiet)
            echo "quiet-cpu $(quiet_cpu) $(ticker_cpu)"
            echo "start-cpu $(cat "$work/start.ms")" ;;
        hold) echo "hold-cpu $(hold_cpu) $(quiet_cpu)" ;;
        cleaning) echo "cleaning-rss $(cleaning_rss)" ;;
        *) echo "$0: unknown figure $figure" >&2; exit 2 ;;
    esac
done
rm -rf "$work"
