#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process figures: the median wall time of the one-shot commands.
set -euo pipefail
kivora=${1:?usage: $0 path/to/kivora}
runs=${RUNS:-11}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints the median wall time of a command over $runs runs, in ms.
median_ms() {
    local times=()
    for _ in $(seq "$runs"); do
        local t0 t1
        t0=$(date +%s%N)
        "$@" >/dev/null 2>&1
        t1=$(date +%s%N)
        times+=($(((t1 - t0) / 1000)))
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)]/1000}'
}

printf '%-34s %10s\n' "process" "median ms"
printf '%-34s %10s\n' "--icons (ten files)" "$(median_ms "$kivora" --icons "$work/set")"
printf '%-34s %10s\n' "--render 1920x1080" "$(median_ms "$kivora" --render "$work/c.png" 1920 1080 90 0.4)"
printf '%-34s %10s\n' "--selftest" "$(runs=5 median_ms env -u DISPLAY "$kivora" --selftest)"
