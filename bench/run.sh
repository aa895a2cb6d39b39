#!/usr/bin/env bash
# Runs every benchmark of a release build; those that need a display run
# inside a private test desktop.
set -euo pipefail
build=${1:-build-release}
top=$(cd "$(dirname "$0")/.." && pwd)
reps=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
"$build/bench/blocker_bench" "${reps[@]}"
"$build/bench/curtain_bench" "${reps[@]}"
"$top/scripts/test-desktop.sh" -- "$build/bench/post_bench" "${reps[@]}"
bash "$top/bench/process.sh" "$build/kivora"
"$top/scripts/test-desktop.sh" -- "$build/bench/tick_bench" "${reps[@]}"
"$top/scripts/test-desktop.sh" --panel -- bash "$top/bench/app.sh" "$build"
